/*
 * Checks build_folder_tree on small hand-written lists of path and status pairs. For a requested
 * folder the result holds a single level: the subfolders and the files directly in it. Each
 * subfolder still sums up the files at every depth below it, so deeper entries show up as counts,
 * while listed files keep their full paths.
 */
#include "qm2-vcs/folder_tree.hpp"

#include <gtest/gtest.h>

namespace qm2::vcs {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

TEST(FolderTree, OneLevelAtATime) {
  const Pairs pairs = {
      {"a/b/c.txt", "modified"}, {"a/b/d/e.txt", "modified"}, {"a/f.txt", "added"}};
  const auto a = build_folder_tree(pairs, "a");
  ASSERT_EQ(a.folders.size(), 1u);
  // Both a/b/c.txt and a/b/d/e.txt count towards b, so its total is 2 although one file lies
  // directly in it.
  EXPECT_EQ(a.folders[0], (FolderSummary{"b", "a/b", 2, {{"modified", 2}}}));
  EXPECT_EQ(a.files, std::vector<std::string>{"a/f.txt"});

  const auto ab = build_folder_tree(pairs, "a/b");
  ASSERT_EQ(ab.folders.size(), 1u);
  EXPECT_EQ(ab.folders[0], (FolderSummary{"d", "a/b/d", 1, {{"modified", 1}}}));
  EXPECT_EQ(ab.files, std::vector<std::string>{"a/b/c.txt"});

  const auto root = build_folder_tree(pairs, "");
  ASSERT_EQ(root.folders.size(), 1u);
  EXPECT_EQ(root.folders[0].path, "a");
  EXPECT_EQ(root.folders[0].file_count, 3u);
  EXPECT_TRUE(root.files.empty());
}

TEST(FolderTree, CountsLargestFirstAndFoldersInByteOrder) {
  const Pairs pairs = {{"z/1", "added"},      {"z/x/2", "modified"}, {"z/3", "modified"},
                       {"z/y/4", "modified"}, {"B/q", "deleted"},    {"a/q", "deleted"},
                       {"top.txt", "added"}};
  const auto root = build_folder_tree(pairs, "");
  ASSERT_EQ(root.folders.size(), 3u);
  // Capitals sort before small letters by byte value; an order that ignored case would put a
  // first.
  EXPECT_EQ(root.folders[0].path, "B");
  EXPECT_EQ(root.folders[1].path, "a");
  EXPECT_EQ(root.folders[2], (FolderSummary{"z", "z", 4, {{"modified", 3}, {"added", 1}}}));
  EXPECT_EQ(root.files, std::vector<std::string>{"top.txt"});
}

TEST(FolderTree, PrefixesMatchWholeNamesOnly) {
  const Pairs pairs = {{"abc/x.txt", "added"}, {"ab", "added"}};
  const auto ab = build_folder_tree(pairs, "ab");
  EXPECT_TRUE(ab.folders.empty());
  EXPECT_TRUE(ab.files.empty());  // the folder's own path is not one of its files
  // A folder given with a trailing slash matches nothing, even though abc itself has a file.
  const auto trailing = build_folder_tree(pairs, "abc/");
  EXPECT_TRUE(trailing.folders.empty());
  EXPECT_TRUE(trailing.files.empty());
  EXPECT_EQ(build_folder_tree(pairs, "abc").files, std::vector<std::string>{"abc/x.txt"});
}

}  // namespace
}  // namespace qm2::vcs
