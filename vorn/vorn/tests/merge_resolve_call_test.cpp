/*
 * Checks how the entries that resolve, unresolve or abort a pending merge, cherry-pick or revert
 * answer: which pending kind each accepts, and what code, text, trace and log lines a call gives.
 * The tests create a repository in a temporary folder, put a pending operation into it with
 * stage_pending() and run an entry on it in a context of its own. The steps are linked by the
 * state on disk, so the repository comes before the staging, and the staging before the call that
 * reads it.
 */
#include "vorn/merge_resolve.hpp"

#include <gtest/gtest.h>

#include "state_builder/state_builder.hpp"
#include "testing/temp_dir.hpp"
#include "testing/vorn_log_capture.hpp"
#include "vorn-base/log.hpp"
#include "vorn-revision/anchors.hpp"
#include "vorn-revision/branch/branch_records.hpp"
#include "vorn-revision/execution_context.hpp"
#include "vorn-revision/repository_create.hpp"
#include "vorn-revision/repository_open.hpp"
#include "vorn-revision/state/state_data.hpp"
#include "vorn-revision/state/state_write.hpp"
#include "vorn-revision/write_token.hpp"

// The six resolve entries: each goes on only for its own kind of pending operation.
namespace vorn {
namespace {

namespace rev = vorn::revision;
using testing_support::TempDir;

using Entry = CallStatus (*)(VornMergeResolveArgs, const CallRunOptions&);

CallStatus call_in(const TempDir& tree, Entry entry, std::vector<std::string> paths) {
  auto ctx = std::make_shared<rev::ExecutionContext>();
  ctx->globals.repository_path = tree.path().string();
  return rev::with_execution_context(ctx, [&] { return entry({std::move(paths)}, {}); });
}

// The flag may join several bits, as in kRevert | kConflicts. Staging again on the same tree puts
// the new kind in place of the old one, which the loop over the kinds relies on.
void stage_pending(const TempDir& tree, std::uint32_t flag) {
  auto staged = rev::test::stage_pending_operation(tree.path(), flag);
  ASSERT_TRUE(staged) << staged.error();
}

void make_repository(const TempDir& tree) {
  rev::CreateRepositoryInputs in;
  in.worktree = tree.path();
  in.repository_id.fill(0x42);
  in.branch_id[0] = 0x07;
  // The branch update of the create needs a server; nothing here reads it back.
  rev::BranchServices services;
  // The services are set for the process and not for one repository, so this one is in place just
  // for the create and the recorded services follow it. It takes any arguments and reports
  // success.
  services.update_branch = [](auto&&...) -> rev::RepositoryResult<void> { return {}; };
  rev::set_branch_services(services);
  ASSERT_TRUE(rev::create_repository(in, rev::repository_acquire_write_token(tree.path())));
  rev::set_branch_services(rev::record_branch_services());
}

TEST(MergeResolveCall, EachEntryTakesOnlyItsOwnKind) {
  struct Row {
    const char* name;
    Entry entry;
    std::uint32_t own;
  };
  const Row rows[] = {
      {"merge mine", branch::merge_resolve_mine, rev::StateData::kOtherParentSet},
      {"merge theirs", branch::merge_resolve_theirs, rev::StateData::kOtherParentSet},
      {"revert mine", revision::revert_resolve_mine, rev::StateData::kRevert},
      {"revert theirs", revision::revert_resolve_theirs, rev::StateData::kRevert},
      {"cherry-pick mine", revision::cherry_pick_resolve_mine, rev::StateData::kCherryPick},
      {"cherry-pick theirs", revision::cherry_pick_resolve_theirs, rev::StateData::kCherryPick},
      {"merge resolve", branch::merge_resolve, rev::StateData::kOtherParentSet},
      {"merge unresolve", branch::merge_unresolve, rev::StateData::kOtherParentSet},
      {"revert resolve", revision::revert_resolve, rev::StateData::kRevert},
      {"revert unresolve", revision::revert_unresolve, rev::StateData::kRevert},
      {"cherry-pick resolve", revision::cherry_pick_resolve, rev::StateData::kCherryPick},
      {"cherry-pick unresolve", revision::cherry_pick_unresolve, rev::StateData::kCherryPick},
  };
  TempDir tree;
  make_repository(tree);

  // Has to run before any staging: the expected text comes only while the tree has nothing
  // pending.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto none = call_in(tree, row.entry, {"a.txt"});
    ASSERT_TRUE(none.message);
    EXPECT_NE(none.message->find("No merge is in progress"), std::string::npos) << *none.message;
  }
  // Each kind is accepted by the four entries that own it and refused by the other eight, so the
  // three rounds make 12 accepted and 24 refused calls.
  for (std::uint32_t pending :
       {rev::StateData::kOtherParentSet, rev::StateData::kRevert, rev::StateData::kCherryPick}) {
    // Conflicts recorded: the resolve and unresolve of the working tree's content go on too.
    stage_pending(tree, pending | rev::StateData::kConflicts);
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(row.name) + " with pending " + std::to_string(pending));
      // No path: nothing to resolve, so the call only checks the kind.
      auto status = call_in(tree, row.entry, {});
      // The variable holds the kind alone; kConflicts was added only in the argument to
      // stage_pending(). With that bit in it, no row would match.
      if (row.own == pending) {
        EXPECT_FALSE(status.message) << *status.message;
      } else {
        ASSERT_TRUE(status.message);
        EXPECT_NE(status.message->find("Invalid merge type"), std::string::npos) << *status.message;
      }
    }
  }
}

