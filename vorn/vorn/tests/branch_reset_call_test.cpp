#include "vorn/branch_reset.hpp"

#include <gtest/gtest.h>

#include "facilities/text/hex.hpp"
#include "testing/temp_dir.hpp"
#include "vorn-revision/branch/branch_records.hpp"
#include "vorn-revision/execution_context.hpp"
#include "vorn-revision/repository_create.hpp"
#include "vorn-revision/repository_open.hpp"
#include "vorn-revision/write_token.hpp"

// The reset entry's frame: the open, the status and the release.
namespace vorn {
namespace {

namespace rev = vorn::revision;
using testing_support::TempDir;

CallStatus reset_in(const TempDir& tree, VornBranchResetArgs args) {
  auto ctx = std::make_shared<rev::ExecutionContext>();
  ctx->globals.repository_path = tree.path().string();
  return rev::with_execution_context(ctx, [&] { return branch_reset(std::move(args)); });
}

TEST(BranchResetCall, FailuresBecomeTheCallStatus) {
  TempDir empty;
  auto none = reset_in(empty, {"f1", "feature"});
  EXPECT_EQ(none.code, 4294967295u);
  ASSERT_TRUE(none.message);
  EXPECT_TRUE(none.message->starts_with("Failed to get exclusive access to repository"))
      << *none.message;

  // A repository whose branch records cannot be reached: the lookup's failure is the
  // branch text, and the repository is released (a second open for writing succeeds).
  TempDir tree;
  rev::BranchServices services;
  services.update_branch = [](auto&&...) -> rev::RepositoryResult<void> { return {}; };
  rev::set_branch_services(services);
  rev::CreateRepositoryInputs in;
  in.worktree = tree.path();
  in.repository_id.fill(0x42);
  in.branch_id[0] = 0x07;
  ASSERT_TRUE(rev::create_repository(in, rev::repository_acquire_write_token(tree.path())));
  rev::set_branch_services(rev::record_branch_services());
  auto lost = reset_in(tree, {"f1", ""});
  EXPECT_EQ(lost.code, 34u);
  ASSERT_TRUE(lost.message);
  EXPECT_EQ(*lost.message, "branch not found: " + facilities::text::hex_encode(in.branch_id));
  EXPECT_TRUE(rev::open_repository_instance(rev::repository_acquire_write_token(tree.path()),
                                            tree.path(), rev::OpenAccess::Write));
}

}  // namespace
}  // namespace vorn
