/*
 * Checks the readers of git's text output against two kinds of input: what a real git prints in a
 * test repository, and hand-written strings for shapes the real runs do not produce. The
 * real-output tests build a small history or working tree first, run git with the options that
 * give the wanted format, and compare ids with what rev-parse answers. Setup order matters,
 * because later steps name commits by their distance from HEAD. Where a test asserts the number of
 * results before indexing them, a short result ends that test instead of reading past the end.
 */
#include "qm2-git/parsers.hpp"

#include <gtest/gtest.h>

#include "git_fixture.hpp"

namespace qm2::git {
namespace {

using test::git;
using Code = GitFileStatus::Code;

// A history with a real merge: the first commit, one commit on "side", one on "main", and the
// merge of both, so four commits in total. The stored ids are compared directly with parsed ids.
struct History : test::Repo {
  std::string first, second, merge;
  History() {
    first = git(path(), {"rev-parse", "HEAD"});
    // rev-parse ends its answer with a line feed. Left in, it would make each comparison with a
    // parsed id fail.
    first.pop_back();
    test::git(path(), {"checkout", "-q", "-b", "side"});
    dir.write("s.txt", "s\n");
    git(path(), {"add", "s.txt"});
    // Each -m becomes a paragraph of its own, so an empty line separates subject and body, and the
    // body holds another one itself.
    git(path(), {"commit", "-q", "-m", "  spaced subject ", "-m", "body line\n\nmore"});
    second = git(path(), {"rev-parse", "HEAD"});
    second.pop_back();
    git(path(), {"checkout", "-q", "main"});
    dir.write("m.txt", "m\n");
    git(path(), {"add", "m.txt"});
    git(path(), {"commit", "-q", "-m", "main work"});
    // The two branches touch different files, so the merge cannot conflict, and it yields a commit
    // with two parents.
    git(path(), {"merge", "-q", "--no-ff", "-m", "merge side", "side"});
    merge = git(path(), {"rev-parse", "HEAD"});
    merge.pop_back();
  }
};

TEST(ParseLogRecords, RealLogOutput) {
  History repo;
  // Topological order puts children before their parents even when commits share the same second.
  // That is why the merge can be expected first and the root commit last.
  const auto out =
      git(repo.path(), {"log", "--format=" + std::string(COMMIT_LOG_FORMAT), "--topo-order"});
  const auto commits = parse_log_records(out);
  ASSERT_EQ(commits.size(), 4u);
  EXPECT_EQ(commits[0].id, repo.merge);
  EXPECT_EQ(commits[0].parents.size(), 2u);
  EXPECT_EQ(commits[0].message, "merge side");
  // The side and main commits have no fixed order between them, so the commit is looked up by id
  // rather than by position.
  const auto spaced = std::find_if(commits.begin(), commits.end(),
                                   [&](const auto& c) { return c.id == repo.second; });
  ASSERT_NE(spaced, commits.end());
  // The subject keeps its leading spaces (git trims the trailing ones).
  EXPECT_EQ(spaced->message, "  spaced subject\n\nbody line\n\nmore\n");
  EXPECT_EQ(spaced->author, "Test");
  EXPECT_EQ(spaced->author_email, "test@example.com");
  // The exact time is unknown to the test. The bound still tells a real time in seconds from the 0
  // that an unreadable field gives.
  EXPECT_GT(spaced->author_timestamp, 1'600'000'000);
  EXPECT_EQ(commits.back().id, repo.first);
  EXPECT_TRUE(commits.back().parents.empty());
  EXPECT_EQ(commits.back().author_id, std::nullopt);
}

TEST(ParseLogRecords, MalformedPiecesAndFields) {
  using namespace std::string_literals;
  // The s suffix keeps the NUL bytes: a plain literal turned into a string would end at the first
  // one, here at once.
  const std::string m = "\0COMMIT\0"s;
  // Builds one complete record: marker, id, author name, email and time, the same three for the
  // committer, then parents, subject and body, each ended by NUL. The committer time is written
  // with spaces around it to show that they do not spoil the number.
  auto rec = [&](std::string id, std::string at, std::string parents, std::string subject,
                 std::string body) {
    return m + id + "\0a\0a@x\0"s + at + "\0c\0c@x\0 12 \0"s + parents + "\0"s + subject + "\0"s +
           body + "\0\n"s;
  };
  // Five pieces go in and two records come out. The text before the first marker, the record with
  // a blank id and the piece with just three fields are dropped, while "abc" and "def" remain.
  const std::string out = "junk-before" + rec("   ", "1", "", "dropped", "") +
                          rec("abc", "xyz", "p1 p2", " s ", "\n\nb\n") + m +
                          "only\0three\0fields"s + rec("def", "", "", "subj", "");
  const auto c = parse_log_records(out);
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c[0].id, "abc");
  // "xyz" is no number. The time falls back to 0 and the record is kept.
  EXPECT_EQ(c[0].author_timestamp, 0);
  EXPECT_EQ(c[0].committer_timestamp, 12);
  EXPECT_EQ(c[0].parents, (std::vector<std::string>{"p1", "p2"}));
  // The line feeds that open the body are not doubled by the join: subject " s " and body
  // "\n\nb\n" end up with a single empty line between them.
  EXPECT_EQ(c[0].message, " s \n\nb\n");
  // With an empty body nothing is appended to the subject, not even a line feed.
  EXPECT_EQ(c[1].message, "subj");
  EXPECT_TRUE(parse_log_records("").empty());
}

TEST(ParseDiffListings, RealRawAndNumstat) {
  test::Repo repo;
  repo.dir.write("gone.txt", "x\n");
  // The content is unique in this commit and stays the same across the move, so -M can pair the
  // old name with the new one.
  repo.dir.write("old name.txt", std::string(200, 'r') + "\n");
  git(repo.path(), {"add", "."});
  git(repo.path(), {"commit", "-q", "-m", "more"});
  git(repo.path(), {"rm", "-q", "gone.txt"});
  git(repo.path(), {"mv", "old name.txt", "new name.txt"});
  repo.dir.write("a.txt", "one\ntwo\nthree\n");
  // The length is given because the literal contains NUL bytes, which would otherwise cut it to
  // four characters. Those NUL bytes also make git treat the file as binary.
  repo.dir.write("pic.png", std::string("\x89PNG\0\0", 6));
  git(repo.path(), {"add", "-A"});
  git(repo.path(), {"commit", "-q", "-m", "changes"});
  // One call prints the raw lines and the numstat lines together. Both parsers get this same text,
  // so each has to pass over the lines meant for the other.
  const auto out =
      git(repo.path(), {"diff-tree", "-r", "-M", "--raw", "--numstat", "HEAD~1", "HEAD"});
  const auto raw = parse_raw_diff(out);
  ASSERT_EQ(raw.size(), 4u) << out;
  // Matches by prefix because the path of a rename holds both names, the old one first. An entry
  // with the prefix must exist, since the iterator is dereferenced directly.
  auto find = [](const std::vector<FileChange>& v, std::string_view p) {
    return *std::find_if(v.begin(), v.end(),
                         [&](const FileChange& c) { return c.path.starts_with(p); });
  };
  EXPECT_EQ(find(raw, "a.txt").kind.code, ChangeKind::Code::Modified);
  const auto gone = find(raw, "gone.txt");
  EXPECT_EQ(gone.kind.code, ChangeKind::Code::Deleted);
  // A deleted file has no blob on the new side, so the id reported is the one from before the
  // deletion. Taking 40 characters drops the line feed after the id.
  EXPECT_EQ(gone.blob_id, git(repo.path(), {"rev-parse", "HEAD~1:gone.txt"}).substr(0, 40));
  const auto pic = find(raw, "pic.png");
  EXPECT_EQ(pic.kind.code, ChangeKind::Code::Added);
  EXPECT_TRUE(pic.is_binary);
  EXPECT_EQ(find(raw, "old name.txt").path, "old name.txt\tnew name.txt");
  EXPECT_EQ(find(raw, "old name.txt").kind.code, ChangeKind::Code::Renamed);

  const auto num = parse_numstat(out);
  const auto a = find(num, "a.txt");
  // The file's old single line "one" is still the first line, so two lines are added and none
  // removed.
  EXPECT_EQ(a.additions, 2u);
  EXPECT_EQ(a.deletions, 0u);
  const auto png = find(num, "pic.png");
  // For a binary file git prints "-" in place of both counts. These read as 0, and the flag is
  // what tells the file from an unchanged text.
  EXPECT_EQ(png.additions, 0u);
  EXPECT_TRUE(png.is_binary);
  EXPECT_TRUE(parse_numstat("-\t-\tdata.bin2\n")[0].is_binary);
  // Zero counts alone do not make a file binary: an empty text file has them too.
  EXPECT_FALSE(parse_numstat("0\t0\tempty.txt\n")[0].is_binary);
  EXPECT_TRUE(parse_numstat("1\tonly-two-fields\n").empty());
  // The first two tabs separate fields. A later one belongs to the path.
  EXPECT_EQ(parse_numstat("3\t1\twith\ttab.txt\n")[0].path, "with\ttab.txt");
}

TEST(ParseTreeListing, RealListingAndShapes) {
  test::Repo repo;
  repo.dir.write("bin/run.sh", "#!/bin/sh\necho hi\n");
  std::filesystem::permissions(repo.path() / "bin/run.sh", std::filesystem::perms::owner_all);
  // Git stores a link as a blob under mode 120000, so the kind must come from the mode and not
  // from the word "blob".
  std::filesystem::create_symlink("a.txt", repo.path() / "link");
  git(repo.path(), {"add", "."});
  git(repo.path(), {"commit", "-q", "-m", "tree"});
  const auto entries =
      parse_tree_listing(git(repo.path(), {"ls-tree", "-r", "-t", "-l", "--full-tree", "HEAD"}));
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[1].kind, GitEntryKind::Directory);
  // Git prints "-" as the size of a tree, which becomes an absent size rather than 0.
  EXPECT_EQ(entries[1].size, std::nullopt);
  EXPECT_EQ(entries[2].path, "bin/run.sh");
  EXPECT_EQ(entries[2].name, "run.sh");
  // Ten bytes for the first line and eight for the second, line feeds included.
  EXPECT_EQ(entries[2].size, 18u);
  EXPECT_EQ(entries[3].kind, GitEntryKind::Symlink);
  // The first line is a submodule, mode 160000 with type commit. The second has its id in capital
  // letters and gives no entry.
  const auto sub =
      parse_tree_listing("160000 commit 0123abcd       -\tlibs/sub\n100644 blob ABCDEF 1\tx\n");
  ASSERT_EQ(sub.size(), 1u);
  EXPECT_EQ(sub[0],
            (TreeEntry{std::nullopt, "sub", "libs/sub", "0123abcd", GitEntryKind::Submodule}));
}

// Plain ASCII lines and every other line read alike: white space, tabs, carriage returns,
// UTF-8 names, trailing white space (cut) and the shapes that are no entry.
TEST(ParseTreeListing, LineShapes) {
  using K = GitEntryKind;
  // An absent entry means that the line must be refused.
  struct Case {
    std::string line;
    std::optional<TreeEntry> entry;
  };
  const std::string id = "0123abc";
  // The accepted rows allow several spaces or a tab before the size, and take the name after the
  // last slash or backslash. A trailing no-break space is cut like a plain one. The refused rows
  // differ from the first by one detail each: a leading space, a doubled space, two sizes, an
  // empty path, no tab, or a "g" in the id.
  const Case cases[] = {
      {"100644 blob 0123abc 12\tdir/a b.txt", TreeEntry{12, "a b.txt", "dir/a b.txt", id, K::File}},
      {"040000 tree 0123abc       -\tdir", TreeEntry{std::nullopt, "dir", "dir", id, K::Directory}},
      {"120000 blob 0123abc\t7\tlink", TreeEntry{7, "link", "link", id, K::Symlink}},
      {"100644 blob 0123abc 12\tend space  ", TreeEntry{12, "end space", "end space", id, K::File}},
      {"100644 blob 0123abc 12\tcr\rin", TreeEntry{12, "cr\rin", "cr\rin", id, K::File}},
      {"100644 blob 0123abc 12\tcaf\xc3\xa9/\xc3\xbc.txt",
       TreeEntry{12, "\xc3\xbc.txt", "caf\xc3\xa9/\xc3\xbc.txt", id, K::File}},
      {"100644 blob 0123abc 12\tnb\xc2\xa0", TreeEntry{12, "nb", "nb", id, K::File}},
      {"100644 blob 0123abc 12\tback\\slash", TreeEntry{12, "slash", "back\\slash", id, K::File}},
      {" 100644 blob 0123abc 12\tlead", std::nullopt},
      {"100644  blob 0123abc 12\tpath", std::nullopt},
      {"100644 blob 0123abc 1 2\tpath", std::nullopt},
      {"100644 blob 0123abc 12\t", std::nullopt},
      {"100644 blob 0123abc 12 path", std::nullopt},
      {"100644 blob 0123abcg 12\tpath", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const auto entries = parse_tree_listing(c.line + "\n");
    if (!c.entry) {
      EXPECT_TRUE(entries.empty());
      continue;
    }
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0], *c.entry);
  }
  // Lines end at line feeds, a carriage return before one is dropped, empty lines are skipped.
  const auto two = parse_tree_listing("100644 blob 0123abc 1\ta\r\n\n100644 blob 0123abc 2\tb");
  // The second entry's line has no line feed at its end and still counts.
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0].path, "a");
  EXPECT_EQ(two[1].path, "b");
}

