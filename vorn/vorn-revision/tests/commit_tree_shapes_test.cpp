#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

#include "access_support.hpp"
#include "own_global_path.hpp"
#include "testing/temp_dir.hpp"
#include "testing/watchdog.hpp"
#include "vorn-revision/anchors.hpp"
#include "vorn-revision/commit/commit_core_steps.hpp"
#include "vorn-revision/commit/commit_pipeline.hpp"
#include "vorn-revision/execution_context.hpp"
#include "vorn-revision/file/stage.hpp"
#include "vorn-revision/file/unstage_files.hpp"
#include "vorn-revision/filters.hpp"
#include "vorn-revision/immutable/record_io.hpp"
#include "vorn-revision/node/node_access.hpp"
#include "vorn-revision/node/node_tree.hpp"
#include "vorn-revision/repository/repository_dump.hpp"
#include "vorn-revision/repository_open.hpp"
#include "vorn-revision/state/diff/state_diff.hpp"
#include "vorn-revision/state/dump/state_dump.hpp"
#include "vorn-revision/state/state_write.hpp"

// Trees whose shape once hung the commit: walks that parked a thread per folder on its
// subfolders ran the blocking pool out of threads. Each tree is staged and committed on real
// stores under a watchdog, then counted in the revision of a repository opened anew.
namespace vorn::revision {
namespace {

namespace es = error_set;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::TempDir;

void write_file(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

// What a revision holds: its files, and its deepest folder's depth.
struct Counted {
  std::size_t files = 0;
  std::size_t depth = 0;
};

// Counted with a stack of its own: the tree may be deeper than a thread's stack would allow.
Counted count_revision(const Repository& repository, const es::Hash& revision) {
  auto state = read_state_data(state_content_address(revision), repository);
  EXPECT_TRUE(state.has_value());
  Counted out;
  if (!state) return out;
  std::vector<std::pair<std::uint32_t, std::size_t>> stack{{0, 0}};
  while (!stack.empty()) {
    auto [id, depth] = stack.back();
    stack.pop_back();
    out.depth = std::max(out.depth, depth);
    auto node = load_state_node(**state, repository, id);
    EXPECT_TRUE(node.has_value());
    if (!node) return out;
    auto cursor = ChildCursor::first(**state, repository, id, *node);
    EXPECT_TRUE(cursor.has_value());
    if (!cursor) return out;
    for (auto next = cursor->next(); next && *next; next = cursor->next()) {
      if ((*next)->node.flags & node_flags::File) {
        ++out.files;
      } else {
        stack.emplace_back((*next)->id, depth + 1);
      }
    }
  }
  return out;
}

// Every file below `root` on disk, "/.vorn" left out.
std::size_t files_on_disk(const fs::path& root) {
  std::size_t n = 0;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::end(it); ++it) {
    if (it->path().filename() == ".vorn") {
      it.disable_recursion_pending();
    } else if (it->is_regular_file()) {
      ++n;
    }
  }
  return n;
}

// The tree's walks, each in turn and under a watchdog: staging (the scan and the stage walk),
// unstaging, the commit (its node walk and rehash), the dump, the diff of two revisions, and
// the discard of a deleted tree.
class CommitTreeShapes : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = test::make_disk_repository(root_);
    ASSERT_NE(made, nullptr);
    repo_ = std::make_shared<Repository>(*made);
    install_commit_core_steps();
    context_ = std::make_shared<ExecutionContext>();
    context_->emit = [this](std::string_view name, std::string_view) {
      if (name == kStateDumpNodeEvent) dumped_.fetch_add(1);
    };
  }

  template <class F>
  auto within_bound(const std::string& what, F&& step) {
    return testing_support::finishes_within(150s, what + " of " + shape_,
                                            [&] { return with_execution_context(context_, step); });
  }

  void stage() {
    auto repo = std::make_shared<Repository>(*repo_);
    repo->filters = load_repository_filters(root_);
    StageOptions scan;
    scan.scan = true;
    auto staged = within_bound("stage", [&] { return stage_files(repo, {""}, scan); });
    ASSERT_TRUE(staged) << shape_ << ": " << staged.error().to_string();
  }

