#include "vorn/merge_resolve.hpp"

#include <gtest/gtest.h>

#include "testing/temp_dir.hpp"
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

// A staged state with nothing in it but the pending-operation flag.
void stage_pending(const TempDir& tree, std::uint32_t flag) {
  auto repository = rev::open_repository_instance(rev::repository_acquire_write_token(tree.path()),
                                                  tree.path(), rev::OpenAccess::Write);
  ASSERT_TRUE(repository);
  auto state = rev::new_empty_state();
  {
    auto d = state->data.write();
    d->set_flags(d->flags() | flag);
  }
  rev::state_mark_modified(*state);
  auto written = rev::write_revision_state(*state, **repository);
  ASSERT_TRUE(written) << written.error().to_string();
  ASSERT_TRUE(rev::store_staged_anchor(**repository, *written));
  ASSERT_TRUE(rev::flush_stores(**repository));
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
  };
  TempDir tree;
  rev::CreateRepositoryInputs in;
  in.worktree = tree.path();
  in.repository_id.fill(0x42);
  in.branch_id[0] = 0x07;
  // The branch update of the create needs a server; nothing here reads it back.
  rev::BranchServices services;
  services.update_branch = [](auto&&...) -> rev::RepositoryResult<void> { return {}; };
  rev::set_branch_services(services);
  ASSERT_TRUE(rev::create_repository(in, rev::repository_acquire_write_token(tree.path())));
  rev::set_branch_services(rev::record_branch_services());

  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto none = call_in(tree, row.entry, {"a.txt"});
    ASSERT_TRUE(none.message);
    EXPECT_NE(none.message->find("No merge is in progress"), std::string::npos) << *none.message;
  }
  for (std::uint32_t pending :
       {rev::StateData::kOtherParentSet, rev::StateData::kRevert, rev::StateData::kCherryPick}) {
    stage_pending(tree, pending);
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(row.name) + " with pending " + std::to_string(pending));
      // No path: nothing to resolve, so the call only checks the kind.
      auto status = call_in(tree, row.entry, {});
      if (row.own == pending) {
        EXPECT_FALSE(status.message) << *status.message;
      } else {
        ASSERT_TRUE(status.message);
        EXPECT_NE(status.message->find("Invalid merge type"), std::string::npos) << *status.message;
      }
    }
  }
}

}  // namespace
}  // namespace vorn