TEST(ParseStatusV2, RealStatusOfEveryKind) {
  test::Repo repo;
  repo.dir.write("b.txt", std::string(100, 'b') + "\n");
  repo.dir.write(".gitignore", "*.log\n");
  git(repo.path(), {"add", "."});
  git(repo.path(), {"commit", "-q", "-m", "b"});
  // git mv stages the move, so the rename shows in the index state while the working tree state
  // stays unchanged.
  git(repo.path(), {"mv", "b.txt", "c.txt"});
  // Changed but not staged, the opposite case: the index is unchanged and the working tree
  // modified.
  repo.dir.write("a.txt", "modified\n");
  repo.dir.write("new.txt", "n\n");
  git(repo.path(), {"add", "new.txt"});
  repo.dir.write("untracked file.txt", "u\n");
  repo.dir.write("x.log", "i\n");
  // With -z each path is ended by NUL and left unquoted, and the old name of a rename follows as a
  // field of its own. Ignored files are listed because of --ignored.
  const auto out = git(repo.path(), {"status", "--porcelain=v2", "-z", "--untracked-files=all",
                                     "--ignore-submodules=none", "--branch", "--ignored"});
  const auto s = parse_status_v2(out);
  EXPECT_EQ(s.branch, "main");
  EXPECT_FALSE(s.is_detached);
  EXPECT_FALSE(s.is_unborn);
  const std::string head_a = git(repo.path(), {"rev-parse", "HEAD:a.txt"}).substr(0, 40);
  // Each row gives the path, the index state, the working tree state, the submodule state and the
  // blob id in HEAD. The renamed file carries the id found under its old name, and new.txt has
  // none because HEAD lacks it. Tracked changes come first, then untracked files, then ignored
  // ones.
  const std::vector<StatusEntry> want = {
      {"a.txt", {Code::Unchanged, {}}, {Code::Modified, {}}, std::nullopt, head_a},
      {"c.txt",
       {Code::Renamed, "b.txt"},
       {Code::Unchanged, {}},
       std::nullopt,
       git(repo.path(), {"rev-parse", "HEAD:b.txt"}).substr(0, 40)},
      {"new.txt", {Code::Added, {}}, {Code::Unchanged, {}}, std::nullopt, std::nullopt},
      {"untracked file.txt",
       {Code::Untracked, {}},
       {Code::Untracked, {}},
       std::nullopt,
       std::nullopt},
      {"x.log", {Code::Ignored, {}}, {Code::Ignored, {}}, std::nullopt, std::nullopt},
  };
  EXPECT_EQ(s.entries, want);

  // The length counts both lines with their NULs, 23 and 25 bytes. Without it the text would stop
  // after the first line.
  const auto detached =
      parse_status_v2(std::string("# branch.oid (initial)\0# branch.head (detached)\0", 48));
  EXPECT_TRUE(detached.is_detached);
  EXPECT_TRUE(detached.is_unborn);
  EXPECT_EQ(detached.branch, std::nullopt);
  // The letters after S stand for a moved commit, modified content and untracked files, with a dot
  // where one does not apply. "N" means no submodule, so there is no state to return.
  EXPECT_EQ(parse_submodule_state("SC.U"), (SubmoduleState{true, false, true}));
  EXPECT_EQ(parse_submodule_state("N..."), std::nullopt);
  EXPECT_EQ(status_from_code('T').code, Code::Unchanged);
}

