/*
 * Runs the provider's read-only queries on temporary repositories: checking revisions, listing
 * commits and merges, paging the log and reading a file as of a revision. The handles combine a
 * context, a lock and a path, and tests replace one of these to reach a plain directory or a git
 * program that does not exist. Some queries turn failure into false or an empty result, while the
 * log and file queries return an error whose kind and text are checked.
 */
#include "qm2-git/provider.hpp"

#include <gtest/gtest.h>

#include "git_fixture.hpp"
#include "qm2-git/git_error.hpp"

namespace qm2::git {
namespace {

using test::git;

// The handles are built from members of the base, which are initialised before those of the
// derived struct.
struct Queries : test::Repo {
  GitRepoHandles handles{context, lock, dir.path()};
  std::string head() const {
    auto h = git(path(), {"rev-parse", "HEAD"});
    // Drops the newline that git prints after the hash.
    h.pop_back();
    return h;
  }
};

TEST(ProviderQueries, RevParseAndRevList) {
  Queries repo;
  EXPECT_TRUE(rev_parse_verify(repo.handles, "HEAD"));
  EXPECT_FALSE(rev_parse_verify(repo.handles, "nope"));
  EXPECT_FALSE(rev_parse_verify(repo.handles, ""));
  // A directory that is not a repository makes git fail, which also comes back as false.
  testing_support::TempDir plain;
  EXPECT_FALSE(rev_parse_verify({repo.context, repo.lock, plain.path()}, "HEAD"));
  const auto first = repo.head();
  repo.dir.write("a.txt", "two\n");
  git(repo.path(), {"commit", "-qam", "two"});
  EXPECT_EQ(rev_list_set(repo.handles, first + "..HEAD"),
            (std::unordered_set<std::string>{repo.head()}));
  EXPECT_TRUE(rev_list_set(repo.handles, "HEAD..HEAD").empty());
  // An unknown revision gives the same empty set as an empty range, so a caller cannot tell the
  // two apart.
  EXPECT_TRUE(rev_list_set(repo.handles, "unknown..HEAD").empty());
  std::unordered_set<std::string> set;
  // Lines are trimmed, carriage return included, and blank ones are skipped, so "a" and " a "
  // become one entry.
  lines_to_set("a\n a \n\nb\r\n", set);
  EXPECT_EQ(set, (std::unordered_set<std::string>{"a", "b"}));
}

// An argument that starts with "-" would be an option: "--output=<file>" makes log write a file.
TEST(ProviderQueries, OptionLikeRevisionsAreRefusedBeforeGitRuns) {
  Queries repo;
  const std::string out = (repo.path() / "written").string();
  EXPECT_FALSE(rev_parse_verify(repo.handles, "--output=" + out));
  EXPECT_TRUE(rev_list_set(repo.handles, "--output=" + out).empty());
  EXPECT_TRUE(first_parent_merges(repo.handles, "--output=" + out).empty());
  auto page = git_log_page(repo.handles, "--output=" + out, false, std::nullopt, std::nullopt);
  ASSERT_FALSE(page);
  EXPECT_TRUE(page.error().is<vcs::VcsErrorKind::Internal>());
  EXPECT_FALSE(read_file_at_revision(repo.handles, "--output=" + out, "a.txt"));
  // One check serves all five calls above, since each was given the same output path.
  EXPECT_FALSE(std::filesystem::exists(out));
}

TEST(ProviderQueries, LogPagesAndTheUnbornBranch) {
  Queries repo;
  for (int i = 0; i < 6; ++i)
    git(repo.path(), {"commit", "-q", "--allow-empty", "-m", "c" + std::to_string(i)});
  // A limit of 1 after skipping 5: the newest commit comes first, so c5 to c1 are skipped and c0
  // is left.
  auto page = git_log_page(repo.handles, "HEAD", false, 1u, 5u);
  ASSERT_TRUE(page);
  ASSERT_EQ(page->size(), 1u);
  EXPECT_EQ(page->at(0).message, "c0");
  auto missing = git_log_page(repo.handles, "nope", false, std::nullopt, std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_NE(git_error_detail(missing.error()), nullptr);

  // HEAD names a branch that has no commits yet. Git log fails there, but the query must return an
  // empty page and not an error.
  testing_support::TempDir fresh;
  git(fresh.path(), {"init", "-q", "-b", "main"});
  auto empty = git_log_page({repo.context, repo.lock, fresh.path()}, "HEAD", true, std::nullopt,
                            std::nullopt);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST(ProviderQueries, FirstParentMergesOfAnOctopus) {
  Queries repo;
  EXPECT_TRUE(first_parent_merges(repo.handles, "HEAD").empty());
  // Each branch starts from main and adds a file of its own, so the octopus merge has no
  // conflicts.
  for (const char* b : {"b1", "b2"}) {
    git(repo.path(), {"checkout", "-q", "-b", b, "main"});
    repo.dir.write(std::string(b) + ".txt", b);
    git(repo.path(), {"add", "."});
    git(repo.path(), {"commit", "-q", "-m", b});
  }
  git(repo.path(), {"checkout", "-q", "main"});
  const auto before = repo.head();
  git(repo.path(), {"merge", "-q", "--no-ff", "-m", "octopus", "b1", "b2"});
  const auto merges = first_parent_merges(repo.handles, "HEAD");
  ASSERT_EQ(merges.size(), 1u);
  EXPECT_EQ(merges[0].merge_id, repo.head());
  EXPECT_EQ(merges[0].first_parent, before);
  // The merge has three parents: main, b1 and b2. It still gives a single entry, with b1 as second
  // parent, and the cut to 40 characters removes the newline.
  EXPECT_EQ(merges[0].second_parent, git(repo.path(), {"rev-parse", "b1"}).substr(0, 40));
}

TEST(ProviderQueries, ReadFileAtRevision) {
  Queries repo;
  auto bytes = read_file_at_revision(repo.handles, "HEAD", "a.txt");
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, "one\n");
  auto missing = read_file_at_revision(repo.handles, "HEAD", "none.txt");
  ASSERT_FALSE(missing);
  const auto& f = std::get<vcs::VcsErrorKind::CommandFailed>(missing.error().value);
  // Git exits with 128 on a fatal error, and its message has to stay available to the caller.
  EXPECT_EQ(f.exit_code, 128);
  EXPECT_NE(f.stderr_text.find("none.txt"), std::string::npos);
  // Copies the context, so that the broken executable path does not affect the one the fixture
  // shares.
  auto ctx = std::make_shared<GitContext>(*repo.context);
  ctx->git_executable = repo.path() / "no-git";
  auto spawn = read_file_at_revision({ctx, repo.lock, repo.path()}, "HEAD", "a.txt");
  ASSERT_FALSE(spawn);
  const auto& s = std::get<vcs::VcsErrorKind::CommandFailed>(spawn.error().value);
  // No process ever ran, so -1 keeps this case apart from git's own exit codes.
  EXPECT_EQ(s.exit_code, -1);
  EXPECT_TRUE(s.stderr_text.starts_with("spawn failed: ")) << s.stderr_text;
}

// A filter can make a small blob large (a large-file pointer smudged to its content): the cap
// holds for the filtered bytes, and git is stopped rather than read to its end.
TEST(ProviderQueries, ReadFileAtRevisionStopsPastItsCap) {
  Queries repo;
  repo.dir.write(".gitattributes", "*.big filter=grow\n");
  repo.dir.write("p.big", "pointer\n");
  // The smudge filter ignores its input and writes 4,000,000 bytes, while the clean filter stores
  // the 8-byte text as it is.
  git(repo.path(), {"config", "filter.grow.smudge", "head -c 4000000 /dev/zero"});
  git(repo.path(), {"config", "filter.grow.clean", "cat"});
  git(repo.path(), {"add", "."});
  git(repo.path(), {"commit", "-qm", "big"});
  // 1 << 20 is 1,048,576, far above the stored 8 bytes and below the filtered size, so only a
  // limit on the filtered output can trip.
  const std::uint64_t cap = 1 << 20;
  auto capped = read_file_at_revision(repo.handles, "HEAD", "p.big", cap);
  ASSERT_FALSE(capped);
  EXPECT_EQ(vcs::display_vcs_error(capped.error()),
            "file too large to read: more than 1048576 bytes");
  auto whole = read_file_at_revision(repo.handles, "HEAD", "p.big");
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->size(), 4000000u);
  // The file is exactly 4 bytes long, so a result equal to the cap is still accepted.
  auto small = read_file_at_revision(repo.handles, "HEAD", "a.txt", 4);
  ASSERT_TRUE(small);
  EXPECT_EQ(*small, "one\n");
}

}  // namespace
}  // namespace qm2::git
