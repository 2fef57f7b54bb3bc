#include "qm2-git/stash_list.hpp"

#include <gtest/gtest.h>

#include "git_fixture.hpp"
#include "qm2-git/sparse_mode.hpp"

namespace qm2::git {
namespace {

using namespace std::string_literals;

TEST(ParseStashLine, Table) {
  struct Case {
    std::string line;
    std::optional<StashListEntry> want;
  };
  const Case cases[] = {
      {"stash@{0}\0WIP on main: 1a2b3c4 Fix\0subj\0 1700000000 \0aaaa bbbb"s,
       StashListEntry{0, "1a2b3c4 Fix", "main", 1700000000, "aaaa"}},
      {"stash@{+3}\0On feature/x: my notes\0s\0x\0"s,
       StashListEntry{3, "my notes", "feature/x", 0, ""}},
      {"stash@{1}\0WIP on main\0s\0"
       "1\0p"s,
       StashListEntry{1, "WIP on main", "main", 1, "p"}},
      {"stash@{2}\0autostash\0s\0"
       "1\0p"s,
       StashListEntry{2, "autostash", std::nullopt, 1, "p"}},
      {"stash@{}\0On a: b\0s\0"
       "1\0p"s,
       std::nullopt},
      {"stash@{+}\0On a: b\0s\0"
       "1\0p"s,
       std::nullopt},
      {"stash@{-1}\0On a: b\0s\0"
       "1\0p"s,
       std::nullopt},
      {"stash@{x}\0On a: b\0s\0"
       "1\0p"s,
       std::nullopt},
      {"stash@{99999999999999999999}\0On a: b\0s\0"
       "1\0p"s,
       std::nullopt},
      {"stash@{0}\0On a: b\0s\0"
       "1"s,
       std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_stash_line(c.line), c.want) << c.line;
}

TEST(ParseStashList, RealStashes) {
  test::Repo repo;
  repo.dir.write("a.txt", "first change\n");
  test::git(repo.path(), {"stash", "push", "-q", "-m", "my notes"});
  repo.dir.write("a.txt", "second change\n");
  test::git(repo.path(), {"stash", "push", "-q"});
  const auto head = test::git(repo.path(), {"rev-parse", "HEAD"}).substr(0, 40);
  const auto list =
      parse_stash_list(test::git(repo.path(), {"stash", "list", std::string(STASH_LIST_FORMAT)}));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].index, 0u);
  EXPECT_EQ(list[0].branch, "main");
  EXPECT_TRUE(list[0].message.ends_with(" first")) << list[0].message;
  EXPECT_EQ(list[1].index, 1u);
  EXPECT_EQ(list[1].message, "my notes");
  EXPECT_EQ(list[1].base_commit, head);
  EXPECT_GT(list[1].timestamp, 1'600'000'000);
}

TEST(LineUtilities, Table) {
  EXPECT_EQ(non_empty_lines("a\n\n  \r\nb\n"), (std::vector<std::string>{"a", "  ", "b"}));
  EXPECT_FALSE(is_hex_hash("abcdef"));
  EXPECT_FALSE(is_hex_hash("abcdefg"));
  EXPECT_TRUE(is_hex_hash("ABCDEF0"));
  EXPECT_EQ(sparse_mode_from(true, std::vector<std::string>{}), SparseMode::disabled);
  EXPECT_EQ(sparse_mode_from(false, std::vector<std::string>{"/a/"}), SparseMode::noncone);
  EXPECT_EQ(sparse_mode_from(true, std::vector<std::string>{"/a/"}), SparseMode::cone);
  EXPECT_EQ(sparse_mode_from(true, std::nullopt), SparseMode::disabled);
}

TEST(UnionMergeLines, KeepsBothSidesAndContentThatLooksLikeMarkers) {
  const std::pair<std::string, std::string> cases[] = {
      {"a\n<<<<<<< HEAD\nb\n=======\nb\nc\n>>>>>>> theirs\n", "a\nb\nc\n"},
      {"", "\n"},
      {"<tag>\n<<<<<<< ours\n== heading\n||||||| base\nold\n=======\n> quote\n>>>>>>>\n",
       "<tag>\n== heading\n> quote\n"},
      {"x\n\ny\n\n", "x\n\ny\n"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(union_merge_lines(in), want) << in;
}

// The merge-file output of real git, with the diff3 style.
TEST(UnionMergeLines, RealDiff3Conflict) {
  test::Repo repo;
  repo.dir.write("base", "start\nmiddle\nend\n");
  repo.dir.write("ours", "start\nours\nend\n");
  repo.dir.write("theirs", "start\ntheirs\nend\n");
  facilities::process::Command c("git");
  c.cwd = repo.path();
  c.args = {"merge-file", "--diff3", "--stdout", "ours", "base", "theirs"};
  auto r = facilities::process::run(c);
  ASSERT_TRUE(r);
  EXPECT_EQ(union_merge_lines(r->out), "start\nours\ntheirs\nend\n");
}

}  // namespace
}  // namespace qm2::git