TEST(ParseConflicts, RealMergeConflict) {
  test::Repo repo;
  git(repo.path(), {"checkout", "-q", "-b", "other"});
  repo.dir.write("a.txt", "theirs\n");
  // This path is missing from the common ancestor, so adding it on both branches gives "both
  // added" instead of "both modified".
  repo.dir.write("both.txt", "theirs\n");
  git(repo.path(), {"add", "."});
  git(repo.path(), {"commit", "-q", "-m", "theirs"});
  git(repo.path(), {"checkout", "-q", "main"});
  repo.dir.write("a.txt", "ours\n");
  repo.dir.write("both.txt", "ours\n");
  git(repo.path(), {"add", "."});
  git(repo.path(), {"commit", "-q", "-m", "ours"});
  // The exit status is discarded because a merge that stops at conflicts reports failure, which is
  // the wanted state here.
  facilities::process::Command merge("git");
  merge.cwd = repo.path();
  merge.args = {"merge", "other"};
  (void)facilities::process::run(merge);
  const auto out = git(repo.path(), {"status", "--porcelain=v2", "-z"});
  EXPECT_EQ(parse_conflicts(out),
            (std::vector<ConflictEntry>{{"a.txt", ConflictKind::BothModified},
                                        {"both.txt", ConflictKind::BothAdded}}));
  // A leading space and a final line feed in place of NUL do not stop the line from being read. UD
  // means changed by us and deleted by them.
  EXPECT_EQ(parse_conflicts(" u UD N... 1 1 1 1 a b c x\n")[0].kind, ConflictKind::DeletedByThem);
}