  // The revision committed from everything staged.
  es::Hash commit() {
    CommitOptions options;
    options.message = shape_;
    auto out = within_bound("commit", [&] {
      return commit_staged(options, repo_, CommitMetadataLists{}, commit_steps());
    });
    EXPECT_TRUE(out) << shape_ << ": " << out.error().to_string();
    return out ? *out : es::Hash{};
  }

  // The files and depth of the revision the repository, opened anew, is at.
  Counted counted_after_reopen() {
    auto opened = open_repository_instance(std::nullopt, root_, OpenAccess::Read);
    EXPECT_TRUE(opened) << opened.error().to_string();
    if (!opened) return {};
    auto anchor = load_current_anchor(**opened);
    EXPECT_TRUE(anchor) << anchor.error().to_string();
    if (!anchor) return {};
    return count_revision(**opened, anchor->revision);
  }

  // Walks the tree on disk (`files` files, `depth` folders at the deepest) through every walk;
  // `rewrite` changes each file, `remove` deletes the tree.
  void walk_all(const std::string& shape, std::size_t files, std::size_t depth,
                const std::function<void()>& rewrite, const std::function<void()>& remove) {
    shape_ = shape;
    ASSERT_EQ(files_on_disk(root_), files);
    ASSERT_NO_FATAL_FAILURE(stage());
    auto unstaged = within_bound("unstage", [&] { return unstage_files(repo_, {""}, {}); });
    ASSERT_TRUE(unstaged) << shape_ << ": " << unstaged.error().to_string();
    ASSERT_NO_FATAL_FAILURE(stage());
    const es::Hash first = commit();
    Counted c = counted_after_reopen();
    EXPECT_EQ(c.files, files) << shape_;
    EXPECT_EQ(c.depth, depth) << shape_;

    dumped_ = 0;
    RepositoryDumpArgs all;  // the current revision: nothing is staged
    auto dumped = within_bound("dump", [&] { return repository_dump(repo_, all); });
    ASSERT_TRUE(dumped) << shape_ << ": " << dumped.error().to_string();
    EXPECT_GE(dumped_.load(), files + depth) << shape_;

    rewrite();
    ASSERT_NO_FATAL_FAILURE(stage());
    const es::Hash second = commit();
    auto from = read_state_data(state_content_address(first), *repo_);
    auto to = read_state_data(state_content_address(second), *repo_);
    ASSERT_TRUE(from && to);
    std::vector<NodeChange> changes;
    ChangeSink sink(changes);
    auto diffed = within_bound("diff", [&] {
      return diff_states(NodeChangeState{repo_, *from, {}, 0, 0},
                         NodeChangeState{repo_, *to, {}, 0, 0}, SharedPath(), 0, sink);
    });
    ASSERT_TRUE(diffed) << shape_ << ": " << diffed.error().to_string();
    std::size_t changed_files = 0;
    for (const NodeChange& change : changes)
      changed_files += (change.to.flags & node_flags::File) != 0;
    EXPECT_EQ(changed_files, files) << shape_;

    remove();
    ASSERT_NO_FATAL_FAILURE(stage());
    commit();
    c = counted_after_reopen();
    EXPECT_EQ(c.files, 0u) << shape_;
    EXPECT_EQ(c.depth, 0u) << shape_;
  }

  // A chain of folders "d" `depth` deep from the root, a file at its end.
  void chain(std::size_t depth) {
    fs::path p = root_;
    // One level at a time: create_directories gives up on paths far short of PATH_MAX.
    for (std::size_t i = 0; i < depth; ++i) fs::create_directory(p /= "d");
    write_file(p / "f", "end");
    bottom_ = p / "f";
  }
  void chain_walks(std::size_t depth) {
    chain(depth);
    walk_all(
        "a chain " + std::to_string(depth) + " deep", 1, depth,
        [&] { write_file(bottom_, "changed end"); }, [&] { fs::remove_all(root_ / "d"); });
  }

