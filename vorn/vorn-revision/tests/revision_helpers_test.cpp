#include <gtest/gtest.h>

#include "state_repository.hpp"
#include "vorn-error-set/with_context.hpp"
#include "vorn-revision/execution_context.hpp"
#include "vorn-revision/revision_helpers.hpp"
#include "vorn-revision/util/interface_text.hpp"

namespace vorn::revision {
namespace {

namespace es = error_set;
using test::describe_changes;

es::Hash hash_of(std::uint8_t b) {
  es::Hash h;
  h.bytes.fill(b);
  return h;
}

TEST(MergeKind, FromTheStagedStateFlags) {
  struct Case {
    std::uint32_t flags;
    bool link_merge;
    MergeKind want;
  } cases[] = {{StateData::kOtherParentSet, false, MergeKind::Merge},
               {StateData::kCherryPick | StateData::kRevert, false, MergeKind::CherryPick},
               {StateData::kRevert | StateData::kOtherParentSet, false, MergeKind::Revert},
               {0, true, MergeKind::Merge},
               {0, false, MergeKind::None}};
  for (const auto& c : cases) {
    auto s = new_empty_state();
    {
      auto d = s->data.write();
      d->set_flags(c.flags);
      if (c.link_merge) d->set_hash_at(StateData::kLinkMergeAt, hash_of(3));
    }
    EXPECT_EQ(instance_merge_kind(*s), c.want) << c.flags;
  }
  auto merge = new_empty_state();
  merge->data.write()->set_other_parent(hash_of(1));
  EXPECT_TRUE(check_merge_kind(*merge, MergeKind::Merge));
  EXPECT_EQ(check_merge_kind(*merge, MergeKind::Revert).error().to_string(), "Invalid merge type");
  EXPECT_EQ(check_merge_kind(*new_empty_state(), MergeKind::Merge).error().to_string(),
            "No merge is in progress");
}

// Each flag word answers every query; the marks and the link merge setter change only what
// they name (the marks leave the changed bit as it was, the setter always sets it).
TEST(MergeKind, StateQueriesAndMarks) {
  struct Case {
    std::uint32_t flags;
    bool conflicts, merge, cherry_pick, pending;
  } cases[] = {
      {0, false, false, false, false},
      {StateData::kConflicts, true, false, false, false},
      {StateData::kOtherParentSet, false, true, false, true},
      {StateData::kCherryPick, false, false, true, true},
      {StateData::kRevert, false, false, false, true},
      {StateData::kRevert | StateData::kConflicts, true, false, false, true},
      {StateData::kModified, false, false, false, false},
      {0x1F, true, true, true, true},
  };
  for (const auto& c : cases) {
    auto s = new_empty_state();
    s->data.write()->set_flags(c.flags);
    EXPECT_EQ(instance_has_conflicts(*s), c.conflicts) << c.flags;
    EXPECT_EQ(instance_has_merge(*s), c.merge) << c.flags;
    EXPECT_EQ(instance_has_cherry_pick(*s), c.cherry_pick) << c.flags;
    EXPECT_EQ(instance_has_pending_state(*s), c.pending) << c.flags;
  }
  auto s = new_empty_state();
  EXPECT_EQ(instance_link_merge_address(*s), es::Hash{});
  instance_mark_revert(*s);
  EXPECT_EQ(state_data_copy(*s).flags(), StateData::kRevert);
  instance_mark_cherry_pick(*s);
  EXPECT_EQ(state_data_copy(*s).flags(), StateData::kRevert | StateData::kCherryPick);
  EXPECT_EQ(instance_merge_kind(*s), MergeKind::CherryPick);
  auto linked = new_empty_state();
  linked->data.write()->set_hash_at(StateData::kLinkMergeAt, hash_of(7));
  set_instance_link_merge_address(*linked, hash_of(7));
  EXPECT_EQ(state_data_copy(*linked).flags(), StateData::kModified);
  EXPECT_EQ(instance_link_merge_address(*linked), hash_of(7));
  EXPECT_FALSE(instance_has_pending_state(*linked));
  EXPECT_EQ(instance_merge_kind(*linked), MergeKind::Merge);
}

TEST(MergeMetadata, CopiedZeroOrNot) {
  auto source = new_empty_state();
  auto target = new_empty_state();
  target->data.write()->set_hash_at(StateData::kMetadataAt, hash_of(9));
  copy_merged_metadata(*source, *target);
  EXPECT_EQ(state_metadata_address(*target), es::Hash{});
  EXPECT_TRUE(state_is_modified(*target));
  source->data.write()->set_hash_at(StateData::kMetadataAt, hash_of(4));
  copy_merged_metadata(*source, *target);
  EXPECT_EQ(state_metadata_address(*target), hash_of(4));
}

NodeChange change(ChangeAction action, std::string_view path,
                  std::shared_ptr<const Repository> repository = nullptr,
                  std::optional<std::string_view> from = std::nullopt) {
  NodeChange c;
  c.action = action;
  c.path = SharedPath::from_str(path);
  c.to.repository = std::move(repository);
  c.to.node = 1;
  if (from) c.from_path = SharedPath::from_str(*from);
  return c;
}

// Conflicts sort by the target side's path, and pairs of one path keep their order (a divergent
// move pairs two incoming paths with one local path).
TEST(ChangeLists, ConflictsSortStablyByTheTargetSide) {
  std::vector<ConflictEntry> conflicts;
  for (const auto& [ours, theirs] : std::vector<std::pair<const char*, const char*>>{
           {"m", "z1"}, {"b", "y"}, {"m", "a1"}, {"m", "q1"}, {"a", "zz"}}) {
    conflicts.push_back({change(ChangeAction::Keep, ours), change(ChangeAction::Keep, theirs)});
  }
  sort_conflicts_by_path(conflicts);
  std::vector<std::string> order;
  for (const auto& c : conflicts)
    order.push_back(std::string(c.ours.path.display()) + ":" +
                    std::string(c.theirs.path.display()));
  EXPECT_EQ(order, (std::vector<std::string>{"a:zz", "b:y", "m:z1", "m:a1", "m:q1"}));
}

TEST(ChangeLists, GraftsRepositoriesAndRerooting) {
  std::vector<NodeChange> list = {change(ChangeAction::Add, "a"), change(ChangeAction::Graft, "g1"),
                                  change(ChangeAction::Keep, "k"),
                                  change(ChangeAction::Graft, "g2")};
  auto grafts = take_graft_changes(list);
  EXPECT_EQ(describe_changes(grafts), "5:g1 5:g2");
  EXPECT_EQ(describe_changes(list), "1:a 0:k");
  EXPECT_TRUE(take_graft_changes(list).empty());
  EXPECT_EQ(describe_changes(list), "1:a 0:k");

  auto main_repo = test::memory_repository(1);
  auto lib_repo = test::memory_repository(2);
  std::vector<NodeChange> mixed = {change(ChangeAction::Add, "m1", main_repo),
                                   change(ChangeAction::Add, "l1", lib_repo),
                                   change(ChangeAction::Add, "m2", main_repo)};
  retain_changes_of_repository(mixed, *main_repo);
  EXPECT_EQ(describe_changes(mixed), "1:m1 1:m2");

  std::vector<ConflictEntry> conflicts = {
      {change(ChangeAction::Keep, "y/z", main_repo), change(ChangeAction::Keep, "y/z", main_repo)},
      {change(ChangeAction::Keep, "x", main_repo),
       change(ChangeAction::Move, "x", main_repo, "Old")},
      {change(ChangeAction::Keep, "q", lib_repo), change(ChangeAction::Keep, "q", main_repo)}};
  retain_conflicts_of_repository(conflicts, *main_repo);
  ASSERT_EQ(conflicts.size(), 2u);
  auto moved = reroot_conflicts(conflicts, SharedPath::from_str("Lib"));
  sort_conflicts_by_path(moved);
  EXPECT_EQ(describe_changes({moved[0].theirs, moved[1].theirs}), "3:Lib/x<Lib/Old 0:Lib/y/z");
  EXPECT_EQ(moved[0].theirs.from_path->lower(), "lib/old");
  EXPECT_EQ(conflicts[0].path().display(), "y/z");  // the source is left as it was
  auto same = reroot_conflicts(conflicts, SharedPath());
  EXPECT_EQ(same[0].path().display(), "y/z");
}

TEST(ChangeLists, LinksByDepthAndFileRecords) {
  auto root = test::memory_repository(1);
  auto id = [](std::uint8_t b) {
    RepositoryId r;
    r.fill(b);
    return r;
  };
  // 4 is held by 3, which is held by 2, which the root holds; 5 is held by the root.
  std::vector<LinkEntry> all = {
      {id(4), id(3), SharedPath::from_str("d")},     {id(3), id(2), SharedPath::from_str("c")},
      {id(2), id(1), SharedPath::from_str("b")},     {id(5), id(1), SharedPath::from_str("e")},
      {id(7), id(6), SharedPath::from_str("loop1")}, {id(6), id(7), SharedPath::from_str("loop2")}};
  auto links = all;
  sort_links_by_depth(links, all, *root);
  std::string order;
  for (const auto& l : links) order += std::string(l.path.display()) + " ";
  EXPECT_EQ(order, "b e c d loop1 loop2 ");

  NodeChange graft = change(ChangeAction::Graft, "g");
  EXPECT_EQ(diff_file_record(graft, 1, 2).action, 0u);
  NodeChange moved = change(ChangeAction::Move, "new/f", nullptr, "old/f");
  moved.from.address.hash.bytes[0] = 0xAA;
  auto record = diff_file_record(moved, 7, 8);
  EXPECT_EQ(record.action, 3u);
  EXPECT_EQ(std::string(record.path.get()), "new/f");
  EXPECT_EQ(record.path_length, 5u);
  EXPECT_EQ(std::string(record.from_path.get()), "old/f");
  EXPECT_EQ(record.flags, (std::array<std::uint8_t, 2>{7, 8}));
  EXPECT_EQ(record.from.hash.bytes[0], 0xAA);
  EXPECT_EQ(diff_file_record(change(ChangeAction::Add, "a"), 0, 0).from_path, nullptr);

  auto state = new_empty_state(hash_of(5));
  {
    auto d = state->data.write();
    d->set_revision_number(42);
    d->set_hash_at(StateData::kParentAt, hash_of(6));
    d->set_other_parent(hash_of(7));
  }
  auto info = revision_info_record(id(9), *state);
  EXPECT_EQ(info.repository, id(9));
  EXPECT_EQ(info.state_address, hash_of(5));
  EXPECT_EQ(info.revision_number, 42u);
  EXPECT_EQ(info.revision_signature, hash_of(6));
  EXPECT_EQ(info.staged_state, hash_of(7));
}

TEST(WriteTracker, ReportsFragmentWritesToTheCall) {
  std::vector<std::string> events;
  auto context = std::make_shared<ExecutionContext>();
  context->emit = [&](std::string_view name, std::string_view payload) {
    events.push_back(std::string(name) + " " + std::string(payload));
  };
  with_execution_context(context, [&] {
    auto reporting = write_tracker_new(true);
    ASSERT_TRUE(reporting->observer());
    reporting->observer()->fragment_stored(storage::Fragment{0, 5, 5}, true);
    EXPECT_FALSE(write_tracker_new(false)->observer());
  });
  EXPECT_EQ(
      events,
      std::vector<std::string>{
          R"(fragmentWrite {"deduplicated":1,"fragment":{"flags":0,"size_content":5,"size_payload":5}})"});
}

TEST(InterfaceTexts, OwnedTextsAndPathsInAndBack) {
  using namespace std::string_literals;
  for (std::string text : {""s, "a"s, "f\xC3\xA9/\xE2\x82\xAC.txt"s, "in\0side"s}) {
    SCOPED_TRACE(text);
    std::string copy = text;
    base::VornText c = string_into_c_string(std::move(text));
    ASSERT_NE(c.data, nullptr);  // an empty text still has its NUL
    EXPECT_EQ(c.view(), copy);
    EXPECT_EQ(c.data[c.len], '\0');
    auto back = display_to_string(std::move(c));
    EXPECT_EQ(c.data, nullptr);
    EXPECT_EQ(back, copy.empty() ? std::nullopt : std::optional<std::string>(copy));
  }
  // Undecodable bytes come back as U+FFFD.
  EXPECT_EQ(display_to_string(base::vorn_text_from("a\xFF"
                                                   "b")),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(display_to_string(base::VornText{}), std::nullopt);
  // A path gives its display text, not its lower-case twin.
  base::VornText path =
      shared_path_into_c_string(SharedPath::from_str("Art/Tex").join("Stone.PNG"));
  EXPECT_STREQ(path.data, "Art/Tex/Stone.PNG");
  EXPECT_EQ(path.len, 17u);
  base::vorn_text_release(path);
}

// A step error that passed `steps` context messages.
template <class Set>
Set passed_through(Set e, int steps) {
  for (int i = 1; i <= steps; ++i) {
    auto r = es::with_context<Set>(std::expected<void, Set>(std::unexpect, std::move(e)),
                                   "step " + std::to_string(i));
    e = std::move(r.error());
  }
  return e;
}

TEST(TextKindFromError, KeepsTheStepsTraceAndAddsTheCallersContext) {
  struct Case {
    int steps;  // context messages the step error passed
    std::size_t locations;
    bool overflow;
  } cases[] = {{0, 2, false}, {3, 5, false}, {14, 16, false}, {15, 16, true}, {20, 16, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.steps);
    // A small set's value, an Internal of the full set and the force-recreate variant.
    auto small = text_kind_from_error_small<es::BranchError, es::kinds::BranchNotFound>(
        passed_through(es::PathError::make(es::kinds::InvalidPath{"x"}), c.steps), "main",
        "resolving main");
    auto main = text_kind_from_error_main<es::FileResetError, es::kinds::FileNotFound>(
        passed_through(es::RepositoryError::from_message("lost"), c.steps), "a/b", "resetting");
    auto branch = text_kind_from_error_branch(
        passed_through(es::BranchCreateError::make(es::kinds::NodeNotFound{}), c.steps), "dev");
    const es::TracedError* values[] = {&small, &main, &branch};
    for (const es::TracedError* v : values) {
      EXPECT_EQ(v->trace().locations().size(), c.locations);
      EXPECT_EQ(v->trace().overflow(), c.overflow);
      EXPECT_EQ(v->source(), nullptr);
      if (c.steps > 0 && c.steps < 15) {
        EXPECT_EQ(v->trace().locations()[c.locations - 2].context.view(),
                  "step " + std::to_string(c.steps));
      }
    }
    EXPECT_EQ(small.kind(), es::Kind::BranchNotFound);
    EXPECT_EQ(small.to_string(), "branch not found: main");
    EXPECT_EQ(small.trace().locations().back().context.view(), "resolving main");
    EXPECT_STREQ(small.trace().locations().back().file,
                 "vorn/vorn-revision/tests/revision_helpers_test.cpp");
    EXPECT_EQ(main.to_string(), "file not found: a/b");
    EXPECT_EQ(main.code(), 3);
    EXPECT_EQ(branch.kind(), es::Kind::BranchAlreadyExists);
    EXPECT_EQ(branch.to_string(), "Branch dev already exists, use switch instead");
    EXPECT_EQ(branch.trace().locations().back().context.view(),
              "failed to resolve branch for force-recreate");
    EXPECT_STRNE(branch.trace().locations().back().file,
                 "vorn/vorn-revision/tests/revision_helpers_test.cpp");
  }
}

TEST(ErrorSourceAndTrace, OnlyAnInternalHasASource) {
  auto internal = es::RepositoryError::with_context(es::StringError("disk gone"), "reading");
  ASSERT_NE(es::error_source(internal), nullptr);
  EXPECT_EQ(es::error_source(internal)->to_string(), "disk gone");
  EXPECT_EQ(es::error_source(internal), internal.source().get());
  // A whole set value as a source continues the chain with its own source.
  auto wrapped = es::StateError::with_context(std::move(internal), "outer");
  const es::ErrorSource* first = es::error_source(wrapped);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(first->source(), nullptr);
  EXPECT_EQ(first->source()->to_string(), "disk gone");
  auto kind = es::BranchError::make(es::kinds::BranchNotFound{"main"});
  EXPECT_EQ(es::error_source(kind), nullptr);
  EXPECT_EQ(error_trace_of(kind).locations().size(), 1u);
  auto moved = es::convert<es::StateError>(std::move(kind));
  EXPECT_EQ(error_trace_of(moved).locations().size(), 1u);
}

}  // namespace
}  // namespace vorn::revision
