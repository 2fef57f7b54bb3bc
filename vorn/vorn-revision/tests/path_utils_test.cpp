/*
 * Pins down the path helpers: which texts count as repository paths, how such a path is joined to
 * a working tree, when two paths overlap, and in what order paths and their folders are visited.
 * Inputs are literal texts turned into SharedPath values, which carry a display and a lower form;
 * some cases check both forms. The walk helper drains a PathPrefixWalk into plain strings so that
 * its order can be compared.
 */
#include "vorn-revision/util/path/path_utils.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace vorn::revision;

// Empty, "." and ".." components are refused wherever they stand, even if the path would end
// inside the tree, yet the wholly empty text is valid. The store's folder is matched without
// regard to case, so ".VORN/config" is refused like ".vorn/config".
TEST(RepositoryPath, RefusesTextsThatLeaveTheTreeOrReachTheStore) {
  struct Case {
    std::string path;
    bool valid;
  };
  // The case with a NUL gives its length, 3, because a string built from the bare literal would
  // end at "a" and test a valid path.
  const std::vector<Case> cases = {
      {"", true},
      {"a", true},
      {"a/b.txt", true},
      {"a/.vorn", true},  // only the first component names the store's folder
      {".vornish/x", true},
      {"..a/b..", true},
      {"/a", false},
      {"a/", false},
      {"a//b", false},
      {".", false},
      {"a/./b", false},
      {"..", false},
      {"a/../../etc", false},
      {std::string("a\0b", 3), false},
      {".vorn", false},
      {".vorn/config", false},
      {".VORN/config", false},
      {".hvc/x", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_valid_repository_path(c.path), c.valid) << c.path;
}

TEST(WorkingTreePath, JoinsTheRootAndRefusesBadPaths) {
  // A default-built Repository has no worktree, so even the well-formed path "a" must fail.
  Repository repository;
  auto none = working_tree_path(repository, shared_path_from_str("a"));
  ASSERT_FALSE(none.has_value());
  EXPECT_NE(none.error().to_string().find("repository context has no working-tree path"),
            std::string::npos);

  repository.worktree = "/work/tree";
  auto joined = working_tree_path(repository, shared_path_from_str("a/B.txt"));
  ASSERT_TRUE(joined.has_value());
  EXPECT_EQ(joined->first, std::filesystem::path("/work/tree/a/B.txt"));
  EXPECT_EQ(joined->second.display(), "a/B.txt");

  // The empty path is the tree itself. std::filesystem::path tells "/work/tree/" from
  // "/work/tree", so a join that left a trailing separator would fail here.
  auto root = working_tree_path(repository, shared_path_empty());
  ASSERT_TRUE(root.has_value());
  EXPECT_EQ(root->first, std::filesystem::path("/work/tree"));

  // "/etc/passwd" must be refused before the join: appending an absolute path with std::filesystem
  // replaces the left side and would drop the root.
  for (const char* bad : {"../outside", "/etc/passwd", ".vorn/state", "a//b"}) {
    auto refused = working_tree_path(repository, shared_path_from_str(bad));
    ASSERT_FALSE(refused.has_value()) << bad;
    EXPECT_NE(refused.error().to_string().find(std::string("invalid path: ") + bad),
              std::string::npos)
        << refused.error().to_string();
  }
}

TEST(PathsOverlap, HoldsOnOneLineOfDescentOnly) {
  struct Case {
    const char* a;
    const char* b;
    bool overlap;
  };
  // Overlap goes by whole components: "a/b" and "a/bc" share their first three characters, but
  // neither lies below the other. The empty path overlaps with whatever it is paired with.
  for (const Case& c : std::vector<Case>{{"", "x/y", true},
                                         {"x", "", true},
                                         {"a", "a", true},
                                         {"a", "ab", false},
                                         {"a/b", "a", true},
                                         {"a/b", "a/b/c", true},
                                         {"a/b", "a/bc", false},
                                         {"a/b", "a/c", false}}) {
    // Asked both ways round, since the answer must not depend on which argument is the ancestor.
    EXPECT_EQ(paths_overlap(c.a, c.b), c.overlap) << c.a << " ~ " << c.b;
    EXPECT_EQ(paths_overlap(c.b, c.a), c.overlap) << c.b << " ~ " << c.a;
  }
}

// A folder's text is a prefix of its children's and so sorts before them, but a sibling may fall
// in between, as "a-b" does between "a" and "a/b".
TEST(PathOrder, PutsAFolderRightBeforeWhatIsBelowIt) {
  std::vector<SharedPath> paths;
  for (const char* p : {"a/c", "a/b/c", "a/b", "a-b", "\xc3\xa9", "B", "a"}) {
    paths.push_back(shared_path_from_str(p));
  }
  sort_paths(paths);
  std::vector<std::string> order;
  for (const auto& p : paths) order.emplace_back(p.display());
  // Bytes, not letters: "B" before "a", "-" (0x2d) before "/" (0x2f), é's 0xc3 last.
  EXPECT_EQ(order, (std::vector<std::string>{"B", "a", "a-b", "a/b", "a/b/c", "a/c", "\xc3\xa9"}));
}

std::vector<std::string> walk(std::vector<const char*> input) {
  std::vector<SharedPath> paths;
  for (const char* p : input) paths.push_back(shared_path_from_str(p));
  PathPrefixWalk w(std::move(paths));
  std::vector<std::string> out;
  while (auto next = w.next()) out.emplace_back(next->display());
  return out;
}

TEST(PathPrefixWalk, YieldsEveryPathAndFolderOnceParentsFirst) {
  EXPECT_TRUE(walk({}).empty());
  EXPECT_EQ(walk({"a/b/c"}), (std::vector<std::string>{"a", "a/b", "a/b/c"}));
  EXPECT_EQ(walk({"a/b", "x", "a/b/c"}), (std::vector<std::string>{"x", "a", "a/b", "a/b/c"}));
  // Siblings come out in reverse order of first appearance: "c" entered "a" after "b", so "a/c"
  // precedes "a/b", and "y" precedes "x". The repeated "a/b/x" is yielded once.
  EXPECT_EQ(walk({"a/b/x", "a/c", "a/b/y", "a/b/x"}),
            (std::vector<std::string>{"a", "a/c", "a/b", "a/b/y", "a/b/x"}));
  // The lower form is built alongside.
  PathPrefixWalk w({shared_path_from_str("Dir/File.TXT")});
  auto first = w.next();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->lower(), "dir");
  auto second = w.next();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->display(), "Dir/File.TXT");
  EXPECT_EQ(second->lower(), "dir/file.txt");
}

TEST(SharedPathWithSuffix, AppendsToBothFormsWithoutASeparator) {
  const auto [display, lower] = shared_path_with_suffix(shared_path_from_str("A/b.TXT"), "~mine");
  EXPECT_EQ(display, "A/b.TXT~mine");
  EXPECT_EQ(lower, "a/b.txt~mine");
  // With no name to extend, the result is the bare suffix, without a leading separator.
  EXPECT_EQ(shared_path_with_suffix(shared_path_empty(), "s").first, "s");
}

}  // namespace
