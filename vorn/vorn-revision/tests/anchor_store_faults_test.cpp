#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>

#include "access_support.hpp"
#include "log_records.hpp"
#include "merge_support.hpp"
#include "own_global_path.hpp"
#include "state_builder/state_builder.hpp"
#include "testing/temp_dir.hpp"
#include "vorn-error-set/address_text.hpp"
#include "vorn-io/io_seam.hpp"
#include "vorn-revision/anchors.hpp"
#include "vorn-revision/commit/commit_core_steps.hpp"
#include "vorn-revision/commit/commit_pipeline.hpp"
#include "vorn-revision/execution_context.hpp"
#include "vorn-revision/file/unstage_files.hpp"
#include "vorn-revision/instance.hpp"
#include "vorn-revision/repository_metadata.hpp"
#include "vorn-revision/revision/revision_compare.hpp"
#include "vorn-revision/stage/merge_resolve.hpp"
#include "vorn-storage/mutable_store.hpp"

// The anchors when the mutable store cannot be read or written: store reads and writes fail
// through the file layer's fault seam on a store opened anew (nothing of it cached).
namespace vorn::revision {
namespace {

namespace fs = std::filesystem;
namespace es = error_set;
using testing_support::TempDir;

constexpr const char* kCurrent = "anchor-current";
constexpr const char* kBranch = "anchor-current-branch";
constexpr const char* kStaged = "anchor-staged";

std::string anchor_file(std::uint8_t first, std::uint8_t branch) {
  std::string file(48, '\0');
  file[0] = static_cast<char>(first);
  file[32] = static_cast<char>(branch);
  return file;
}

// The folder part of the bucket files that hold the entry `name` of `id`.
std::string group_dir(std::string_view name, const InstanceId& id) {
  char hex[8];
  std::snprintf(hex, sizeof hex, "%02x", metadata_address_for_id(name, id).bytes[0]);
  return "/index/" + std::string(hex) + "/";
}

// Fails every opening of the bucket files of the named entries' groups for reading.
void fail_reads_of(io::IoSeam& seam, std::vector<std::string> groups) {
  seam.fail_when([groups](const io::IoCall& call) -> std::optional<int> {
    if (call.op != io::IoOp::OpenRead) return std::nullopt;
    const std::string path = call.path.generic_string();
    for (const auto& g : groups) {
      if (path.find(g) != std::string::npos) return EIO;
    }
    return std::nullopt;
  });
}

class AnchorStoreFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = test::make_disk_repository(tree_.path());
    ASSERT_NE(made, nullptr);
    repo_ = std::make_shared<Repository>(*made);
    // An instance whose three entries lie in three different groups of the store.
    for (std::uint8_t b = 1;; ++b) {
      repo_->instance_id.bytes.fill(b);
      const auto c = group_dir(kCurrent, repo_->instance_id);
      const auto n = group_dir(kBranch, repo_->instance_id);
      const auto s = group_dir(kStaged, repo_->instance_id);
      if (c != n && c != s && n != s) break;
    }
  }
  // The same repository with its mutable store closed and opened again.
  void reopen_store() {
    auto root = repo_->mutable_store->root();
    auto options = repo_->mutable_store->options();
    ASSERT_TRUE(root);
    repo_->mutable_store.reset();
    // root() names the store's own folder, "mutable" below the base that open() takes.
    auto opened = storage::LocalMutableStore::open(root->parent_path(), options);
    ASSERT_TRUE(opened) << opened.error().to_string();
    repo_->mutable_store = *opened;
  }
  // A branch, no current revision and a staged state, on a store opened anew.
  void anchors_with_a_staged_state() {
    es::Hash staged;
    staged.bytes.fill(0x92);
    RepositoryId branch;
    branch.fill(0x93);
    ASSERT_TRUE(store_current_branch_anchor(*repo_, branch));
    ASSERT_TRUE(store_current_anchor(*repo_, es::Hash{}));
    ASSERT_TRUE(store_staged_anchor(*repo_, staged));
    ASSERT_TRUE(flush_stores(*repo_));
    reopen_store();
  }
  bool exists(const char* name) const { return fs::exists(tree_.path() / ".vorn" / name); }

  test::OwnGlobalPath global_;
  TempDir tree_;
  std::shared_ptr<Repository> repo_;
};

