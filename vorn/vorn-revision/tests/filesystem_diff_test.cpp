/*
 * Compares a folder on disk with a recorded state, using a temporary folder and an in-memory
 * repository. A test first writes a small tree through the realize step, so disk and state agree,
 * then changes the disk by hand and asks for the differences, so the expected lists hold just what
 * the hand edits did. The last test turns the list round, feeds it back into the realize step and
 * asks for the differences again.
 */
#include "vorn-revision/fs/filesystem_diff.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "realize_support.hpp"
#include "state_repository.hpp"
#include "testing/temp_dir.hpp"
#include "vorn-revision/filters.hpp"
#include "vorn-revision/fs/realize.hpp"
#include "vorn-revision/node/node_tree.hpp"
#include "vorn-revision/state/diff/state_diff.hpp"
#include "vorn-revision/util/path/path_utils.hpp"

// The working tree below a folder against a state: what differs, named so that realizing the
// inverted list brings the disk back to the state.
namespace vorn::revision {
namespace {

namespace fs = std::filesystem;
using test::rows_of;
using test::Tree;

// work lies one level below the temporary folder, so a test can put things beside it that the walk
// must not reach. state is filled in by realize_tree and dereferenced by side_at, so realize_tree
// has to come first.
struct FilesystemDiffFixture : ::testing::Test {
  testing_support::TempDir dir;
  fs::path work;
  std::shared_ptr<Repository> repository = test::memory_repository();
  SharedState state;

  void SetUp() override {
    work = dir / "work";
    fs::create_directories(work);
    repository->worktree = work;
  }

  void realize_tree(const Tree& tree) {
    auto built = test::build_state(*repository, rows_of(tree));
    ASSERT_TRUE(built.has_value());
    state = *built;
    // Against the empty state everything in the tree is an addition, so realizing this list writes
    // the whole tree into the still empty folder.
    auto listed =
        collect_state_changes(std::nullopt, repository, new_empty_state(), repository, state, 0);
    ASSERT_TRUE(listed.has_value());
    RealizeContext c;
    c.provider = *working_tree_provider()->begin_operation(repository);
    c.repository = repository;
    c.progress = std::make_shared<RealizeProgress>();
    ASSERT_TRUE(realize_state_changes(c, std::make_shared<const std::vector<NodeChange>>(*listed))
                    .has_value());
  }

  // A path the state doesn't hold is no error here: the side keeps kNoNode, which says that
  // nothing is there.
  NodeChangeState side_at(std::string_view path) {
    NodeChangeState side{repository, state, {}, kNoNode, 0};
    if (auto found = resolve_state_path(path, *state, *repository)) side.node = found->node;
    return side;
  }

