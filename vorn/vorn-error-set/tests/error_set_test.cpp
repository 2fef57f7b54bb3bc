/*
 * Checks the error sets: which kinds each one declares, and what happens to an error as it moves
 * between them. Two tables pin the membership, one by count and one by name, and both rely on the
 * order of SetId matching the set table. The remaining tests follow single errors through convert,
 * with_context, erasing, matching and boxing. The rule they share is that a declared kind survives
 * a conversion with its payload, while an undeclared one becomes Internal with the old error as
 * its source, and an Internal is neither turned back nor wrapped again.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <string>
#include <vector>

#include "vorn-error-set/error_sets.hpp"
#include "vorn-error-set/with_context.hpp"

namespace vorn::error_set {
namespace {

TEST(ErrorSetTest, MembershipOfEverySet) {
  struct Case {
    SetId set;
    int kinds;  // besides Internal
  };
  // The rows must follow the order of SetId, because the loop compares each row's index with its
  // enum value. A new set needs a row here and in the table of the next test.
  const Case cases[] = {
      {SetId::Bare, 0},
      {SetId::RepositoryError, 44},
      {SetId::BranchError, 44},
      {SetId::RevisionInfoError, 44},
      {SetId::RevisionDiffError, 44},
      {SetId::RevisionHistoryError, 44},
      {SetId::HistoryError, 44},
      {SetId::ArgumentError, 1},
      {SetId::FilesystemOperationError, 1},
      {SetId::MergeError, 44},
      {SetId::BranchCreateError, 44},
      {SetId::BranchInfoError, 44},
      {SetId::CommitError, 44},
      {SetId::LinkError, 44},
      {SetId::BranchPushError, 44},
      {SetId::BranchResetError, 44},
      {SetId::RealizeError, 44},
      {SetId::FileResetError, 44},
      {SetId::FileDirtyError, 44},
      {SetId::FileWriteError, 45},
      {SetId::ImmutableDataError, 12},
      {SetId::FragmentStoreError, 12},
      {SetId::DependencyResolutionError, 44},
      {SetId::StageError, 44},
      {SetId::UnstageError, 44},
      {SetId::StatusError, 44},
      {SetId::StateError, 44},
      {SetId::LayerError, 44},
      {SetId::MetadataError, 18},
      {SetId::SharedStoreError, 13},
      {SetId::RepositoryCloneError, 44},
      {SetId::AuthLoginError, 10},
      {SetId::RemoteConnectionError, 9},
      {SetId::PathError, 1},
      {SetId::StoreError, 11},
      {SetId::LocalStoreError, 10},
      {SetId::ImmutableStoreOpenError, 1},
      {SetId::AnchorError, 2},
      {SetId::NodeNameError, 2},
      {SetId::RepositoryCreateError, 44},
      {SetId::CredentialError, 1},
      {SetId::RevisionError, 44},
  };
  // Without this check, a set added to the table but not listed here would go untested.
  ASSERT_EQ(std::size(cases), kSetTable.size());
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const SetInfo& info = set_info(cases[i].set);
    SCOPED_TRACE(std::string(info.name));
    EXPECT_EQ(static_cast<std::size_t>(cases[i].set), i);
    // info.kinds leaves out the Internal bit, so Bare has a count of 0; set_mask is the form that
    // includes it, as the next check shows.
    EXPECT_EQ(std::popcount(info.kinds), cases[i].kinds);
    EXPECT_TRUE(mask_has(set_mask(cases[i].set), Kind::Internal));
    // The two sides are compared as booleans, so this checks both directions: FileWriteError has
    // the kind and the other sets do not.
    EXPECT_EQ(mask_has(info.kinds, Kind::InvalidAddress), cases[i].set == SetId::FileWriteError);
  }
  // AuthLoginError has the nine kinds of RemoteConnectionError plus TokenNotFound, which is why
  // its count is 10 against 9.
  EXPECT_TRUE(AuthLoginError::declares<kinds::TokenNotFound>);
  EXPECT_FALSE(RemoteConnectionError::declares<kinds::TokenNotFound>);
  EXPECT_FALSE(MetadataError::declares<kinds::RevisionNotFound>);
}

// The kinds each set declares, as the descriptions of the sets list them, written out here
// by name rather than taken from the set table: a kind swapped for another in the table
// keeps every count right but fails this.
TEST(ErrorSetTest, EverySetDeclaresExactlyTheKindsItsDescriptionLists) {
  using enum Kind;
  // The 44 kinds shared by the broad sets. Internal and InvalidAddress are left out: the first is
  // added for all sets in the loop below, the second belongs to FileWriteError alone.
  const std::vector<Kind> catalogue = {
      NodeNotFound,
      LinkNotFound,
      NotFound,
      RevisionNotFound,
      WriteRequired,
      Oversized,
      InvalidArguments,
      InvalidPath,
      InvalidNodeHierarchy,
      AddressNotFound,
      Disconnected,
      Maintenance,
      NoRemote,
      NotAuthenticated,
      NotAuthorized,
      NotConnected,
      NotSupported,
      PayloadNotFound,
      SlowDown,
      AlreadyLinked,
      BranchAdvanced,
      BranchAlreadyExists,
      BranchNotFound,
      Conflict,
      DeleteCurrent,
      DeleteDefault,
      DeleteProtected,
      Divergent,
      FileNotFound,
      IdenticalMetadata,
      LayerNotFound,
      LinkPathNotFound,
      LocalModifications,
      LockNotFound,
      LockNotOwned,
      MaxHistorySearchDepth,
      NotALayer,
      NotALink,
      NothingStaged,
      RepositoryAlreadyExists,
      RepositoryNotFound,
      SharedStoreNotFound,
      TokenNotFound,
      MissingIdentity,
  };
  ASSERT_EQ(catalogue.size(), 44u);
  std::vector<Kind> file_write = catalogue;
  file_write.push_back(InvalidAddress);
  const std::vector<Kind> transport = {Disconnected,     Maintenance,   NoRemote,
                                       NotAuthenticated, NotAuthorized, NotFound,
                                       NotSupported,     Oversized,     SlowDown};
  // The nine transport kinds plus AddressNotFound, PayloadNotFound and NotConnected, which makes
  // the 12 counted above.
  const std::vector<Kind> storage = {AddressNotFound, PayloadNotFound,  Disconnected,  Maintenance,
                                     NoRemote,        NotAuthenticated, NotAuthorized, NotConnected,
                                     NotFound,        NotSupported,     Oversized,     SlowDown};
  struct Case {
    SetId set;
    std::vector<Kind> kinds;  // besides Internal
  };
  const Case cases[] = {
      {SetId::Bare, {}},
      {SetId::RepositoryError, catalogue},
      {SetId::BranchError, catalogue},
      {SetId::RevisionInfoError, catalogue},
      {SetId::RevisionDiffError, catalogue},
      {SetId::RevisionHistoryError, catalogue},
      {SetId::HistoryError, catalogue},
      {SetId::ArgumentError, {InvalidArguments}},
      {SetId::FilesystemOperationError, {InvalidArguments}},
      {SetId::MergeError, catalogue},
      {SetId::BranchCreateError, catalogue},
      {SetId::BranchInfoError, catalogue},
      {SetId::CommitError, catalogue},
      {SetId::LinkError, catalogue},
      {SetId::BranchPushError, catalogue},
      {SetId::BranchResetError, catalogue},
      {SetId::RealizeError, catalogue},
      {SetId::FileResetError, catalogue},
      {SetId::FileDirtyError, catalogue},
      {SetId::FileWriteError, file_write},
      {SetId::ImmutableDataError, storage},
      {SetId::FragmentStoreError, storage},
      {SetId::DependencyResolutionError, catalogue},
      {SetId::StageError, catalogue},
      {SetId::UnstageError, catalogue},
      {SetId::StatusError, catalogue},
      {SetId::StateError, catalogue},
      {SetId::LayerError, catalogue},
      {SetId::MetadataError,
       {InvalidArguments, FileNotFound, Oversized, NodeNotFound, LinkNotFound, NotFound,
        WriteRequired, InvalidPath, AddressNotFound, PayloadNotFound, Disconnected, SlowDown,
        Maintenance, NoRemote, NotAuthenticated, NotAuthorized, NotConnected, NotSupported}},
      {SetId::SharedStoreError,
       {SharedStoreNotFound, AddressNotFound, Disconnected, InvalidPath, Maintenance, NoRemote,
        NotAuthenticated, NotAuthorized, NotFound, NotSupported, Oversized, PayloadNotFound,
        SlowDown}},
      {SetId::RepositoryCloneError, catalogue},
      {SetId::AuthLoginError,
       {Disconnected, SlowDown, NotAuthorized, NotAuthenticated, Maintenance, NotFound, NoRemote,
        NotSupported, Oversized, TokenNotFound}},
      {SetId::RemoteConnectionError, transport},
      {SetId::PathError, {InvalidPath}},
      {SetId::StoreError,
       {AddressNotFound, PayloadNotFound, SlowDown, Oversized, NotFound, Disconnected,
        NotAuthorized, NotAuthenticated, Maintenance, NoRemote, NotSupported}},
      {SetId::LocalStoreError,
       {WriteRequired, NodeNotFound, LinkNotFound, NotFound, FileNotFound, Oversized, InvalidPath,
        AddressNotFound, PayloadNotFound, Disconnected}},
      {SetId::ImmutableStoreOpenError, {NotSupported}},
      {SetId::AnchorError, {InvalidArguments, WriteRequired}},
      {SetId::NodeNameError, {InvalidArguments, Oversized}},
      {SetId::RepositoryCreateError, catalogue},
      {SetId::CredentialError, {TokenNotFound}},
      {SetId::RevisionError, catalogue},
  };
  ASSERT_EQ(std::size(cases), kSetTable.size());
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(std::string(set_info(c.set).name));
    EXPECT_EQ(static_cast<std::size_t>(c.set), i);
    // Walking all kinds, not just the listed ones, also catches a kind that the table has and the
    // list does not.
    for (std::size_t k = 0; k < kKindCount; ++k) {
      const Kind kind = static_cast<Kind>(k);
      // Internal is accepted for every set here, so the lists above need not repeat it.
      const bool listed =
          kind == Internal || std::find(c.kinds.begin(), c.kinds.end(), kind) != c.kinds.end();
      EXPECT_EQ(mask_has(set_mask(c.set), kind), listed) << kind_name(kind);
    }
  }
}

// A kind the receiving set declares arrives as that kind with its payload, not as Internal.
TEST(ErrorSetTest, DeclaredKindsKeepTheirPayloadAcrossSets) {
  // InvalidPath is in both sets, so the path text must arrive intact and still be readable through
  // text().
  auto path = convert<SharedStoreError>(PathError::make(kinds::InvalidPath{"a/../b"}));
  ASSERT_EQ(path.kind(), Kind::InvalidPath);
  EXPECT_EQ(path.text(), "a/../b");
  EXPECT_EQ(path.to_string(), "invalid path: a/../b");

  // The two sets overlap only in part: StoreError has SlowDown, which LocalStoreError does not.
  // What matters for a conversion is whether the receiver declares the kind at hand.
  auto store = convert<LocalStoreError>(StoreError::make(kinds::PayloadNotFound{}));
  EXPECT_EQ(store.kind(), Kind::PayloadNotFound);
  auto token = convert<AuthLoginError>(CredentialError::make(kinds::TokenNotFound{}));
  EXPECT_EQ(token.kind(), Kind::TokenNotFound);
  auto transport = convert<MetadataError>(RemoteConnectionError::make(kinds::SlowDown{}));
  EXPECT_EQ(transport.kind(), Kind::SlowDown);
}

TEST(ErrorSetTest, ConvertingIntoTheSameSetKeepsKindPayloadAndTrace) {
  auto e = BranchError::make(kinds::BranchNotFound{"main"});
  const Location* first = &e.trace().locations()[0];
  // The line number is copied out before the move, since the pointer refers into the trace of an
  // error that is about to be given away.
  std::uint32_t line = first->line;
  BranchError back = convert<BranchError>(std::move(e));
  EXPECT_EQ(back.kind(), Kind::BranchNotFound);
  EXPECT_EQ(back.text(), "main");
  // A plain convert records no location of its own, so the trace still has the single entry from
  // make, unlike with_context, which pushes one.
  ASSERT_EQ(back.trace().locations().size(), 1u);
  EXPECT_EQ(back.trace().locations()[0].line, line);
}

TEST(ErrorSetTest, AKindTheReceiverLacksBecomesInternalAndStaysInternal) {
  auto e = StateError::make(kinds::BranchNotFound{"dev"});
  // BranchNotFound is not among the 18 kinds of MetadataError, so the error turns Internal. Its
  // text stays the same because the original kind, payload included, is now the source and no
  // context was given.
  auto meta = convert<MetadataError>(std::move(e));
  ASSERT_EQ(meta.kind(), Kind::Internal);
  EXPECT_EQ(meta.code(), -1);
  EXPECT_EQ(meta.to_string(), "branch not found: dev");
  ASSERT_TRUE(meta.source());
  // The source can still be told apart by its type id, which is that of the lost kind, and its
  // debug text still shows the branch name.
  EXPECT_EQ(meta.source()->type_id(), kind_type_id(Kind::BranchNotFound));
  std::string debug;
  meta.source()->debug(debug, false);
  EXPECT_EQ(debug, "BranchNotFound { branch: \"dev\" }");

  // The address and count are taken before the move, to show later that the same source object was
  // passed on.
  const ErrorSource* source = meta.source().get();
  long refs = meta.source().use_count();
  auto again = convert<StateError>(std::move(meta));  // declares BranchNotFound, still Internal
  EXPECT_EQ(again.kind(), Kind::Internal);
  EXPECT_EQ(again.source().get(), source);
  // An unchanged count means the reference was moved along and no extra owner was left behind.
  EXPECT_EQ(again.source().use_count(), refs);
  // Adding a context to an Internal pushes a location and keeps the source, so the message gains
  // one prefix and no second layer of Internal.
  auto repo = with_context<RepositoryError>(
      std::expected<void, StateError>(std::unexpect, std::move(again)), "Invalid branch");
  ASSERT_FALSE(repo);
  EXPECT_EQ(repo.error().kind(), Kind::Internal);
  EXPECT_EQ(repo.error().source().get(), source);
  EXPECT_EQ(repo.error().to_string(), "Invalid branch: branch not found: dev");
}

TEST(ErrorSetTest, ErasedMatchingAndBoxing) {
  auto e = StateError::make(kinds::NothingStaged{});
  // Erasing hides which set the value came from; matching then goes by kind. CommitError declares
  // NothingStaged, so the value is accepted although it was made as a StateError.
  auto matched = try_from_erased<CommitError>(into_erased(std::move(e)));
  ASSERT_TRUE(matched);
  EXPECT_EQ(matched->kind(), Kind::NothingStaged);

  // PathError declares just InvalidPath, so this must miss. The erased value comes back in the
  // error slot, which lets a caller try another set without losing it.
  auto miss = try_from_erased<PathError>(into_erased(std::move(*matched)));
  ASSERT_FALSE(miss);
  EXPECT_EQ(miss.error().kind(), Kind::NothingStaged);  // handed back unchanged
  // Boxing always has a result: the kind that PathError lacks becomes the source of an Internal,
  // and the message is still that of the source.
  auto boxed = traced_error_from_boxed<PathError>(std::move(miss.error()));
  EXPECT_EQ(boxed.kind(), Kind::Internal);
  EXPECT_EQ(boxed.to_string(), "Nothing staged for commit");

  // An Internal never matches, and boxing it again does not nest it.
  const ErrorSource* source = boxed.source().get();
  // StateError declares NothingStaged, yet the match fails, because the kind is now Internal and
  // the search does not look inside the source.
  auto internal = try_from_erased<StateError>(into_erased(std::move(boxed)));
  ASSERT_FALSE(internal);
  auto rebox = traced_error_from_boxed<StateError>(std::move(internal.error()));
  EXPECT_EQ(rebox.source().get(), source);
}

TEST(ErrorSetTest, AWholeSetValueCanBeTheSourceOfAnotherError) {
  auto merge = MergeError::make(kinds::Conflict{"a.txt"});
  // RealizeError declares Conflict too, but calling with_context on the set itself wraps its
  // argument as a source, where convert would have kept the kind. The result is therefore
  // Internal.
  auto outer = RealizeError::with_context(
      std::move(merge), "Synchronizing with local changes failed to merge with remote revision");
  EXPECT_EQ(outer.kind(), Kind::Internal);
  // The id is that of the set, not of the Conflict kind, because the whole MergeError value is the
  // source.
  EXPECT_EQ(outer.source()->type_id(), set_type_id(SetId::MergeError));
  EXPECT_EQ(outer.to_string(),
            "Synchronizing with local changes failed to merge with remote revision: Unable to "
            "commit when a.txt is still in conflict");
  // The downcast relies on the type id compared above: a source with a set's id holds a complete
  // error value, from which the kind can still be read.
  const auto& inner = static_cast<const SetValueSource&>(*outer.source()).value();
  EXPECT_EQ(inner.kind(), Kind::Conflict);
  // The inner error keeps its own trace with the location from make; the context was not added to
  // it.
  EXPECT_EQ(inner.trace().locations().size(), 1u);
}

TEST(ErrorSetTest, ErasingAndMatchingAUnitKindDoesNotAllocate) {
  // NothingStaged is made without a payload, so there is no text that would have to be stored or
  // copied on the way.
  auto e = StageError::make(kinds::NothingStaged{});
  // The address of the trace stands in for that of the error's storage. If erasing or matching
  // built a new error, the final comparison would see a different address.
  const Trace* block = &e.trace();
  ErasedTraced erased = into_erased(std::move(e));
  auto matched = try_from_erased<CommitError>(std::move(erased));
  ASSERT_TRUE(matched);
  EXPECT_EQ(matched->kind(), Kind::NothingStaged);
  // The value is the same heap block all along: erasing and matching move one pointer.
  EXPECT_EQ(&matched->trace(), block);
}

}  // namespace
}  // namespace vorn::error_set
