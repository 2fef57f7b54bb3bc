#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "facilities/text/line_diff.hpp"
#include "testing/temp_dir.hpp"

namespace {

using facilities::text::diff_lines;
using facilities::text::LineHunk;
using facilities::text::merge_texts;
using facilities::text::split_lines;

struct GitMerge {
  bool conflicts;
  std::string text;
};

// What the real git makes of the same three texts, with the labels and style the merge uses.
GitMerge git_merge_file(const testing_support::TempDir& dir, const std::string& base,
                        const std::string& mine, const std::string& theirs) {
  dir.write("base", base);
  dir.write("mine", mine);
  dir.write("theirs", theirs);
  const std::string command = "cd '" + dir.path().string() +
                              "' && git merge-file -p --diff3 -L ours -L original -L theirs "
                              "mine base theirs > out 2> err";
  const int status = std::system(command.c_str());
  EXPECT_TRUE(WIFEXITED(status)) << command;
  const int code = WEXITSTATUS(status);
  EXPECT_LT(code, 127) << dir.read("err");
  return {code > 0, dir.read("out")};
}

TEST(SplitLines, KeepsLineFeedsAndAnUnendedLastLine) {
  EXPECT_TRUE(split_lines("").empty());
  EXPECT_EQ(split_lines("a\n\nb"), (std::vector<std::string_view>{"a\n", "\n", "b"}));
  EXPECT_EQ(split_lines("a\n"), (std::vector<std::string_view>{"a\n"}));
}

TEST(DiffLines, ReportsReplacedInsertedAndDeletedRegions) {
  const auto old_lines = split_lines("a\nb\nc\nd\ne\n");
  const auto new_lines = split_lines("a\nB\nc\nd\nx\ny\ne\n");
  EXPECT_EQ(diff_lines(old_lines, new_lines), (std::vector<LineHunk>{{1, 1, 1, 1}, {4, 0, 4, 2}}));
  EXPECT_EQ(diff_lines(old_lines, split_lines("")), (std::vector<LineHunk>{{0, 5, 0, 0}}));
  EXPECT_TRUE(diff_lines(old_lines, old_lines).empty());
  // The last line without its line feed is another line.
  EXPECT_EQ(diff_lines(split_lines("a\nb\n"), split_lines("a\nb")),
            (std::vector<LineHunk>{{1, 1, 1, 1}}));
}

struct MergeCase {
  const char* name;
  std::string base;
  std::string mine;
  std::string theirs;
  bool conflicts;
};

class MergeTexts : public ::testing::TestWithParam<MergeCase> {};

TEST_P(MergeTexts, EqualsGitMergeFile) {
  const MergeCase& c = GetParam();
  testing_support::TempDir dir;
  const GitMerge git = git_merge_file(dir, c.base, c.mine, c.theirs);
  const auto ours = merge_texts(c.base, c.mine, c.theirs);
  EXPECT_EQ(ours.text, git.text);
  EXPECT_EQ(ours.conflicts, git.conflicts);
  EXPECT_EQ(ours.conflicts, c.conflicts);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MergeTexts,
    ::testing::Values(
        MergeCase{"unchanged", "a\nb\nc\n", "a\nb\nc\n", "a\nb\nc\n", false},
        MergeCase{"mine_only", "a\nb\nc\n", "a\nB\nc\n", "a\nb\nc\n", false},
        MergeCase{"theirs_only", "a\nb\nc\n", "a\nb\nc\n", "a\nb\nC\nd\n", false},
        MergeCase{"identical_edits", "a\nb\nc\n", "a\nX\nc\n", "a\nX\nc\n", false},
        MergeCase{"identical_insertions", "a\nb\n", "a\nn\nb\n", "a\nn\nb\n", false},
        MergeCase{"apart_edits", "a\nb\nc\nd\ne\n", "A\nb\nc\nd\ne\n", "a\nb\nc\nd\nE\n", false},
        MergeCase{"both_delete_apart", "a\nb\nc\nd\ne\n", "a\nc\nd\ne\n", "a\nb\nc\nd\n", false},
        MergeCase{"same_line_differently", "a\nb\nc\n", "a\nmine\nc\n", "a\ntheirs\nc\n", true},
        MergeCase{"touching_lines", "a\nb\nc\nd\n", "a\nB\nc\nd\n", "a\nb\nC\nd\n", true},
        MergeCase{"different_insertions", "a\nb\n", "a\nm\nb\n", "a\nt\nb\n", true},
        MergeCase{"delete_against_edit", "a\nb\nc\n", "a\nc\n", "a\nB\nc\n", true},
        MergeCase{"conflict_at_start", "a\nb\nc\n", "1\nb\nc\n", "2\nb\nc\n", true},
        MergeCase{"conflict_at_end_without_line_feed", "a\nb\nc", "a\nb\nmine", "a\nb\ntheirs",
                  true},
        MergeCase{"two_separated_conflicts", "a\nb\nc\nd\ne\nf\ng\n", "a\nB1\nc\nd\ne\nF1\ng\n",
                  "a\nB2\nc\nd\nE\nF2\ng\n", true},
        MergeCase{"both_add_to_empty_alike", "", "x\ny\n", "x\ny\n", false},
        MergeCase{"both_add_to_empty_differently", "", "x\n", "y\n", true},
        MergeCase{"theirs_empties_file", "a\nb\n", "a\nb\n", "", false},
        MergeCase{"mine_drops_final_line_feed", "a\nb\nc\nd\n", "a\nb\nc\nd", "A\nb\nc\nd\n",
                  false}),
    [](const ::testing::TestParamInfo<MergeCase>& info) { return std::string(info.param.name); });

TEST(MergeTexts, WritesTheConflictBlockLayout) {
  const auto merged = merge_texts("a\nb\nc\n", "a\nm\nc\n", "a\nt\nc\n");
  EXPECT_TRUE(merged.conflicts);
  EXPECT_EQ(merged.text,
            "a\n<<<<<<< ours\nm\n||||||| original\nb\n=======\nt\n>>>>>>> theirs\nc\n");
}

// Random edits of texts with distinct lines (so every diff has one answer), kept apart by at
// least one untouched line: one side alone, both alike, or both differently.
struct RandomCase {
  std::string base, mine, theirs;
};

RandomCase random_case(std::mt19937& rng) {
  std::uniform_int_distribution<int> length(1, 40);
  const int n = length(rng);
  int fresh = 0;
  auto fresh_lines = [&](const char* tag, int count) {
    std::string s;
    for (int k = 0; k < count; ++k) s += std::string(tag) + std::to_string(fresh++) + "\n";
    return s;
  };
  RandomCase c;
  int pos = 0;
  std::uniform_int_distribution<int> kind(0, 5);
  std::uniform_int_distribution<int> small(0, 2);
  while (pos <= n) {
    // Keep at least one untouched line before every edit but the first.
    const int keep = pos == 0 ? small(rng) : 1 + small(rng);
    for (int k = 0; k < keep && pos < n; ++k, ++pos) {
      const std::string line = "b" + std::to_string(pos) + "\n";
      c.base += line;
      c.mine += line;
      c.theirs += line;
    }
    if (pos > n || (pos == n && small(rng) != 0)) break;
    const int removed = std::min(small(rng), n - pos);
    std::string old_part;
    for (int k = 0; k < removed; ++k) old_part += "b" + std::to_string(pos + k) + "\n";
    pos += removed;
    c.base += old_part;
    const int added_m = small(rng);
    const int added_t = small(rng);
    switch (kind(rng)) {
      case 0:  // mine alone
        c.mine += fresh_lines("m", added_m);
        c.theirs += old_part;
        break;
      case 1:  // theirs alone
        c.mine += old_part;
        c.theirs += fresh_lines("t", added_t);
        break;
      case 2: {  // both alike
        const std::string same = fresh_lines("s", added_m);
        c.mine += same;
        c.theirs += same;
        break;
      }
      case 3:  // both differently
        c.mine += fresh_lines("m", added_m);
        c.theirs += fresh_lines("t", added_t + 1);
        break;
      default:
        c.mine += old_part;
        c.theirs += old_part;
        break;
    }
    if (pos == n) break;
  }
  return c;
}

TEST(MergeTexts, RandomSeparatedEditsEqualGitMergeFile) {
  std::mt19937 rng(20261219);
  testing_support::TempDir dir;
  for (int round = 0; round < 150; ++round) {
    const RandomCase c = random_case(rng);
    const GitMerge git = git_merge_file(dir, c.base, c.mine, c.theirs);
    const auto ours = merge_texts(c.base, c.mine, c.theirs);
    ASSERT_EQ(ours.text, git.text) << "base:\n"
                                   << c.base << "mine:\n"
                                   << c.mine << "theirs:\n"
                                   << c.theirs;
    ASSERT_EQ(ours.conflicts, git.conflicts);
  }
}

}  // namespace