  // The deepest chain of one-letter folders whose paths, and names made beside them, stay
  // inside PATH_MAX.
  std::size_t deepest_chain() const { return (PATH_MAX - 64 - root_.string().size()) / 2; }

  test::OwnGlobalPath global_;
  TempDir tree_;
  // The working tree: the temporary folder, or one of the same name on a memory file system.
  fs::path root_ = tree_.path();
  std::shared_ptr<Repository> repo_;
  std::shared_ptr<ExecutionContext> context_;
  std::atomic<std::size_t> dumped_{0};
  std::string shape_;
  fs::path bottom_;
};

TEST_F(CommitTreeShapes, AChainPastTheBlockingPoolsThreads) { chain_walks(515); }

class LongCommitTreeShapes : public CommitTreeShapes {};

TEST_F(LongCommitTreeShapes, ThreeThousandFoldersOfAFolderAndAFile) {
  auto write_all = [&](const std::string& text) {
    for (int i = 0; i < 3000; ++i) {
      const fs::path top = root_ / ("t" + std::to_string(i));
      fs::create_directories(top / "s");
      write_file(top / "f", text + " top " + std::to_string(i));
      write_file(top / "s" / "g", text + " sub " + std::to_string(i));
    }
  };
  write_all("first");
  walk_all(
      "3000 folders of a folder and a file", 6000, 2, [&] { write_all("second"); },
      [&] {
        for (int i = 0; i < 3000; ++i) fs::remove_all(root_ / ("t" + std::to_string(i)));
      });
}

TEST_F(LongCommitTreeShapes, TheDeepestChainAPathAllows) {
  const std::size_t depth = deepest_chain();
  ASSERT_GT(depth, 1900u);
  chain_walks(depth);
}

// On a memory file system where there is one: made and removed on the disk, the 200k entries
// of the tree below took minutes of the run by themselves (each free discarded on the device).
// A run that was killed (watchdog, time limit, out of memory) left its folder behind, and on a
// memory file system each one holds ~400 MB of memory until the machine restarts: the folders
// of processes that are gone (or only wait to be reaped) are removed first.
bool process_gone(const std::string& pid) {
  std::ifstream stat("/proc/" + pid + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  const auto close = line.rfind(')');
  return close == std::string::npos || line.compare(close + 1, 3, " Z ") == 0;
}

void remove_left_shm_folders() {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/dev/shm", ec)) {
    const std::string name = entry.path().filename().string();
    // Names are "<temp folder>-<pid>", the temp folder "t-<n>".
    const auto dash = name.rfind('-');
    if (name.rfind("t-", 0) != 0 || dash == std::string::npos || dash < 3) continue;
    const std::string pid = name.substr(dash + 1);
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    if (pid == std::to_string(::getpid()) || !process_gone(pid)) continue;
    fs::remove_all(entry.path(), ec);
  }
}

class LongManyFolders : public LongCommitTreeShapes {
 protected:
  void SetUp() override {
    if (fs::is_directory("/dev/shm")) {
      remove_left_shm_folders();
      root_ = fs::path("/dev/shm") /
              (tree_.path().filename().string() + "-" + std::to_string(::getpid()));
      fs::create_directory(root_);
    }
    CommitTreeShapes::SetUp();
  }
  void TearDown() override {
    repo_.reset();
    if (root_ != tree_.path()) fs::remove_all(root_);
  }
};

// One folder holding 100k folders of one file each: staging found each new entry by reading
// every child added before it, so the root's children alone took quadratic time.
TEST_F(LongManyFolders, OneHundredThousandFoldersOfOneFile) {
  constexpr int kFolders = 100'000;
  for (int i = 0; i < kFolders; ++i) {
    const fs::path folder = root_ / ("d" + std::to_string(i));
    fs::create_directory(folder);
    write_file(folder / "f", std::to_string(i));
  }
  shape_ = "100k folders of one file";
  ASSERT_NO_FATAL_FAILURE(stage());
  commit();
  const Counted c = counted_after_reopen();
  EXPECT_EQ(c.files, std::size_t{kFolders});
  EXPECT_EQ(c.depth, 1u);
}

}  // namespace
}  // namespace vorn::revision