TEST(ParseTagList, RealTags) {
  test::Repo repo;
  git(repo.path(), {"tag", "light"});
  git(repo.path(), {"tag", "-a", "rich", "-m", "release notes"});
  // An annotated tag is an object with an id of its own. Both tags are still expected to report
  // the commit they lead to.
  const auto head = git(repo.path(), {"rev-parse", "HEAD"}).substr(0, 40);
  const auto tags =
      parse_tag_list(git(repo.path(), {"tag", "-l", "--format=" + std::string(TAG_FORMAT)}));
  ASSERT_EQ(tags.size(), 2u);
  EXPECT_EQ(tags[0].name, "light");
  EXPECT_FALSE(tags[0].is_annotated);
  EXPECT_EQ(tags[0].oid, head);
  EXPECT_EQ(tags[0].tagger, std::nullopt);
  EXPECT_EQ(tags[1].name, "rich");
  EXPECT_TRUE(tags[1].is_annotated);
  EXPECT_EQ(tags[1].oid, head);
  EXPECT_EQ(tags[1].annotation, "release notes");
  EXPECT_EQ(tags[1].tagger_email, "<test@example.com>");
  EXPECT_TRUE(tags[1].timestamp.has_value());
  // Empty fields leave the time absent instead of turning it into 0.
  EXPECT_EQ(parse_tag_list("t\tid\tcommit\t\t\t\t\t\n")[0].timestamp, std::nullopt);
}

