/*
 * Runs start_merge, and some of the functions beneath it, against a repository written to a
 * temporary directory. The fixture commits a base, a test lets two branches diverge from it, and
 * the operation under test runs inside an execution context that collects events. Results are then
 * checked in several places: the returned hash, the working tree, the events, and the anchors and
 * states, often read back through a second opening of the repository. Divergence has to come
 * first, because it sets the target and source hashes the checks compare against. The last test
 * builds its repositories itself, one per run, and fails a different file operation in each.
 */
#include "vorn-revision/branch/merge/merge_start.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "facilities/process/run.hpp"
#include "merge_support.hpp"
#include "own_global_path.hpp"
#include "revision_fakes/fake_revision_service.hpp"
#include "testing/temp_dir.hpp"
#include "vorn-error-set/address_text.hpp"
#include "vorn-error-set/call_timeout.hpp"
#include "vorn-io/io_seam.hpp"
#include "vorn-revision/body_installs.hpp"
#include "vorn-revision/branch/merge/merge_realize.hpp"
#include "vorn-revision/commit/history_weave.hpp"
#include "vorn-revision/file/dirty.hpp"
#include "vorn-revision/merge_carry/merge_carry.hpp"
#include "vorn-revision/metadata/commit_metadata.hpp"
#include "vorn-revision/metadata/metadata_blob.hpp"
#include "vorn-revision/repository_open.hpp"
#include "vorn-revision/revision/sync/merge_files.hpp"
#include "vorn-revision/stage/merge_resolve.hpp"
#include "vorn-revision/state/state_write.hpp"

// Merge start on a repository on disk: main holds a base and a target revision, a branch made
// at the base holds the source revision; the instance stands on main at the target.
namespace vorn::revision {
namespace {

namespace es = error_set;
namespace fs = std::filesystem;
using test::Files;
using test::VornSide;
using json = nlohmann::json;

// Reads without translating line ends, so NUL bytes and "\n" compare exactly. A file that can't be
// opened yields an empty string, so comparing with non-empty text also proves that the file
// exists.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Each test gets its own fixture object, and with it its own directory and repository. The member
// order matters: vorn_ is initialised from dir_.path(), so dir_ must be declared before it, and
// destruction in reverse order lets vorn_ go before the directory does.
class MergeStart : public ::testing::Test {
 protected:
  void SetUp() override {
    // The hook lives outside the fixture, so it is cleared before the install; a test then doesn't
    // start with one set by an earlier test.
    set_three_way_diff(nullptr);
    install_three_way_diff();
    install_working_tree_realization();
    base_ = vorn_.commit(VornSide::kMain, {}, base_files_);
    vorn_.branch_record(VornSide::kMain);
    // The source branch is recorded as made from main at base_, so this needs the commit above to
    // have filled base_ in.
    vorn_.branch_record(VornSide::kSource, VornSide::kMain, base_);
  }

  // The target on main and the source on its branch, the instance back on main at the target.
  void diverge(const Files& target, const Files& source) {
    // Both commits name base_ as their parent, which makes it the common ancestor the three-way
    // merge compares against.
    target_ = vorn_.commit(VornSide::kMain, base_, target);
    source_ = vorn_.commit(VornSide::kSource, base_, source);
    vorn_.stand_at(VornSide::kMain, target_, target);
  }

  // Contexts made here all report into calls_, so events add up over several operations in one
  // test. A test that counts events after a second merge has to clear them first.
  std::shared_ptr<ExecutionContext> context(bool dry_run = false) {
    return calls_.context(dry_run);
  }
  std::vector<json> events(std::string_view name) { return calls_.of(name); }

  // On success the hash is the committed revision or, when the merge stops at conflicts or
  // no_commit is set, the staged one. Conflicts are therefore a value and not an error; a caller
  // tells the cases apart by the anchors or the events.
  std::expected<es::Hash, MergeError> merge(bool no_commit = false, bool dry_run = false) {
    MergeStartOptions options;
    options.message = "merge";
    options.no_commit = no_commit;
    options.repository = vorn_.repository();
    options.source_branch = VornSide::kSource;
    return with_execution_context(context(dry_run), [&] { return start_merge(options); });
  }

  // The repository opened anew, as another process would.
  SharedRepository reopened() {
    // Reading through a new instance shows what reached the disk and not what the first instance
    // still holds in memory. A failed opening is recorded as a test failure and returns null.
    auto opened = open_repository_instance(std::nullopt, vorn_.root(), OpenAccess::Read);
    EXPECT_TRUE(opened) << opened.error().to_string();
    return opened ? *opened : nullptr;
  }

  // Returns what is stored under the carry key. A failed lookup of whatever kind becomes nullopt,
  // so the result doesn't tell an absent carry from one that couldn't be read.
  std::optional<es::Hash> carry_value(const Repository& repository) {
    auto stored = repository.mutable_store->get(repository.partition(), merge_carry_key(), 0);
    if (!stored) return std::nullopt;
    return *stored;
  }