TEST_F(AnchorStoreFaults, AReadErrorFailsTheLoadersAndSkipsOnlyTheStagedMigration) {
  es::Hash revision, staged;
  revision.bytes.fill(0x91);
  staged.bytes.fill(0x92);
  RepositoryId branch;
  branch.fill(0x93);
  ASSERT_TRUE(store_current_branch_anchor(*repo_, branch));
  ASSERT_TRUE(store_current_anchor(*repo_, revision));
  ASSERT_TRUE(store_staged_anchor(*repo_, staged));
  ASSERT_TRUE(flush_stores(*repo_));
  reopen_store();
  tree_.write(".vorn/current", anchor_file(0x11, 0x22));
  tree_.write(".vorn/staged", anchor_file(0x33, 0));

  {
    // An entry that cannot be read is no absent entry: neither loader falls back to the
    // older files (an older revision) or to "nothing staged".
    io::IoSeam seam;
    fail_reads_of(seam,
                  {group_dir(kCurrent, repo_->instance_id), group_dir(kBranch, repo_->instance_id),
                   group_dir(kStaged, repo_->instance_id)});
    EXPECT_FALSE(load_current_anchor(*repo_));
    EXPECT_FALSE(load_staged_anchor(*repo_));
    EXPECT_GT(seam.count(io::IoOp::OpenRead), 0u);
  }
  {
    // Only the staged entry unreadable: the current file counts as migrated (its entries
    // exist) and goes; the staged file stays for the next open and the failure is logged.
    test::LogRecords logs;
    io::IoSeam seam;
    fail_reads_of(seam, {group_dir(kStaged, repo_->instance_id)});
    auto opened = complete_write_open(*repo_);
    ASSERT_TRUE(opened) << opened.error().to_string();
    EXPECT_FALSE(exists("current"));
    EXPECT_TRUE(exists("staged"));
    EXPECT_EQ(logs.with("Failed to migrate staged anchor revision: ").size(), 1u);
    EXPECT_EQ(logs.with("Migrated file-based current anchor to mutable store").size(), 1u);
    EXPECT_TRUE(logs.with("Migrated file-based staged anchor").empty());
    auto current = load_current_anchor(*repo_);
    ASSERT_TRUE(current) << current.error().to_string();
    EXPECT_EQ(current->revision, revision);
    EXPECT_EQ(current->branch, branch);
  }
  // Readable again: the next open moves the staged file as well, keeping the newer entry.
  ASSERT_TRUE(complete_write_open(*repo_));
  EXPECT_FALSE(exists("staged"));
  auto again = load_staged_anchor(*repo_);
  ASSERT_TRUE(again && *again);
  EXPECT_EQ(**again, staged);
}

TEST_F(AnchorStoreFaults, AFailedFlushFailsTheOpenAndKeepsBothFiles) {
  tree_.write(".vorn/current", anchor_file(0x11, 0x22));
  tree_.write(".vorn/staged", anchor_file(0x33, 0));
  const fs::path store_root = *repo_->mutable_store->root();
  {
    io::IoSeam seam;
    seam.fail({io::IoOp::OpenWrite, store_root, ENOSPC});
    seam.fail({io::IoOp::Rename, store_root, ENOSPC});
    auto opened = complete_write_open(*repo_);
    ASSERT_FALSE(opened);
    EXPECT_NE(opened.error().to_string().find("Failed to flush"), std::string::npos)
        << opened.error().to_string();
    EXPECT_TRUE(exists("current"));
    EXPECT_TRUE(exists("staged"));
  }
  // The next open with a store that can be written completes the move.
  ASSERT_TRUE(complete_write_open(*repo_));
  EXPECT_FALSE(exists("current"));
  EXPECT_FALSE(exists("staged"));
  auto current = load_current_anchor(*repo_);
  ASSERT_TRUE(current);
  EXPECT_EQ(current->revision.bytes[0], 0x11);
}

TEST_F(AnchorStoreFaults, AFileThatCannotBeRemovedIsLoggedAndTheOpenGoesOn) {
  tree_.write(".vorn/current", anchor_file(0x11, 0x22));
  tree_.write(".vorn/staged", anchor_file(0x33, 0));
  test::LogRecords logs;
  io::IoSeam seam;
  seam.fail({io::IoOp::RemoveFile, tree_.path() / ".vorn/current", EACCES});
  seam.fail({io::IoOp::RemoveFile, tree_.path() / ".vorn/staged", EACCES});
  ASSERT_TRUE(complete_write_open(*repo_));
  EXPECT_EQ(logs.with("Failed to remove old current anchor file: ").size(), 1u);
  EXPECT_EQ(logs.with("Failed to remove old staged anchor file: ").size(), 1u);
  EXPECT_EQ(logs.with("Migrated file-based current anchor to mutable store").size(), 1u);
  EXPECT_EQ(logs.with("Migrated file-based staged anchor to mutable store").size(), 1u);
  auto staged = load_staged_anchor(*repo_);
  ASSERT_TRUE(staged && *staged);
  EXPECT_EQ((*staged)->bytes[0], 0x33);
}

}  // namespace
}  // namespace vorn::revision