  // The same side is passed twice, so the disk is compared with one state and not with two that
  // differ.
  std::expected<std::vector<NodeChange>, error_set::StateError> diff(std::string_view path) {
    const NodeChangeState side = side_at(path);
    return diff_filesystem_state(SharedPath::from_str(path), repository, side, side, 0);
  }
};

// "D:path" per change, in list order.
std::vector<std::string> described(const std::vector<NodeChange>& changes) {
  std::vector<std::string> out;
  for (const auto& c : changes) {
    const char* letter = c.action == ChangeAction::Add      ? "A"
                         : c.action == ChangeAction::Delete ? "D"
                         : c.action == ChangeAction::Keep   ? "M"
                                                            : "?";
    out.push_back(std::string(letter) + ":" + std::string(c.path.display()));
  }
  return out;
}

TEST_F(FilesystemDiffFixture, ReportsEveryKindOfDifferenceInPathOrder) {
  realize_tree({{"same.txt", {"same"}},
                {"edited.txt", {"old"}},
                {"resized.txt", {"old"}},
                {"gone.txt", {"g"}},
                {"dir/a.txt", {"a"}},
                {"dir/sub/b.txt", {"b"}},
                {"file_to_dir", {"f"}},
                {"dir_to_file/c.txt", {"c"}}});
  std::ofstream(work / "edited.txt") << "new";  // same size, other bytes
  std::ofstream(work / "resized.txt") << "longer";
  fs::remove(work / "gone.txt");
  fs::remove_all(work / "dir" / "sub");
  // The old entry has to go before one of the other kind can take its name. A change of kind is
  // expected as a delete plus an add, not as an edit: file_to_dir gives D:file_to_dir,
  // A:file_to_dir and A:file_to_dir/x.
  fs::remove(work / "file_to_dir");
  fs::create_directories(work / "file_to_dir");
  std::ofstream(work / "file_to_dir" / "x") << "x";
  fs::remove_all(work / "dir_to_file");
  std::ofstream(work / "dir_to_file") << "now a file";
  std::ofstream(work / "untracked.txt") << "u";
  fs::create_directories(work / "newdir" / "deeper");
  std::ofstream(work / "newdir" / "deeper" / "n.txt") << "n";
  // The target lies outside work. A walk that followed the link would list sym/o.txt; the link is
  // expected as one entry, A:sym.
  fs::create_directories(dir / "outside");
  std::ofstream(dir / "outside" / "o.txt") << "o";
  fs::create_directory_symlink(dir / "outside", work / "sym");
  // The repository's own folder is expected to stay out of the result though diff passes no filter
  // flag.
  fs::create_directories(work / ".vorn");
  std::ofstream(work / ".vorn" / "store") << "never reported";

  auto changes = diff("");
  ASSERT_TRUE(changes.has_value()) << changes.error().to_string();
  std::vector<std::string> paths;
  for (const auto& c : *changes) paths.emplace_back(c.path.display());
  // file_to_dir and dir_to_file each occur twice. is_sorted accepts equal neighbours, so the order
  // within such a pair is left open.
  EXPECT_TRUE(std::is_sorted(paths.begin(), paths.end(),
                             [](const auto& a, const auto& b) { return path_order_less(a, b); }));
  auto got = described(*changes);
  std::sort(got.begin(), got.end());
  std::vector<std::string> want{"A:dir_to_file",   "A:file_to_dir",   "A:file_to_dir/x",
                                "A:newdir",        "A:newdir/deeper", "A:newdir/deeper/n.txt",
                                "A:sym",           "A:untracked.txt", "D:dir/sub",
                                "D:dir/sub/b.txt", "D:dir_to_file",   "D:dir_to_file/c.txt",
                                "D:file_to_dir",   "D:gone.txt",      "M:edited.txt",
                                "M:resized.txt"};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);