  test::OwnGlobalPath global_;
  testing_support::TempDir dir_;
  VornSide vorn_{dir_.path() / "work"};
  // The length 2 is given explicitly because "\0b" taken as a C string would end at its first byte
  // and give an empty file.
  const Files base_files_ = {{"a.txt", "a\n"}, {"b.txt", "b\n"}, {"p.bin", std::string("\0b", 2)}};
  // The base files plus one new file "t". The target thus becomes a revision of its own without
  // touching a path that the source side edits.
  const Files target_files_ = {
      {"a.txt", "a\n"}, {"b.txt", "b\n"}, {"p.bin", std::string("\0b", 2)}, {"t", "t"}};
  es::Hash base_, target_, source_;
  test::CallEvents calls_;
};

TEST_F(MergeStart, AMergeWithoutConflictsIsCommittedWithBothParents) {
  // No path changes on both sides: a.txt differs from the base only on the target, b.txt and n
  // only on the source. The merged tree must take each change from the side that made it.
  diverge(
      {{"a.txt", "a target\n"}, {"b.txt", "b\n"}, {"p.bin", std::string("\0b", 2)}},
      {{"a.txt", "a\n"}, {"b.txt", "b source\n"}, {"p.bin", std::string("\0b", 2)}, {"n", "new"}});
  auto merged = merge();
  ASSERT_TRUE(merged) << merged.error().to_string();
  EXPECT_EQ(read_file(vorn_.root() / "b.txt"), "b source\n");
  EXPECT_EQ(read_file(vorn_.root() / "n"), "new");
  EXPECT_EQ(read_file(vorn_.root() / "a.txt"), "a target\n");
  auto begin = events("branchMergeStartBegin");
  ASSERT_EQ(begin.size(), 1u);
  EXPECT_EQ(begin[0]["revision"], es::hash_to_text(source_));
  auto end = events("branchMergeStartEnd");
  ASSERT_EQ(end.size(), 1u);
  EXPECT_EQ(end[0]["hasConflicts"], 0);
  EXPECT_TRUE(events("branchMergeConflictFile").empty());

  // From here on the checks go through a fresh instance: the current anchor must have moved on
  // disk to the returned revision.
  auto again = reopened();
  ASSERT_NE(again, nullptr);
  auto anchor = load_current_anchor(*again);
  ASSERT_TRUE(anchor);
  EXPECT_EQ(anchor->revision, *merged);
  auto state = read_state_data(state_content_address(*merged), *again);
  ASSERT_TRUE(state);
  // The order of the parents is part of the contract: first the revision the instance stood on,
  // second the one merged in.
  const auto [first, second] = read_state_parents(**state);
  EXPECT_EQ(first, target_);
  EXPECT_EQ(second, source_);
}

TEST_F(MergeStart, ConflictsStayStagedAndAreReported) {
  // Both sides append different lines after the base's single "a", so the changes overlap and
  // a.txt must conflict. b.txt changes only on the source and still has to be merged to "b2\n".
  const std::string target_text = "a\nTARGET\nc\n", source_text = "a\nSOURCE\nc\n";
  diverge({{"a.txt", target_text}, {"b.txt", "b\n"}, {"p.bin", std::string("\0b", 2)}},
          {{"a.txt", source_text}, {"b.txt", "b2\n"}, {"p.bin", std::string("\0b", 2)}});
  auto merged = merge();
  ASSERT_TRUE(merged) << merged.error().to_string();
  auto conflicts = events("branchMergeConflictFile");
  ASSERT_EQ(conflicts.size(), 1u);
  EXPECT_EQ(conflicts[0]["path"], "a.txt");
  EXPECT_EQ(events("branchMergeStartEnd").at(0)["hasConflicts"], 1);
  // Beside the marked-up a.txt each side is kept whole: "~theirs" holds the source's text, "~mine"
  // the target's.
  EXPECT_EQ(read_file(vorn_.root() / "a.txt~theirs"), source_text);
  EXPECT_EQ(read_file(vorn_.root() / "a.txt~mine"), target_text);
  EXPECT_EQ(read_file(vorn_.root() / "b.txt"), "b2\n");
  // The conflicted text as git's three-way file merge writes it.
  testing_support::TempDir peer;
  peer.write("ours", target_text);
  peer.write("original", "a\n");
  peer.write("theirs", source_text);
  facilities::process::Command git("git");
  git.cwd = peer.path();
  // With -p the result goes to standard output and "ours" isn't rewritten; --diff3 adds the base's
  // section between the two sides; the three -L labels apply in the order ours, original, theirs.
  // git merge-file exits with the number of conflicts, so a non-zero status is expected here and
  // isn't checked.
  git.args = {"merge-file", "-p", "--diff3", "-L",   "ours",     "-L",
              "original",   "-L", "theirs",  "ours", "original", "theirs"};
  auto out = facilities::process::run(git);
  ASSERT_TRUE(out);
  EXPECT_EQ(read_file(vorn_.root() / "a.txt"), out->out);

  auto again = reopened();
  ASSERT_NE(again, nullptr);
  auto staged = load_staged_anchor(*again);
  // Two layers: the outer value says the anchor could be read, the inner one that there is one.
  // Both must hold before the hash is used.
  ASSERT_TRUE(staged && *staged);
  EXPECT_EQ(**staged, *merged);
  // A merge with conflicts changes the staged anchor only; the current one stays at the target
  // until the merge is committed.
  EXPECT_EQ(load_current_anchor(*again)->revision, target_);
  auto state = read_state_data(state_content_address(**staged), *again);
  ASSERT_TRUE(state);
  EXPECT_TRUE(instance_has_conflicts(**state));
  EXPECT_TRUE(instance_has_merge(**state));
  EXPECT_EQ(read_state_parents(**state).second, source_);

  // A second start is refused before anything is stored.
  const es::Hash kept{{0xC4}};
  // A recognisable value is planted under the carry key by hand. If the refused start had stored a
  // carry of its own, the comparison below would find a different hash.
  ASSERT_TRUE(vorn_.repository()->mutable_store->store(vorn_.repository()->partition(),
                                                       merge_carry_key(), kept, 0));
  auto refused = merge();
  ASSERT_FALSE(refused);
  EXPECT_EQ(carry_value(*vorn_.repository()), kept);
}

// A revert pending on a staged state that holds dirty marks but no staged change: the start
// is refused, and the carry of the pending operation is not replaced by one of its own.
TEST_F(MergeStart, ARefusedStartKeepsThePendingCarry) {
  diverge(target_files_, {{"a.txt", "a\n"}, {"b.txt", "b2\n"}, {"p.bin", std::string("\0b", 2)}});
  // The edit must be on disk before the path is reapplied, since the staged state built next is
  // meant to hold a.txt as dirty.
  std::ofstream(vorn_.root() / "a.txt") << "edited meanwhile\n";
  auto dirty = with_execution_context(context(), [&] {
    return reapply_dirty_paths(*vorn_.repository(), {SharedPath::from_str("a.txt")});
  });
  ASSERT_TRUE(dirty) << dirty.error().to_string();
  auto staged = read_state_data(state_content_address(*dirty), *vorn_.repository());
  ASSERT_TRUE(staged);
  {
    // The inner block ends the write access to the state's data before the state is written out
    // below.
    auto d = (*staged)->data.write();
    // The flags are added to the existing ones, so whatever reapply_dirty_paths set stays in
    // place.
    d->set_flags(d->flags() | StateData::kRevert | StateData::kModified);
  }
  auto written = write_revision_state(**staged, *vorn_.repository());
  ASSERT_TRUE(written);
  // The anchor must name the hash returned by the write, not the one from reapply_dirty_paths,
  // because only the state just written carries the revert flag.
  ASSERT_TRUE(store_staged_anchor(*vorn_.repository(), *written));
  const es::Hash kept{{0xC5}};
  ASSERT_TRUE(vorn_.repository()->mutable_store->store(vorn_.repository()->partition(),
                                                       merge_carry_key(), kept, 0));
  auto refused = merge();
  ASSERT_FALSE(refused);
  // The wording matters, not just the failure: the edited a.txt could also make a merge fail, and
  // that would not show that the pending revert was noticed.
  EXPECT_NE(refused.error().to_string().find("A merge is already in progress"), std::string::npos)
      << refused.error().to_string();
  EXPECT_EQ(carry_value(*reopened()), kept);
}

TEST_F(MergeStart, ALocalEditTheMergeWouldOverwriteRefusesItBeforeAnythingIsWritten) {
  diverge(
      target_files_,
      {{"a.txt", "a\n"}, {"b.txt", "b source\n"}, {"p.bin", std::string("\0b", 2)}, {"n", "new"}});
  // The source changes b.txt too, so merging would overwrite this edit. The new file n collides
  // with nothing; its absence below shows that the refusal comes before even the harmless files
  // are written.
  std::ofstream(vorn_.root() / "b.txt") << "local edit\n";
  auto merged = merge();
  ASSERT_FALSE(merged);
  EXPECT_NE(merged.error().to_string().find("Local modifications"), std::string::npos)
      << merged.error().to_string();
  EXPECT_EQ(read_file(vorn_.root() / "b.txt"), "local edit\n");
  EXPECT_FALSE(fs::exists(vorn_.root() / "n"));
  // The loader returns an optional inside an expected; value_or flattens the two, so the result
  // can be compared directly with "no staged anchor".
  EXPECT_EQ(load_staged_anchor(*reopened()).value_or(std::nullopt), std::nullopt);
}

TEST_F(MergeStart, NoCommitAndDryRunLeaveTheMergeStaged) {
  diverge({{"a.txt", "a target\n"}, {"b.txt", "b\n"}, {"p.bin", std::string("\0b", 2)}},
          {{"a.txt", "a\n"}, {"b.txt", "b source\n"}, {"p.bin", std::string("\0b", 2)}});
  // The dry run must come first. It succeeds but leaves neither a changed file nor a staged
  // anchor, which is why the real merge after it isn't refused as a second start.
  auto dry = merge(false, true);
  ASSERT_TRUE(dry) << dry.error().to_string();
  EXPECT_EQ(read_file(vorn_.root() / "b.txt"), "b\n");
  EXPECT_EQ(load_staged_anchor(*reopened()).value_or(std::nullopt), std::nullopt);
  // With no_commit the files are written and the result is staged, yet the current anchor stays at
  // the target, although this merge has no conflicts.
  auto staged = merge(true);
  ASSERT_TRUE(staged) << staged.error().to_string();
  EXPECT_EQ(read_file(vorn_.root() / "b.txt"), "b source\n");
  auto again = reopened();
  EXPECT_EQ(load_current_anchor(*again)->revision, target_);
  EXPECT_EQ(load_staged_anchor(*again).value_or(std::nullopt), *staged);
}

TEST_F(MergeStart, AStagedAnchorThatCannotBeReadFailsTheCheck) {
  diverge(target_files_, {{"a.txt", "a2\n"}, {"b.txt", "b\n"}, {"p.bin", std::string("\0b", 2)}});
  // No state was stored under this hash, so the staged anchor points at nothing that can be
  // loaded.
  es::Hash missing;
  missing.bytes.fill(0x77);
  ASSERT_TRUE(store_staged_anchor(*vorn_.repository(), missing));
  // An unreadable staged state must count as a failure and not as "no merge in progress";
  // otherwise a new start could replace a pending one. Once the anchor is cleared, the same check
  // passes.
  auto checked = ensure_no_merge_in_progress(*vorn_.repository());
  EXPECT_FALSE(checked);
  ASSERT_TRUE(clear_staged_anchor(*vorn_.repository()));
  EXPECT_TRUE(ensure_no_merge_in_progress(*vorn_.repository()));
}

TEST_F(MergeStart, SourceChoiceRefusals) {
  diverge(target_files_, target_files_);
  // The same branch at the same revision: the begin event, then the refusal.
  auto itself = with_execution_context(context(), [&] {
    auto current = read_state_data(state_content_address(target_), *vorn_.repository());
    return merge_with_remote_latest(target_, VornSide::kMain, VornSide::kMain, vorn_.repository(),
                                    *current);
  });
  ASSERT_FALSE(itself);
  EXPECT_NE(itself.error().to_string().find("Cannot merge a branch with itself"),
            std::string::npos);
  EXPECT_EQ(events("branchMergeStartBegin").size(), 1u);
  // Offline, no head: "Branch not found" without metadata, else "Unable to load latest".
  for (auto [id, text] : {std::pair{RepositoryId{0x66}, "Branch not found"},
                          std::pair{RepositoryId{0x67}, "Unable to load latest revision"}}) {
    // Only the second id gets a branch record. No commit is made on that branch, so the lookup
    // finds the branch but no latest revision, which gives the other message.
    if (id[0] == 0x67) vorn_.branch_record(id, VornSide::kMain, base_);
    auto none = with_execution_context(context(), [&] {
      auto current = read_state_data(state_content_address(target_), *vorn_.repository());
      return merge_with_remote_latest(target_, id, VornSide::kMain, vorn_.repository(), *current);
    });
    ASSERT_FALSE(none);
    EXPECT_NE(none.error().to_string().find(text), std::string::npos) << none.error().to_string();
  }
}

// The server's latest of a source branch this copy holds: a server that was not reached (a lost
// connection, one silent under the local bound) counts as one without a newer head, and the
// merge goes on with this copy's; any other failure of its query fails the merge before
// anything is written.
struct SourceLookup {
  const char* name;
  // An empty value stands for a server that answers normally but doesn't know the branch; it makes
  // the test inject no failure at all.
  std::optional<es::Kind> failure;  // none: the server does not hold the branch
  // The message decides between otherwise equal cases: two rows have the kind Internal and differ
  // only here. The one ending in the server-silent text lets the merge go on, the one that merely
  // timed out does not.
  std::string text;
  // The expected outcome. It also fixes which b.txt is on disk afterwards and whether the current
  // anchor has moved.
  bool merged;
  // The failure is the connection's (its connect failed so), not the branch query's.
  bool of_the_connection = false;
};

// GoogleTest finds this overload by argument lookup and prints a failing case by its name instead
// of dumping the struct's bytes.
void PrintTo(const SourceLookup& c, std::ostream* out) { *out << c.name; }

class MergeStartBesideTheServer : public MergeStart,
                                  public ::testing::WithParamInterface<SourceLookup> {};

TEST_P(MergeStartBesideTheServer, GoesOnWithTheLocalHeadOnlyWhenTheServerWasNotReached) {
  const SourceLookup& c = GetParam();
  const Files source = {
      {"a.txt", "a\n"}, {"b.txt", "b source\n"}, {"p.bin", std::string("\0b", 2)}};
  diverge(target_files_, source);
  auto service = std::make_shared<revision_fakes::FakeRevisionService>();
  using Op = revision_fakes::FakeRevisionService::Op;
  MergeStartOptions options;
  options.message = "merge";
  options.repository = test::connected_to(vorn_.repository(), service);
  // The failure is armed for the next branch query alone. A failure of the connection isn't set
  // here, because in that case no query reaches the service.
  if (c.failure && !c.of_the_connection) service->fail_next(Op::BranchGet, *c.failure, c.text);
  if (c.of_the_connection) {
    // A copy is changed, so vorn_'s own repository keeps its connection slot. The copy is made
    // from the unconnected repository, and its slot already holds the error that acquiring the
    // remote will return.
    auto cut_off = std::make_shared<Repository>(*vorn_.repository());
    cut_off->connection = ConnectionSlot::failed(
        *c.failure == es::Kind::Disconnected
            ? es::RemoteConnectionError::make(es::kinds::Disconnected{})
            : es::traced_error_from_message<es::RemoteConnectionError>(c.text));
    options.repository = cut_off;
  }
  options.source_branch = VornSide::kSource;
  // Online, as a user's merge is, and under a name the commit can record.
  auto online = context();
  online->globals.offline = 0;
  online->write_identity_setting("tester");
  auto merged = with_execution_context(online, [&] { return start_merge(options); });
  // With a failed connection the query must not be made at all; in the other cases it is made
  // exactly once, so a failure isn't retried.
  EXPECT_EQ(service->calls(Op::BranchGet), c.of_the_connection ? 0u : 1u);
  EXPECT_EQ(merged.has_value(), c.merged)
      << (merged ? std::string() : merged.error().debug_string());
  EXPECT_EQ(read_file(vorn_.root() / "b.txt"), c.merged ? "b source\n" : "b\n");
  auto again = reopened();
  ASSERT_NE(again, nullptr);
  auto anchor = load_current_anchor(*again);
  ASSERT_TRUE(anchor);
  EXPECT_EQ(anchor->revision, merged ? *merged : target_);
  // The check above would also pass if a successful merge returned target_ itself. This one
  // requires the anchor to have really moved when the merge is expected to succeed, and to have
  // stayed otherwise.
  EXPECT_EQ(anchor->revision != target_, c.merged);
  if (!merged) {
    // The message tells which step failed: getting the connection, or asking it for the branch's
    // latest revision.
    EXPECT_NE(merged.error().debug_string().find(
                  c.of_the_connection ? "acquiring remote" : "loading remote branch latest"),
              std::string::npos)
        << merged.error().debug_string();
  }
}

// Each outcome is tried at the query and again at the connect. "Silent", for example, combines the
// timeout text, "3000 ms" and the server-silent text and must merge; with "60000 ms" and no silent
// text the same kind must fail. The names become part of the test names, so they have to be unique
// and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Answers, MergeStartBesideTheServer,
    ::testing::Values(SourceLookup{"NotHeld", std::nullopt, "", true},
                      SourceLookup{"ConnectionLost", es::Kind::Disconnected, "", true},
                      SourceLookup{"Silent", es::Kind::Internal,
                                   std::string(es::kCallTimedOutText) + "3000 ms" +
                                       std::string(es::kServerSilentText),
                                   true},
                      SourceLookup{"NoAnswerWithinTheFullDeadline", es::Kind::Internal,
                                   std::string(es::kCallTimedOutText) + "60000 ms", false},
                      SourceLookup{"TheServersOwnError", es::Kind::NotAuthorized, "", false},
                      SourceLookup{"ConnectionLostAtTheConnect", es::Kind::Disconnected, "", true,
                                   true},
                      SourceLookup{"SilentAtTheConnect", es::Kind::Internal,
                                   std::string(es::kCallTimedOutText) + "3000 ms" +
                                       std::string(es::kServerSilentText),
                                   true, true},
                      SourceLookup{"NoConnectWithinTheFullDeadline", es::Kind::Internal,
                                   std::string(es::kCallTimedOutText) + "60000 ms", false, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(MergeStart, AnInvalidKindTouchesNothing) {
  diverge(target_files_, {{"a.txt", "a2\n"}, {"b.txt", "b\n"}, {"p.bin", std::string("\0b", 2)}});
  auto diff = vorn_.diff(base_, source_, target_);
  ASSERT_TRUE(diff) << diff.error().to_string();
  // Without changes to apply, an untouched working tree would prove nothing about the kind being
  // checked first.
  ASSERT_FALSE(diff->changes.empty());
  MergeRealizeRequest request;
  request.changes = diff->changes;
  request.base = base_;
  request.source = source_;
  request.target = target_;
  request.repository = vorn_.repository();
  request.current_state = *read_state_data(state_content_address(target_), *vorn_.repository());
  // The kind travels as a plain byte, so a value that realize_merge_changes doesn't accept can be
  // passed in.
  request.kind = 7;
  auto realized =
      with_execution_context(context(), [&] { return realize_merge_changes(std::move(request)); });
  ASSERT_FALSE(realized);
  EXPECT_NE(realized.error().to_string().find("Invalid merge type"), std::string::npos);
  EXPECT_EQ(read_file(vorn_.root() / "a.txt"), "a\n");
  EXPECT_EQ(load_staged_anchor(*vorn_.repository()).value_or(std::nullopt), std::nullopt);
}

// A cherry-pick names the picked revision, a revert the revision it reverts (the base); the
// flag tells a later resolve which key to read, and "theirs" of a cherry-pick is what was picked.
TEST_F(MergeStart, CherryPickAndRevertRecordWhereTheyCameFrom) {
  const std::string target_text = "a\nTARGET\nc\n", source_text = "a\nSOURCE\nc\n";
  diverge({{"a.txt", target_text}, {"b.txt", "b\n"}, {"p.bin", std::string("\0b", 2)}},
          {{"a.txt", source_text}, {"b.txt", "b\n"}, {"p.bin", std::string("\0b", 2)}});
  auto diff = vorn_.diff(base_, source_, target_);
  ASSERT_TRUE(diff) << diff.error().to_string();
  ASSERT_EQ(diff->conflicts.size(), 1u);
  // Builds a new request on each call from the one diff taken above. The diff stays valid between
  // the cases because they are dry runs and the target doesn't move.
  auto realize = [&](MergeOperationKind kind, bool same_branch, bool dry_run) {
    MergeRealizeRequest request;
    request.changes = diff->changes;
    // The diff lists each conflict as source then target, whereas ConflictEntry takes the target
    // first, so the pair is swapped here.
    for (const auto& [source, target] : diff->conflicts)
      request.conflicts.push_back(ConflictEntry{target, source});
    request.base = base_;
    request.source = source_;
    request.target = target_;
    request.repository = vorn_.repository();
    request.current_state = *read_state_data(state_content_address(target_), *vorn_.repository());
    request.target_branch = VornSide::kMain;
    request.same_branch = same_branch;
    request.kind = static_cast<std::uint8_t>(kind);
    return with_execution_context(context(dry_run),
                                  [&] { return realize_merge_changes(std::move(request)); });
  };
  struct Case {
    const char* name;
    MergeOperationKind kind;
    bool same_branch;
    const char* key;
    // The hash expected under the key. It depends on same_branch as well as on the kind: the same
    // cherry-pick records source_ across branches but target_ on one branch.
    es::Hash recorded;
    std::uint32_t flag;
  };
  const Case cases[] = {
      {"cherry-pick", MergeOperationKind::CherryPick, false, "cherry-picked-from", source_,
       StateData::kCherryPick},
      {"cherry-pick on one branch", MergeOperationKind::CherryPick, true, "cherry-picked-from",
       target_, StateData::kCherryPick},
      {"revert", MergeOperationKind::Revert, false, "reverted-from", base_, StateData::kRevert},
  };
  for (const Case& c : cases) {
    auto realized = realize(c.kind, c.same_branch, true);
    ASSERT_TRUE(realized) << c.name << ": " << realized.error().to_string();
    const RevisionState& staged = *realized->staged_state;
    EXPECT_EQ(staged.data.read()->flags() & c.flag, c.flag) << c.name;
    // A cherry-pick or revert has no second parent; its origin is kept only in the metadata. The
    // zero hash here is what distinguishes it from a merge.
    EXPECT_EQ(read_state_parents(staged).second, es::Hash{}) << c.name;
    auto record = read_metadata_blob(*vorn_.repository(), state_metadata_address(staged));
    ASSERT_TRUE(record) << c.name;
    auto found = metadata_find_typed(*record, c.key);
    ASSERT_TRUE(found) << c.name;
    // The size is asserted first because the comparison after it reads 32 bytes from the value.
    ASSERT_EQ(found->value.size(), 32u) << c.name;
    EXPECT_EQ(std::memcmp(found->value.data(), c.recorded.bytes.data(), 32), 0) << c.name;
  }

  // This run is not a dry run: the resolve that follows works on the repository and the path
  // alone, so it needs the staged state and files this one leaves behind.
  auto picked = realize(MergeOperationKind::CherryPick, false, false);
  ASSERT_TRUE(picked) << picked.error().to_string();
  auto resolved = with_execution_context(context(), [&] {
    return resolve_merge_paths(vorn_.repository(), {(vorn_.root() / "a.txt").string()},
                               MergeResolveSide::CherryPickTheirs);
  });
  ASSERT_TRUE(resolved) << resolved.error().to_string();
  EXPECT_EQ(read_file(vorn_.root() / "a.txt"), source_text);
}

TEST_F(MergeStart, TheCarryKeepsTheDirtyPathsWithTheCommitsParents) {
  Files target = target_files_;
  // Both files exist in the target revision and are edited on disk below, so they count as dirty
  // paths. Their names differ in length, which exercises the variable-length part of the carry.
  target["x"] = "1";
  target["yyyyy"] = "2";
  diverge(target, target_files_);
  std::ofstream(vorn_.root() / "x") << "edited";
  std::ofstream(vorn_.root() / "yyyyy") << "edited";
  auto dirty = with_execution_context(context(), [&] {
    return reapply_dirty_paths(*vorn_.repository(),
                               {SharedPath::from_str("x"), SharedPath::from_str("yyyyy")});
  });
  ASSERT_TRUE(dirty) << dirty.error().to_string();
  auto staged = read_state_data(state_content_address(*dirty), *vorn_.repository());
  ASSERT_TRUE(staged);
  ASSERT_TRUE(store_merge_carry(target_, source_, *staged, *vorn_.repository()));
  auto again = reopened();
  // The carry is stored in two steps: the value under the carry key is itself a hash, and the blob
  // with parents and paths is read from that hash's content address.
  auto key = carry_value(*again);
  ASSERT_TRUE(key);
  auto blob =
      read_immutable_data(*again, state_content_address(*key), state_block_read_options(*again));
  ASSERT_TRUE(blob) << blob.error().to_string();
  // The raw size and offsets pin the stored layout. A change made to encoding and decoding alike
  // would still pass the decode checks below, but not these.
  ASSERT_EQ(blob->size(), 94u);
  EXPECT_EQ(load_u32(blob->data() + 72), 2u);
  EXPECT_EQ(load_u32(blob->data() + 80), 1u);
  auto decoded = MergeCarryBlob::decode({blob->data(), blob->size()});
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->parent, target_);
  EXPECT_EQ(decoded->other_parent, source_);
  EXPECT_EQ(decoded->paths, (std::vector<std::string>{"x", "yyyyy"}));
  // Nothing is stored without a staged state or without dirty paths: the carry stays.
  ASSERT_TRUE(store_merge_carry(target_, source_, nullptr, *vorn_.repository()));
  // The committed target state carries no dirty marks, so this covers the second case in which the
  // store succeeds without replacing the carry.
  auto clean = read_state_data(state_content_address(target_), *vorn_.repository());
  ASSERT_TRUE(store_merge_carry(target_, source_, *clean, *vorn_.repository()));
  EXPECT_EQ(carry_value(*reopened()), key);
}

// A second merge of the same branch after the first was committed: only what the source changed
// since is merged, and nothing that the first merge brought in conflicts (git: the merge base
// of the second merge is the first merge's source revision).
TEST_F(MergeStart, ASecondMergeAfterAnEarlierOne) {
  const std::string bin(std::string("\0b", 2));
  diverge({{"a.txt", "a target\n"}, {"b.txt", "b\n"}, {"p.bin", bin}},
          {{"a.txt", "a\n"}, {"b.txt", "b source\n"}, {"p.bin", bin}});
  auto first = merge();
  ASSERT_TRUE(first) << first.error().to_string();
  const Files merged = {{"a.txt", "a target\n"}, {"b.txt", "b source\n"}, {"p.bin", bin}};
  // The second source revision builds on source_: it changes b.txt again, adds c and leaves a.txt
  // as in the base, since the source never took the target's edit.
  const es::Hash source2 =
      vorn_.commit(VornSide::kSource, source_,
                   {{"a.txt", "a\n"}, {"b.txt", "b source 2\n"}, {"p.bin", bin}, {"c", "c"}});
  // Puts the instance on the first merge's revision with the files that merge produced, so the
  // second merge starts from there.
  vorn_.stand_at(VornSide::kMain, *first, merged);
  // Drops the first merge's events, so the check for conflict events below concerns the second
  // merge alone.
  calls_.clear();
  // With source_ as the merge base, b.txt is "b source\n" on both base and target, and only the
  // source changed it. Measured against base_, both sides would have changed "b\n" in different
  // ways, and the file would conflict.
  auto second = merge();
  ASSERT_TRUE(second) << second.error().to_string();
  EXPECT_TRUE(events("branchMergeConflictFile").empty());
  EXPECT_EQ(read_file(vorn_.root() / "a.txt"), "a target\n");
  EXPECT_EQ(read_file(vorn_.root() / "b.txt"), "b source 2\n");
  EXPECT_EQ(read_file(vorn_.root() / "c"), "c");
  auto again = reopened();
  auto state = read_state_data(state_content_address(*second), *again);
  ASSERT_TRUE(state);
  EXPECT_EQ(read_state_parents(**state), std::make_pair(*first, source2));
}

// The carry's key names neither the instance nor the branch: of two instances of one
// repository merging at once, the later carry replaces the earlier one, and the first
// instance's merge commit then finds parents that are not its own and discards it.
TEST_F(MergeStart, TwoInstancesMergingAtOnceReplaceEachOthersCarry) {
  Files target = target_files_;
  target["x"] = "1";
  diverge(target, target_files_);
  std::ofstream(vorn_.root() / "x") << "edited";
  auto dirty = with_execution_context(context(), [&] {
    return reapply_dirty_paths(*vorn_.repository(), {SharedPath::from_str("x")});
  });
  ASSERT_TRUE(dirty) << dirty.error().to_string();
  auto staged = read_state_data(state_content_address(*dirty), *vorn_.repository());
  ASSERT_TRUE(staged);
  // The copy works on the same stores; only the instance id differs. That is enough to play a
  // second instance, as the carry key doesn't depend on the id.
  auto other = std::make_shared<Repository>(*vorn_.repository());
  other->instance_id = InstanceId::generate();
  ASSERT_TRUE(store_merge_carry(target_, source_, *staged, *vorn_.repository()));
  const es::Hash other_parent{{0x99}};
  // The same staged state is stored with other parents, so the parents alone decide below whom the
  // carry belongs to.
  ASSERT_TRUE(store_merge_carry(base_, other_parent, *staged, *other));
  auto first = consume_merge_carry(*vorn_.repository(), target_, source_);
  // Finding a carry with foreign parents is not an error: the call succeeds and its inner value is
  // empty.
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->has_value());  // the other instance's carry, discarded
}

// An out-of-view folder reaches the staged state through its graft: the source's version of
// the folder is staged as it stands on the source side, and the working tree is not touched.
TEST_F(MergeStart, AnOutOfViewFolderIsGraftedIntoTheStagedStateOnly) {
  const Files base = {{"a.txt", "a\n"}, {"art/x.bin", "x base"}, {"art/old.bin", "old"}};
  const Files source = {{"a.txt", "a\n"}, {"art/x.bin", "x source"}, {"art/new.bin", "new"}};
  // base_ is replaced by a commit that has the art folder, and the two sides are then committed by
  // hand, because the fixture's base files have no folder to graft.
  base_ = vorn_.commit(VornSide::kMain, base_, base);
  target_ =
      vorn_.commit(VornSide::kMain, base_,
                   {{"a.txt", "a target\n"}, {"art/x.bin", "x base"}, {"art/old.bin", "old"}});
  source_ = vorn_.commit(VornSide::kSource, base_, source);
  vorn_.stand_at(VornSide::kMain, target_,
                 {{"a.txt", "a target\n"}, {"art/x.bin", "x base"}, {"art/old.bin", "old"}});
  auto repository = vorn_.repository();
  auto read = [&](const es::Hash& at) {
    auto state = read_state_data(state_content_address(at), *repository);
    EXPECT_TRUE(state) << state.error().to_string();
    return *state;
  };
  const SharedState source_state = read(source_);
  MergeRealizeRequest request;
  // The change is made by hand instead of taken from a diff, so the test reaches the graft path
  // directly.
  NodeChange graft;
  graft.action = ChangeAction::Graft;
  graft.path = SharedPath::from_str("art");
  graft.to.repository = repository;
  graft.to.state = source_state;
  // The node was resolved in the source state and has meaning only there, which is why the graft
  // carries repository, state and node together.
  graft.to.node = resolve_state_path("art", *source_state, *repository)->node;
  request.changes.push_back(graft);
  request.base = base_;
  request.source = source_;
  request.target = target_;
  request.repository = repository;
  request.current_state = read(target_);
  request.target_branch = VornSide::kMain;
  request.kind = static_cast<std::uint8_t>(MergeOperationKind::Merge);
  auto realized =
      with_execution_context(context(), [&] { return realize_merge_changes(std::move(request)); });
  ASSERT_TRUE(realized) << realized.error().to_string();

  auto staged = read(realized->staged_address);
  // Compares by content address, so the staged entry must refer to the same stored content as the
  // source's. A path that doesn't resolve, or resolves to no node, gives nullopt.
  auto address_at = [&](const SharedState& state, const char* path) -> std::optional<es::Address> {
    auto at = resolve_state_path(path, *state, *repository);
    if (!at || at->node == kNoNode) return std::nullopt;
    return node_address(*load_state_node(*state, *repository, at->node));
  };
  EXPECT_EQ(address_at(staged, "art/x.bin"), address_at(source_state, "art/x.bin"));
  EXPECT_EQ(address_at(staged, "art/new.bin"), address_at(source_state, "art/new.bin"));
  // The graft replaces the folder as a whole: old.bin is in the target but not in the source's
  // art, so it must vanish instead of being merged in.
  EXPECT_FALSE(address_at(staged, "art/old.bin"));
  EXPECT_EQ(address_at(staged, "a.txt"), address_at(read(target_), "a.txt"));
  // The working tree still shows the target.
  EXPECT_EQ(read_file(vorn_.root() / "art/x.bin"), "x base");
  EXPECT_TRUE(fs::exists(vorn_.root() / "art/old.bin"));
  EXPECT_FALSE(fs::exists(vorn_.root() / "art/new.bin"));
}

// A fault at every write a merge makes, one run each, on a merge that commits and
// on one that stops at its conflicts: a run that fails never moved the current anchor, and leaves
// either no staged anchor or one that records the merge (so that an abort can undo it).
TEST(LongMergeStartFaults, AFailedMergeMovesNoAnchorBeforeItsLastStore) {
  // This test runs outside the fixture, so it has to install the hooks that SetUp otherwise
  // provides.
  set_three_way_diff(nullptr);
  install_three_way_diff();
  install_working_tree_realization();
  test::OwnGlobalPath global;
  const Files base = {{"a.txt", "a\nb\nc\n"}, {"d/b.txt", "b\n"}, {"e.txt", "e\n"}};
  struct Row {
    const char* name;
    Files target, source;
  };
  // Both rows let the source delete e.txt and the target edit d/b.txt. In the first, only the
  // source edits a.txt and it also adds a file in a new folder; in the second, both sides change
  // the same line of a.txt.
  const std::vector<Row> rows = {
      {"commits",
       {{"a.txt", "a\nb\nc\n"}, {"d/b.txt", "b target\n"}, {"e.txt", "e\n"}},
       {{"a.txt", "a\nb source\nc\n"}, {"d/b.txt", "b\n"}, {"n/new.txt", "new\n"}}},
      {"conflicts",
       {{"a.txt", "a\nTARGET\nc\n"}, {"d/b.txt", "b target\n"}, {"e.txt", "e\n"}},
       {{"a.txt", "a\nSOURCE\nc\n"}, {"d/b.txt", "b\n"}}},
  };
  // Every opening for writing and every change. (Failed reads, metadata look-ups and folder
  // creations are left out: some of them make a run wait out long retries.)
  const std::vector<io::IoOp> ops = {io::IoOp::OpenWrite, io::IoOp::Write, io::IoOp::Rename,
                                     io::IoOp::Sync, io::IoOp::RemoveFile};
  for (const Row& row : rows) {
    // One run without a fault counts the calls; then one run per call, failing it.
    std::map<io::IoOp, std::size_t> counts;
    std::size_t failures = 0;
    for (int run = -1;; ++run) {
      testing_support::TempDir dir;
      VornSide side(dir.path() / "work");
      const es::Hash b = side.commit(VornSide::kMain, {}, base);
      side.branch_record(VornSide::kMain);
      side.branch_record(VornSide::kSource, VornSide::kMain, b);
      const es::Hash target = side.commit(VornSide::kMain, b, row.target);
      side.commit(VornSide::kSource, b, row.source);
      side.stand_at(VornSide::kMain, target, row.target);
      const SharedRepository repository = side.repository();

      // Lock isn't among the operations tried, so it can serve as "none chosen": if it is still
      // set after the search, the run number lies past the last counted call.
      io::IoOp op = io::IoOp::Lock;
      std::uint32_t skip = 0;
      if (run >= 0) {
        // Turns the run number into an operation and a number of calls to let through. With 3
        // openings and 5 writes, run 4 passes over the openings, leaving k = 1, and fails the
        // second write.
        std::size_t k = static_cast<std::size_t>(run);
        for (io::IoOp candidate : ops) {
          if (k < counts[candidate]) {
            op = candidate;
            skip = static_cast<std::uint32_t>(k);
            break;
          }
          k -= counts[candidate];
        }
        if (op == io::IoOp::Lock) break;  // every call failed once
      }
      std::expected<es::Hash, MergeError> merged;
      {
        // The seam lives only in this block. Building the repository above is therefore neither
        // counted nor faulted, and the anchors below are read with no fault active.
        io::IoSeam seam;
        if (run >= 0) seam.fail(io::IoFault{op, {}, EIO, skip, 1});
        test::CallEvents calls;
        MergeStartOptions options;
        options.message = "merge";
        options.repository = repository;
        options.source_branch = VornSide::kSource;
        merged = with_execution_context(calls.context(), [&] { return start_merge(options); });
        if (run < 0) {
          ASSERT_TRUE(merged) << row.name << ": " << merged.error().to_string();
          // The counts must be taken while the seam still exists, and only after the merge, so
          // that they cover all its calls.
          for (io::IoOp candidate : ops) counts[candidate] = seam.count(candidate);
        }
      }
      // A merge may succeed in spite of the fault; the rule under test concerns failed runs only.
      // The counting run also ends here.
      if (merged) continue;
      ++failures;
      auto current = load_current_anchor(*repository);
      ASSERT_TRUE(current) << row.name << " run " << run;
      EXPECT_EQ(current->revision, target)
          << row.name << " run " << run << ": " << merged.error().to_string();
      auto staged = load_staged_anchor(*repository);
      ASSERT_TRUE(staged) << row.name << " run " << run;
      // An absent anchor and one holding the zero hash both count as "nothing staged". Any other
      // hash must lead to a state that can be read and that marks a pending operation.
      if (*staged && !storage::is_zero_hash(**staged)) {
        auto state = read_state_data(state_content_address(**staged), *repository);
        ASSERT_TRUE(state) << row.name << " run " << run;
        EXPECT_TRUE(instance_has_pending_state(**state))
            << row.name << " run " << run << ": " << merged.error().to_string();
      }
    }
    // If no fault had made a merge fail, the checks above would never have run and the test would
    // pass without showing anything.
    EXPECT_GT(failures, 0u) << row.name;
  }
}
}  // namespace
}  // namespace vorn::revision
