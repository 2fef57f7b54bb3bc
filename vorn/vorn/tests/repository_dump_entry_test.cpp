/*
 * Creates a repository in a temporary directory, dumps it, and compares the number of background
 * store flushes started before and after the dump. Branch updates go to a stub that succeeds, and
 * each call runs in an execution context of its own.
 */
#include <gtest/gtest.h>

#include "testing/temp_dir.hpp"
#include "vorn-revision/branch/branch_records.hpp"
#include "vorn-revision/execution_context.hpp"
#include "vorn-revision/repository.hpp"
#include "vorn-revision/repository/store_flush.hpp"
#include "vorn/repository_create.hpp"
#include "vorn/repository_dump.hpp"

namespace vorn {
namespace {

namespace rev = vorn::revision;

// The dump, like every call that opened its repository, ends with the closing store flush.
TEST(RepositoryDumpEntry, EndsWithTheClosingStoreFlush) {
  testing_support::TempDir work;
  rev::BranchServices services;
  services.update_branch = [](const rev::Repository&,
                              const rev::BranchUpdate&) -> rev::RepositoryResult<void> {
    return {};
  };
  rev::set_branch_services(services);
  auto in_call = [&](bool local, auto&& body) {
    auto ctx = std::make_shared<rev::ExecutionContext>();
    ctx->globals.repository_path = work.path().string();
    ctx->globals.working_directory = work.path().string();
    ctx->globals.local = local ? 1 : 0;
    return rev::with_execution_context(ctx, body);
  };
  VornRepositoryCreateArgs create;
  create.repository_url = "project";
  CallStatus created = in_call(true, [&] { return repository_create(create); });
  ASSERT_EQ(created.code, 0u) << created.message.value_or("");

  // Read after the create has returned, so that a flush started by the create is already in the
  // count and the difference belongs to the dump.
  const std::uint64_t before = rev::background_store_flushes_started();
  CallStatus dumped = in_call(false, [&] { return repository_dump(VornRepositoryDumpArgs{}); });
  EXPECT_EQ(dumped.code, 0u) << dumped.message.value_or("");
  EXPECT_EQ(rev::background_store_flushes_started(), before + 1);
  // The counter tells of flushes started, not finished; waiting here lets them end while the
  // temporary directory still exists.
  rev::wait_background_store_flushes();
  // The services the library installs, for the tests that follow.
  rev::set_branch_services(rev::record_branch_services());
}

}  // namespace
}  // namespace vorn