TEST(SmallReaders, CommitHashAheadBehindAndWorktreeKey) {
  test::Repo repo;
  repo.dir.write("a.txt", "again\n");
  const auto out = git(repo.path(), {"commit", "-am", "again"});
  EXPECT_EQ(parse_commit_hash(out),
            git(repo.path(), {"rev-parse", "--short", "HEAD"}).substr(0, 7));
  EXPECT_EQ(parse_commit_hash("[main (root-commit) 1a2b3c4] first\n"), "1a2b3c4");
  // Six hex digits are too few to be taken as a hash, while seven are accepted above.
  EXPECT_EQ(parse_commit_hash("[main 1a2b3c] short\n"), "");
  EXPECT_EQ(parse_commit_hash("nothing\n"), "");

  // "matches" tells a text that was understood but holds no count from one that was not
  // understood.
  struct AB {
    std::string text;
    bool matches;
    std::optional<std::uint32_t> ahead, behind;
  };
  // Empty brackets give a result without counts, whereas "[gone]" gives no result at all.
  for (const auto& c :
       {AB{"[ahead 2, behind 3]", true, 2, 3}, AB{"[ahead 1]", true, 1, std::nullopt},
        AB{"[behind 4]", true, std::nullopt, 4}, AB{"[]", true, std::nullopt, std::nullopt},
        AB{"[gone]", false, std::nullopt, std::nullopt}}) {
    const auto r = parse_ahead_behind(c.text);
    ASSERT_EQ(r.has_value(), c.matches) << c.text;
    if (r) {
      EXPECT_EQ(r->ahead, c.ahead) << c.text;
      EXPECT_EQ(r->behind, c.behind) << c.text;
    }
  }
  EXPECT_EQ(worktree_path_key("/w/Tree//"), "/w/Tree");
  // Both kinds of slash lead to the same key, but a difference in letter case keeps two paths
  // apart.
  EXPECT_EQ(worktree_path_key("\\w\\a\\b\\"), worktree_path_key("/w/a/b"));
  EXPECT_NE(worktree_path_key("/w/A"), worktree_path_key("/w/a"));
}

}  // namespace
}  // namespace qm2::git