namespace vorn::revision {
namespace {

// Unstaging and resolving a merge read the staged anchor first: one that cannot be read is
// their failure, never "nothing staged" (which would unstage nothing, or resolve against the
// current revision's state, and report success).
TEST_F(AnchorStoreFaults, AnUnreadableStagedAnchorFailsUnstageAndResolve) {
  anchors_with_a_staged_state();
  io::IoSeam seam;
  fail_reads_of(seam, {group_dir(kStaged, repo_->instance_id)});
  auto unstaged = unstage_files(repo_, {""}, UnstageOptions{});
  ASSERT_FALSE(unstaged);
  EXPECT_NE(unstaged.error().to_string().find("Failed to load staged anchor"), std::string::npos)
      << unstaged.error().to_string();
  auto resolved = resolve_merge_paths(repo_, {"a.txt"}, MergeResolveSide::Mine);
  ASSERT_FALSE(resolved);
  EXPECT_NE(resolved.error().to_string().find("Failed to load staged anchor"), std::string::npos)
      << resolved.error().to_string();
}

// The commit of one named link reads the staged anchor before it looks for the link: a read
// error is the commit's failure, not "nothing staged" (which the caller takes as nothing to do).
TEST_F(AnchorStoreFaults, AnUnreadableStagedAnchorFailsALinkCommit) {
  anchors_with_a_staged_state();
  install_commit_core_steps();
  CommitOptions options;
  options.message = "linked work";
  options.link = "lib";
  io::IoSeam seam;
  fail_reads_of(seam, {group_dir(kStaged, repo_->instance_id)});
  auto done = with_execution_context(std::make_shared<ExecutionContext>(), [&] {
    return commit_staged(options, repo_, CommitMetadataLists{}, commit_steps());
  });
  ASSERT_FALSE(done);
  EXPECT_NE(done.error().kind(), es::Kind::NothingStaged);
  EXPECT_NE(done.error().debug_string().find("Failed to deserialize staged anchor"),
            std::string::npos)
      << done.error().debug_string();
}

// A diff against the current revision reads the current anchor: one that cannot be read fails
// the diff, where an empty state in its place would list every file as removed.
TEST_F(AnchorStoreFaults, AnUnreadableCurrentAnchorFailsADiffAgainstTheCurrentRevision) {
  auto first = test::write_state(*repo_, {test::StateRow::file("a.txt", "a\n")});
  ASSERT_TRUE(first) << first.error().to_string();
  auto second = test::write_state(
      *repo_, {test::StateRow::file("a.txt", "a2\n"), test::StateRow::file("b.txt", "b\n")});
  ASSERT_TRUE(second) << second.error().to_string();
  RepositoryId branch;
  branch.fill(0x93);
  ASSERT_TRUE(store_current_branch_anchor(*repo_, branch));
  ASSERT_TRUE(store_current_anchor(*repo_, second->address));
  ASSERT_TRUE(flush_stores(*repo_));
  reopen_store();

  test::CallEvents calls;
  auto diff = [&] {
    calls.clear();
    return with_execution_context(calls.context(), [&] {
      return compare_revisions(repo_,
                               RevisionCompareArgs{es::hash_to_text(first->address), "", {}});
    });
  };
  {
    io::IoSeam seam;
    fail_reads_of(seam, {group_dir(kCurrent, repo_->instance_id)});
    auto failed = diff();
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().debug_string().find("invalid revision"), std::string::npos)
        << failed.error().debug_string();
    EXPECT_TRUE(calls.names().empty());
    EXPECT_GT(seam.count(io::IoOp::OpenRead), 0u);
  }
  // Readable again: the same diff lists the two changes.
  auto listed = diff();
  ASSERT_TRUE(listed) << listed.error().to_string();
  std::map<std::string, std::string> changes;
  for (const auto& d : calls.of("revisionDiffFile")) changes[d["path"]] = d["action"];
  EXPECT_EQ(changes.size(), 2u);
  EXPECT_TRUE(changes.contains("a.txt"));
  EXPECT_EQ(changes["b.txt"], "add");
}

}  // namespace
}  // namespace vorn::revision
