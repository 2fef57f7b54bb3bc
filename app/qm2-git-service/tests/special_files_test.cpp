// FIFOs and sockets in a real git working tree: what every status reading shows for them, and
// that nothing opens them (opening a FIFO for reading waits for a writer). As git has it: a
// committed file replaced by one is a modification of that path, an untracked one is not
// listed, and a commit of everything leaves them out.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "provider_fixture.hpp"
#include "qm2-git-service/actions/commit.hpp"
#include "qm2-git-service/actions/working_copy.hpp"
#include "qm2-git-service/read_views.hpp"
#include "qm2-git-service/state.hpp"
#include "testing/special_files.hpp"
#include "testing/watchdog.hpp"

namespace qm2::git_service {
namespace {

namespace fs = std::filesystem;
using git::test::git;
using Code = git::GitFileStatus::Code;

// Every entry as "path index-worktree" in the status codes' numbers.
std::vector<std::string> described(const std::vector<git::StatusEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries)
    out.push_back(e.path + " " + std::to_string(static_cast<int>(e.index_status.code)) + "-" +
                  std::to_string(static_cast<int>(e.worktree_status.code)));
  std::sort(out.begin(), out.end());
  return out;
}

// A committed file replaced by a FIFO, another FIFO and a socket that were never committed
// (one of them in a folder of their own), and one plain change beside them.
// Nothing may open the FIFOs: `replaced` and `untracked` tell whether anything did.
struct TreeWithSpecialFiles {
  git::test::ProviderRepo repo;
  std::optional<testing_support::BoundSocket> socket;
  std::optional<testing_support::FifoReaderWatch> replaced, untracked;
  std::shared_ptr<GitServiceState> state;
  std::shared_ptr<GitService> service;
  TreeWithSpecialFiles() {
    repo.commit_file("b.txt", "committed\n", "b");
    fs::remove(repo.path() / "a.txt");
    testing_support::make_fifo(repo.path() / "a.txt");
    fs::create_directories(repo.path() / "dir");
    testing_support::make_fifo(repo.path() / "dir/new.fifo");
    socket.emplace(repo.path() / "dir/new.sock");
    testing_support::make_fifo(repo.path() / "top.fifo");
    repo.dir.write("b.txt", "edited\n");
    replaced.emplace(repo.path() / "a.txt");
    untracked.emplace(repo.path() / "dir/new.fifo");
    state = std::make_shared<GitServiceState>(repo.handles.repo_dir.string());
    service = std::make_shared<GitService>(repo.handles, state);
  }
  void expect_no_fifo_opened() const {
    EXPECT_FALSE(replaced->opened());
    EXPECT_FALSE(untracked->opened());
  }
};

const std::string kModified = std::to_string(static_cast<int>(Code::Modified));
const std::vector<std::string> kEntries = {"a.txt 0-" + kModified, "b.txt 0-" + kModified};
// modified = 1 in the shared status numbers.
const std::vector<std::string> kNodes = {"a.txt f 1", "b.txt f 1"};

TEST(SpecialFiles, EveryStatusReadingListsTheReplacedFileAsModifiedAndLeavesUntrackedOnesOut) {
  TreeWithSpecialFiles t;
  auto& state = t.state;
  auto& service = t.service;
  testing_support::finishes_within(std::chrono::seconds(60), "status readings", [&] {
    // Before anything is cached: the status run of working_copy_status.
    auto fresh = working_copy_view(*service);
    ASSERT_TRUE(fresh);
    EXPECT_EQ(described(fresh->status.entries), kEntries);
    // The run without untracked files, as a commit and the repository record make it.
    auto tracked_only = git::git_status(t.repo.handles, vcs::CancelToken(), false);
    ASSERT_TRUE(tracked_only);
    EXPECT_EQ(described(tracked_only->entries), kEntries);
    // The changes model that the changed paths and the changed file entries are read from,
    // and working_copy_status once it is cached.
    ASSERT_TRUE(refresh_git_state(*service, {VcsStateSection::changes}, {}));
    const auto changes = state->changes.get();
    ASSERT_TRUE(changes);
    EXPECT_EQ(testing_support::changes_listing(changes->tree), kNodes);
    const vcs::TreeNode* a = vcs::node_at(changes->tree, "a.txt");
    ASSERT_NE(a, nullptr);
    // No working-copy thumbnail key: a thumbnail would read the FIFO.
    EXPECT_FALSE(a->thumbnail_key) << *a->thumbnail_key;
    auto cached = working_copy_view(*service);
    ASSERT_TRUE(cached);
    EXPECT_EQ(described(cached->status.entries), kEntries);
  });
  t.expect_no_fifo_opened();
}

// A commit of every listed path: the FIFO keeps the committed file in the commit (git cannot
// add one), the plain change goes in; a selection of nothing but the FIFO commits nothing.
TEST(SpecialFiles, ACommitOfEverythingListedSkipsTheFifoAndDoesNotHang) {
  TreeWithSpecialFiles t;
  auto& service = t.service;
  ASSERT_TRUE(refresh_git_state(*service, {VcsStateSection::changes}, {}));
  const auto before = t.repo.rev("HEAD");
  auto alone = testing_support::finishes_within(std::chrono::seconds(60), "commit", [&] {
    return commit_with_lfs_tracking(*service, {}, "fifo only", {"a.txt"});
  });
  ASSERT_FALSE(alone);
  EXPECT_TRUE(alone.error().is<vcs::VcsErrorKind::NothingToCommit>())
      << vcs::display_vcs_error(alone.error());
  EXPECT_EQ(t.repo.rev("HEAD"), before);
  auto all = testing_support::finishes_within(std::chrono::seconds(60), "commit", [&] {
    return commit_with_lfs_tracking(*service, {}, "all", {"a.txt", "b.txt"});
  });
  ASSERT_TRUE(all) << vcs::display_vcs_error(all.error());
  EXPECT_EQ(git::test::trimmed(git(t.repo.path(), {"show", "--name-status", "--format=", "HEAD"})),
            "M\tb.txt");
  EXPECT_EQ(git::test::trimmed(git(t.repo.path(), {"status", "--porcelain"})), " M a.txt");
  t.expect_no_fifo_opened();
}

// The revert of the path the changes show puts the committed file back in the FIFO's place,
// never writing into it (a write would wait for a reader).
TEST(SpecialFiles, ARevertOfTheReplacedFilePutsItBack) {
  TreeWithSpecialFiles t;
  auto& service = t.service;
  auto reverted = testing_support::finishes_within(
      std::chrono::seconds(60), "revert", [&] { return revert_files(*service, {"a.txt"}, {}); });
  ASSERT_TRUE(reverted) << vcs::display_vcs_error(reverted.error());
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(t.repo.path() / "a.txt")));
  EXPECT_EQ(git::test::trimmed(git(t.repo.path(), {"status", "--porcelain"})), " M b.txt");
  t.expect_no_fifo_opened();
}

}  // namespace
}  // namespace qm2::git_service
