/*
 * Archives branches of a repository laid down by hand in a temporary folder and checks what the
 * caller gets back. The test writes two branches, main as the current one and feature as its
 * child, and closes the repository. Each archive call then gets a context and an event list of its
 * own. The steps build on one another: the last call relies on feature being gone.
 */
#include "vorn/branch_archive.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "facilities/text/hex.hpp"
#include "testing/temp_dir.hpp"
#include "vorn-revision/branch/branch_metadata.hpp"
#include "vorn-revision/branch/branch_records.hpp"
#include "vorn-revision/execution_context.hpp"
#include "vorn-revision/repository/store_flush.hpp"
#include "vorn-revision/repository_open.hpp"
#include "vorn-revision/write_token.hpp"

// The archive entry on a real repository: the open, the events, the status and the release.
namespace vorn {
namespace {

namespace rev = vorn::revision;
using facilities::text::hex_encode;
using testing_support::TempDir;

struct Events {
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> list;
};

// The emit callback holds `events` by reference, so the caller's object must outlive the call.
// Leaving out "complete" lets the tests compare the list's size with just the events the archive
// itself sent.
CallStatus archive_in(const TempDir& tree, VornBranchArchiveArgs args, Events& events) {
  auto ctx = std::make_shared<rev::ExecutionContext>();
  ctx->globals.repository_path = tree.path().string();
  ctx->emit = [&events](std::string_view name, std::string_view payload) {
    if (name == "complete") return;  // the frame's, checked by the frame's tests
    std::lock_guard lock(events.mu);
    events.list.emplace_back(std::string(name), std::string(payload));
  };
  return rev::with_execution_context(ctx, [&] { return branch_archive(std::move(args)); });
}

TEST(BranchArchiveCall, ArgumentsAsLogged) {
  EXPECT_EQ(debug_arguments(VornBranchArchiveArgs{"feat", "art", 0, "", 1}),
            "VornBranchArchiveArgs { branch: feat, layer: art, include_layers: 0, "
            "link: , include_links: 1 }");
}

TEST(BranchArchiveCall, TheCurrentBranchStaysAndAnotherGoes) {
  TempDir tree;
  // The create's branch step is answered as done; the branches are laid down below.
  rev::BranchServices services = rev::record_branch_services();
  services.update_branch = [](auto&&...) -> rev::RepositoryResult<void> { return {}; };
  rev::set_branch_services(services);
  rev::CreateRepositoryInputs in;
  in.worktree = tree.path();
  in.repository_id.fill(0x42);
  in.branch_id.fill(0x07);
  {
    auto made = rev::create_repository(in, rev::repository_acquire_write_token(tree.path()));
    ASSERT_TRUE(made) << made.error().to_string();
    rev::MetadataBytes main_record;
    ASSERT_TRUE(
        rev::populate_branch_metadata(main_record, in.branch_id, "main", "main", "ann", 1, {}));
    ASSERT_TRUE(rev::serialize_branch_metadata(**made, in.branch_id, main_record));
    ASSERT_TRUE(rev::store_name_to_id(**made, "main", in.branch_id));
    // A second branch made from the first.
    rev::RepositoryId feature;
    feature.fill(0x08);
    rev::MetadataBytes m;
    const std::vector<rev::BranchParent> stack{{in.branch_id, {}}};
    ASSERT_TRUE(rev::populate_branch_metadata(m, feature, "feature", "feature", "ann", 1, stack));
    ASSERT_TRUE(rev::serialize_branch_metadata(**made, feature, m));
    ASSERT_TRUE(rev::store_name_to_id(**made, "feature", feature));
    // The block ends right after this and drops the handle, so both branches have to be in the
    // stores before the archive call opens the folder again.
    ASSERT_TRUE(rev::flush_stores(**made));
  }

  Events current;
  auto refused = archive_in(tree, {"main", "", 0, "", 0}, current);
  EXPECT_EQ(refused.code, 34u);
  ASSERT_TRUE(refused.message);
  // The status names the branch by its id, here `07` sixteen times, and leaves the reason to the
  // error event.
  EXPECT_EQ(*refused.message, "branch not found: " + hex_encode(in.branch_id));
  ASSERT_EQ(current.list.size(), 1u);
  EXPECT_EQ(current.list[0].first, "error");
  EXPECT_NE(current.list[0].second.find("Cannot delete the current branch: "), std::string::npos);

  Events archived;
  auto done = archive_in(tree, {"feature", "", 0, "", 0}, archived);
  EXPECT_EQ(done.code, 0u) << done.message.value_or("");
  ASSERT_EQ(archived.list.size(), 1u);
  EXPECT_EQ(archived.list[0].first, "branchArchive");

  // The repository was released, and the name no longer leads anywhere.
  rev::wait_background_store_flushes();
  auto reopened = rev::open_repository_instance(rev::repository_acquire_write_token(tree.path()),
                                                tree.path(), rev::OpenAccess::Write);
  ASSERT_TRUE(reopened) << reopened.error().to_string();
  EXPECT_FALSE(rev::resolve_branch_name(**reopened, "feature"));
  EXPECT_TRUE(rev::resolve_branch_name(**reopened, "main"));
  // Drops the handle here and not at the end of the test, because the next call opens the same
  // folder.
  reopened->reset();

  Events none;
  // The name no longer resolves, so the call ends with the same code 34 as the refusal above, but
  // without an event.
  auto unknown = archive_in(tree, {"feature", "", 1, "", 1}, none);
  EXPECT_EQ(unknown.code, 34u);
  EXPECT_TRUE(none.list.empty());
  // The services are set outside any call's context, so the replaced update_branch would otherwise
  // still be in place for later tests.
  rev::set_branch_services(rev::record_branch_services());
}

}  // namespace
}  // namespace vorn