  for (const auto& c : *changes) {
    SCOPED_TRACE(std::string(c.path.display()));
    switch (c.action) {
      case ChangeAction::Add:
        // What is only on disk has no node on either side, even where the state holds another kind
        // of entry at that path. The File flag is then what tells a file from a folder or a link;
        // symlink_status looks at the link itself, so sym must not carry the flag.
        EXPECT_FALSE(c.from.has_valid_node());
        EXPECT_FALSE(c.to.has_valid_node());
        EXPECT_EQ((c.to.flags & node_flags::File) != 0,
                  fs::is_regular_file(fs::symlink_status(work / std::string(c.path.display()))));
        break;
      case ChangeAction::Delete:
      case ChangeAction::Keep:
        EXPECT_TRUE(c.from.has_valid_node());
        EXPECT_EQ(c.from.state, state);
        EXPECT_FALSE(c.to.has_valid_node());
        break;
      default:
        ADD_FAILURE();
    }
  }
  // Nothing of the link's target was read as ours.
  for (const auto& p : paths) EXPECT_FALSE(p.starts_with("sym/")) << p;
}

TEST_F(FilesystemDiffFixture, ASubfolderAndAMissingTargetNode) {
  realize_tree({{"a/b/one.txt", {"1"}}, {"a/b/two.txt", {"2"}}, {"a/other.txt", {"o"}}});
  std::ofstream(work / "a" / "b" / "three.txt") << "3";
  fs::remove(work / "a" / "other.txt");
  // Only below the folder asked for.
  auto below = diff("a/b");
  ASSERT_TRUE(below.has_value());
  EXPECT_EQ(described(*below), std::vector<std::string>{"A:a/b/three.txt"});
  // A target that holds nothing there: everything on disk is an add.
  NodeChangeState none{repository, state, {}, kNoNode, 0};
  // Passing kNoNode by hand makes one.txt and two.txt adds although state holds them: the sides
  // decide, not the path. The start folder a/b is listed too.
  auto all_new = diff_filesystem_state(SharedPath::from_str("a/b"), repository, none, none, 0);
  ASSERT_TRUE(all_new.has_value());
  EXPECT_EQ(described(*all_new), (std::vector<std::string>{"A:a/b", "A:a/b/one.txt",
                                                           "A:a/b/three.txt", "A:a/b/two.txt"}));
  // Untouched: nothing.
  auto same = diff("a/b/one.txt");
  ASSERT_TRUE(same.has_value());
  EXPECT_TRUE(same->empty());
}

TEST_F(FilesystemDiffFixture, WhatTheSelectedFiltersExcludeIsNeverReported) {
  realize_tree({{".vornignore", {"*.log\nbuild/\n"}}, {"src/main.c", {"int main;"}}});
  std::ofstream(work / "src" / "debug.log") << "noise";
  fs::create_directories(work / "build");
  std::ofstream(work / "build" / "main.o") << "object";
  std::ofstream(work / "src" / "main.c~mine") << "a side file";
  std::ofstream(work / "src" / "new.c") << "int x;";
  // Has to follow realize_tree, which puts .vornignore on disk, as the rules are read from there.
  repository->filters = load_repository_filters(work);
  const NodeChangeState root = side_at("");
  auto filtered = diff_filesystem_state(SharedPath(), repository, root, root, diff_filter::Ignore);
  ASSERT_TRUE(filtered.has_value());
  // *.log takes debug.log, build/ takes the folder with main.o in it, and the ~mine file falls to
  // an exclusion that is built in and not written in .vornignore.
  EXPECT_EQ(described(*filtered), std::vector<std::string>{"A:src/new.c"});
  // Without the filter every one of them is a difference.
  auto all = diff_filesystem_state(SharedPath(), repository, root, root, 0);
  ASSERT_TRUE(all.has_value());
  // The five are src/debug.log, src/main.c~mine, src/new.c, build and build/main.o. .vornignore is
  // part of the state and so no difference.
  EXPECT_EQ(all->size(), 5u) << test::describe_changes(*all);
}

TEST_F(FilesystemDiffFixture, InvertedAndRealizedTheDiskIsTheStateAgain) {
  const Tree tree{{"k/keep.txt", {"keep"}}, {"k/edit.txt", {"original"}}, {"gone/g.txt", {"g"}}};
  realize_tree(tree);
  std::ofstream(work / "k" / "edit.txt") << "changed by hand, longer";
  fs::remove_all(work / "gone");
  std::ofstream(work / "k" / "stray.txt") << "s";
  auto changes = diff("");
  ASSERT_TRUE(changes.has_value());
  // Turn each record round: an add on disk goes, a delete comes back, a changed file is
  // written again from the state.
  std::vector<NodeChange> inverted(changes->rbegin(), changes->rend());
  // The reversed list has gone/g.txt before gone: what lies in a folder comes before the folder
  // itself.
  for (NodeChange& c : inverted) {
    if (c.action == ChangeAction::Add) {
      c.action = ChangeAction::Delete;
    } else if (c.action == ChangeAction::Delete) {
      c.action = ChangeAction::Add;
    }
    // Swapping carries the node of a deleted or edited file to the to side, which describes what
    // the disk shall hold. For the stray file it moves the File flag to the from side, which now
    // describes what is to be removed.
    std::swap(c.from, c.to);
    c.flags &= node_flags::File;
  }
  RealizeContext c;
  c.provider = *working_tree_provider()->begin_operation(repository);
  c.repository = repository;
  c.progress = std::make_shared<RealizeProgress>();
  auto done = realize_state_changes(c, std::make_shared<const std::vector<NodeChange>>(inverted));
  ASSERT_TRUE(done.has_value()) << done.error().to_string();
  std::map<std::string, std::string> want;
  for (const auto& [path, entry] : tree) want[path] = entry.content;
  EXPECT_EQ(test::disk_files(work), want);
  // The comparison of names and content is not the whole proof; this second diff would also show a
  // folder that is missing or left over.
  auto again = diff("");
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->empty()) << test::describe_changes(*again);
}

}  // namespace
}  // namespace vorn::revision