TEST(MergeResolveCall, StatusesCarryCodesTextsAndTraces) {
  TempDir tree;
  make_repository(tree);
  auto abort_in = [&] {
    auto ctx = std::make_shared<rev::ExecutionContext>();
    ctx->globals.repository_path = tree.path().string();
    return rev::with_execution_context(ctx, [&] { return revision::revert_abort({}); });
  };
  {
    testing_support::LogCapture logs;
    // A message-only error is Internal.
    const CallStatus none = abort_in();
    EXPECT_EQ(none.code, 4294967295u);
    EXPECT_EQ(none.message, "No merge is in progress");
    EXPECT_FALSE(none.trace.empty());
    EXPECT_EQ(logs.count("Command arguments: VornRevisionRevertAbortArgs"), 1u);
    EXPECT_EQ(logs.count_prefix("Finished command: vorn::revision::revert_abort ("), 1u);
  }
  // The resolve to one side names the check that refused it.
  const CallStatus mine = call_in(tree, branch::merge_resolve_mine, {"a.txt"});
  EXPECT_EQ(mine.code, 4294967295u);
  bool named = false;
  // A location may have no message; an empty optional compares unequal to the text, so such
  // locations are passed over. One match anywhere in the trace is enough.
  for (const CallLocation& at : mine.trace)
    named = named || at.message == "Failed to deserialize revision state";
  EXPECT_TRUE(named);
  {
    testing_support::LogCapture logs;
    const CallStatus resolve = call_in(tree, branch::merge_resolve, {"a.txt"});
    EXPECT_EQ(logs.count("Command arguments: VornBranchMergeResolveArgs { paths: [a.txt] }"), 1u);
    EXPECT_EQ(resolve.message, "No merge is in progress");
  }
  {
    testing_support::LogCapture logs;
    // The three lines counted here are written below warning level, so at this setting none of
    // them may appear.
    base::set_max_log_level(base::kLogWarn);
    (void)call_in(tree, branch::merge_unresolve, {});
    EXPECT_EQ(logs.count_prefix("Executing command: "), 0u);
    EXPECT_EQ(logs.count_prefix("Command arguments: "), 0u);
    EXPECT_EQ(logs.count_prefix("Finished command: "), 0u);
  }
  // A folder that holds no repository: the open's error, and no body ran.
  {
    TempDir elsewhere;
    testing_support::LogCapture logs;
    // The level goes back to info first, because the block above lowered the output to warnings
    // and the Finished line is counted here. That line is expected although the open failed.
    base::set_max_log_level(base::kLogInfo);
    const CallStatus open_failed = call_in(elsewhere, branch::merge_resolve, {});
    EXPECT_NE(open_failed.code, 0u);
    EXPECT_TRUE(open_failed.message);
    EXPECT_EQ(logs.count_prefix("Finished command: vorn::branch::merge_resolve ("), 1u);
  }
  // A revert pending over the empty state: the abort runs, and the next process finds
  // nothing staged.
  stage_pending(tree, rev::StateData::kRevert);
  // This part stands last because the checks above need a tree with nothing pending. The open
  // after it is a new one, so the anchor is not read through the aborting call's repository.
  EXPECT_EQ(abort_in().code, 0u);
  auto again = rev::open_repository_instance(std::nullopt, tree.path(), rev::OpenAccess::Read);
  ASSERT_TRUE(again);
  EXPECT_EQ(rev::load_staged_anchor(**again).value_or(std::nullopt), std::nullopt);
}

// The staged anchor of the tree, read by a fresh open.
std::optional<vorn::error_set::Hash> staged_anchor(const TempDir& tree) {
  auto ctx = std::make_shared<rev::ExecutionContext>();
  ctx->globals.repository_path = tree.path().string();
  return rev::with_execution_context(ctx, [&]() -> std::optional<vorn::error_set::Hash> {
    auto repository =
        rev::open_repository_instance(std::nullopt, tree.path(), rev::OpenAccess::Read);
    if (!repository) return std::nullopt;
    auto anchor = rev::load_staged_anchor(**repository);
    // An absent anchor, a failed load and a failed open all come out as nullopt, so a caller that
    // needs an anchor must check for one.
    return anchor ? *anchor : std::nullopt;
  });
}

TEST(MergeResolveCall, CherryPickMineDuringARevertIsRefusedUnderBothContexts) {
  TempDir tree;
  make_repository(tree);
  stage_pending(tree, rev::StateData::kRevert | rev::StateData::kConflicts);
  const auto before = staged_anchor(tree);
  // Without this check two empty results would compare equal at the end, and the last expectation
  // would prove nothing.
  ASSERT_TRUE(before.has_value());
  for (Entry entry : {revision::cherry_pick_resolve_mine, revision::cherry_pick_resolve_theirs}) {
    const CallStatus status = call_in(tree, entry, {"a.txt"});
    ASSERT_TRUE(status.message);
    EXPECT_NE(status.message->find("Invalid merge type"), std::string::npos) << *status.message;
    std::vector<std::string> contexts;
    for (const CallLocation& at : status.trace)
      if (at.message) contexts.push_back(*at.message);
    const bool mine = entry == revision::cherry_pick_resolve_mine;
    // The texts keep the order of the trace: the check that refused comes first, then the step
    // that ran it. The whole list is compared, so a missing, extra or swapped text fails.
    EXPECT_EQ(contexts, (std::vector<std::string>{"Failed to deserialize revision state",
                                                  mine ? "resolving cherry-pick with mine"
                                                       : "resolving cherry-pick with theirs"}));
  }
  // Equal hashes show that neither of the two refused calls stored another staged state.
  EXPECT_EQ(staged_anchor(tree), before) << "the revert stays as it was";
}

}  // namespace
}  // namespace vorn
