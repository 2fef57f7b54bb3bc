// File names that are not UTF-8 (Latin-1 "café" here) in a real repository: git's output is
// read as bytes, success is its exit status, and one such name leaves unrelated work alone.

#include <gtest/gtest.h>

#include <fstream>

#include "facilities/text/utf8_lossy.hpp"
#include "provider_fixture.hpp"
#include "qm2-git/provider/queries.hpp"
#include "qm2-git/provider/stage_commit.hpp"
#include "qm2-git/provider/stash.hpp"

namespace qm2::git {
namespace {

using test::git;

// In UTF-8 the byte 0xE9 would have to be followed by continuation bytes, and a dot follows
// instead, so the name is invalid. The dot also ends the hex escape in the literal.
const std::string kLatin1Name = "caf\xe9.txt";

void write_raw(const std::filesystem::path& dir, const std::string& name, const std::string& text) {
  std::ofstream(dir / name, std::ios::binary) << text;
}

TEST(RawNames, CommitOfAStagedLatin1NameIsReportedAsTheCommitItMade) {
  test::ProviderRepo repo;
  write_raw(repo.path(), kLatin1Name, "bytes\n");
  git(repo.path(), {"add", "--", kLatin1Name});
  // No paths are listed, so the commit takes what was staged above.
  auto hash = commit_paths(repo.handles, "latin-1 name", {}, {});
  ASSERT_TRUE(hash) << vcs::display_vcs_error(hash.error());
  // Compares by prefix, which also accepts an abbreviated hash.
  EXPECT_TRUE(repo.rev("HEAD").starts_with(*hash)) << *hash;
  // Without -z git would quote the name and print the byte as an octal escape; with it the raw
  // bytes arrive, ended by a NUL.
  EXPECT_EQ(git(repo.path(), {"ls-tree", "-z", "--name-only", "HEAD", "--", kLatin1Name}),
            kLatin1Name + '\0');
}

TEST(RawNames, StatusListsTheNameAsBytesBesideUnrelatedChanges) {
  test::ProviderRepo repo;
  write_raw(repo.path(), kLatin1Name, "u\n");
  repo.dir.write("a.txt", "changed\n");
  auto status = git_status(repo.handles, {});
  ASSERT_TRUE(status) << vcs::display_vcs_error(status.error());
  std::vector<std::string> paths;
  for (const auto& e : status->entries) paths.push_back(e.path);
  // Sorting keeps the check independent of the order in which the entries are reported.
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, (std::vector<std::string>{"a.txt", kLatin1Name}));
}

TEST(RawNames, StashOfEverythingKeepsTheUserWorkWhenOneNameIsNotUtf8) {
  test::ProviderRepo repo;
  write_raw(repo.path(), kLatin1Name, "tracked\n");
  git(repo.path(), {"add", "--", kLatin1Name});
  // Committed first, so that the edit below is an unstaged change to a tracked file, next to the
  // staged change to a.txt.
  git(repo.path(), {"commit", "-q", "-m", "latin-1"});
  write_raw(repo.path(), kLatin1Name, "edited\n");
  repo.dir.write("a.txt", "changed\n");
  git(repo.path(), {"add", "a.txt"});
  StashPushRequest request;
  request.message = "mine";
  auto r = stash_push(repo.handles, request);
  ASSERT_TRUE(r) << vcs::display_vcs_error(r.error());
  // An empty status means that both the staged and the unstaged change were put into the stash.
  EXPECT_EQ(test::trimmed(git(repo.path(), {"status", "--porcelain"})), "");
  EXPECT_EQ(test::trimmed(git(repo.path(), {"stash", "list", "--format=%s"})), "On main: mine");
  git(repo.path(), {"stash", "pop", "-q"});
  // Read as binary, after the pop, to prove that the edit survived under its original bytes.
  std::ifstream in(repo.path() / kLatin1Name, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "edited\n");
}

TEST(RawNames, RunnerKeepsOutputBytesAndMakesTheFailureTextValid) {
  test::ProviderRepo repo;
  write_raw(repo.path(), kLatin1Name, "x\n");
  auto listed = run_git_command(repo.command({"ls-files", "-z", "--others"}), {});
  ASSERT_TRUE(listed) << vcs::display_vcs_error(listed.error());
  // On success the output is passed on byte for byte, including the invalid byte and the closing
  // NUL.
  EXPECT_EQ(listed->stdout_text, kLatin1Name + '\0');

  // git echoes the name on its error stream.
  auto failed = run_git_command(repo.command({"checkout", "--", "nope-" + kLatin1Name}), {});
  ASSERT_FALSE(failed);
  const auto* f = std::get_if<vcs::VcsErrorKind::CommandFailed>(&failed.error().value);
  ASSERT_NE(f, nullptr) << vcs::display_vcs_error(failed.error());
  // Error text is meant for display, so unlike the output it has to be valid UTF-8.
  EXPECT_TRUE(facilities::text::is_valid_utf8(f->stderr_text));
  // The single byte 0xE9 has become the three bytes EF BF BD, the replacement character U+FFFD,
  // and the text around it is unchanged.
  EXPECT_NE(f->stderr_text.find("nope-caf\xef\xbf\xbd.txt"), std::string::npos) << f->stderr_text;
}

}  // namespace
}  // namespace qm2::git
