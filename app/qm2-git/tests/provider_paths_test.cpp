/*
 * Runs path unstaging, path checkout, head reset and submodule update against throwaway
 * repositories on disk, then asks git itself what changed. ManyFiles commits n generated files,
 * and the tests rebuild the same list with numbered(n) to edit, stage and pass them on. A list of
 * 21 paths reaches git through a temporary file in the git folder, so paths_files searches that
 * folder after success, failure and cancellation. The fault hook is shared state outside the
 * repositories, so the test that sets it has to put the old one back.
 */
#include "qm2-git/provider/paths.hpp"

#include <sys/stat.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "provider_fixture.hpp"
#include "qm2-git/git_error.hpp"
#include "qm2-git/provider/file_faults.hpp"

namespace qm2::git {
namespace {

using test::git;
using test::ProviderRepo;

// The names depend on n alone, so separate calls agree: 3 gives f0.txt, f1.txt and f2.txt, and 0
// gives an empty list.
std::vector<std::filesystem::path> numbered(std::size_t n) {
  std::vector<std::filesystem::path> p;
  for (std::size_t i = 0; i < n; ++i) p.emplace_back("f" + std::to_string(i) + ".txt");
  return p;
}

// Names of the leftover paths files in a git folder.
std::vector<std::string> paths_files(const std::filesystem::path& git_dir) {
  std::vector<std::string> found;
  for (const auto& e : std::filesystem::directory_iterator(git_dir)) {
    const auto name = e.path().filename().string();
    // The prefix has to match the names handed to write_pathspec_file, such as
    // "qm2_checkout_paths"; otherwise a leftover would go unseen.
    if (name.starts_with("qm2_")) found.push_back(name);
  }
  return found;
}

struct ManyFiles : ProviderRepo {
  explicit ManyFiles(std::size_t n) {
    // With no files to add, the commit below would have nothing to record and git would fail.
    if (n == 0) return;
    for (const auto& p : numbered(n)) dir.write(p, "base\n");
    git(path(), {"add", "."});
    git(path(), {"commit", "-qm", "many"});
  }
  void change_all(std::size_t n, bool stage) {
    for (const auto& p : numbered(n)) dir.write(p, "changed\n");
    if (stage) git(path(), {"add", "."});
  }
  // Compares the index with HEAD, one name per line, so an empty string means nothing is staged.
  std::string staged() const { return git(path(), {"diff", "--cached", "--name-only"}); }
};

TEST(PathOperations, UnstageAndCheckoutAtTwentyAndTwentyOnePaths) {
  // Both sides of the list length named in the test have to behave alike.
  for (std::size_t n : {20u, 21u}) {
    SCOPED_TRACE(n);
    ManyFiles repo(n);
    repo.change_all(n, true);
    ASSERT_TRUE(unstage_paths(repo.handles, numbered(n)));
    EXPECT_EQ(repo.staged(), "");
    EXPECT_EQ(repo.dir.read("f0.txt"), "changed\n");  // the working file stays
    ASSERT_TRUE(checkout_paths(repo.handles, "HEAD", numbered(n), {}));
    // The last file of the list (f19.txt or f20.txt) shows that the tail was not cut off.
    EXPECT_EQ(repo.dir.read("f" + std::to_string(n - 1) + ".txt"), "base\n");
    EXPECT_TRUE(paths_files(repo.path() / ".git").empty());
  }
}

TEST(PathOperations, LongListsInALinkedWorktree) {
  ManyFiles repo(21);
  testing_support::TempDir wt_root;
  const auto wt = wt_root.path() / "wt";
  git(repo.path(), {"worktree", "add", "-q", "-b", "side", wt.string()});
  // Shares the context and lock of the main repository; only the working folder differs.
  const GitRepoHandles handles{repo.context, repo.lock, wt};
  for (const auto& p : numbered(21)) std::ofstream(wt / p) << "changed\n";
  git(wt, {"add", "."});
  ASSERT_TRUE(unstage_paths(handles, numbered(21)));
  EXPECT_EQ(git(wt, {"diff", "--cached", "--name-only"}), "");
  ASSERT_TRUE(checkout_paths(handles, "HEAD", numbered(21), {}));
  EXPECT_EQ(git(wt, {"status", "--porcelain"}), "");
  // A linked worktree has its own git folder below the main one, so a leftover would lie here and
  // not in .git itself.
  EXPECT_TRUE(paths_files(repo.path() / ".git" / "worktrees" / "wt").empty());
}

// A name that looks like a pattern names only itself.
TEST(PathOperations, GlobLookAlikesAreLiteral) {
  // Without padding the list holds one path, with padding 22, so the literal reading is checked
  // for a short and a long list.
  for (std::size_t pad : {0u, 21u}) {
    SCOPED_TRACE(pad);
    ManyFiles repo(pad);
    repo.commit_file("a[b].psd", "glob\n", "glob");
    repo.commit_file("ab.psd", "plain\n", "plain");
    repo.dir.write("a[b].psd", "edited glob\n");
    repo.dir.write("ab.psd", "edited plain\n");
    auto list = numbered(pad);
    list.emplace_back("a[b].psd");
    ASSERT_TRUE(checkout_paths(repo.handles, "HEAD", list, {}));
    EXPECT_EQ(repo.dir.read("a[b].psd"), "glob\n");
    // Read as a pattern, "a[b].psd" matches "ab.psd", and this edit would have been overwritten.
    EXPECT_EQ(repo.dir.read("ab.psd"), "edited plain\n");
    git(repo.path(), {"add", "ab.psd"});
    ASSERT_TRUE(unstage_paths(repo.handles, {"a[b].psd"}));
    EXPECT_EQ(repo.staged(), "ab.psd\n");
  }
}

TEST(PathOperations, EmptyListsRunNoGit) {
  ProviderRepo repo;
  auto ctx = std::make_shared<GitContext>(*repo.context);
  // No such program exists, so a call that started git would fail; success with an empty list
  // means none was started.
  ctx->git_executable = repo.path() / "no-such-git";
  const GitRepoHandles broken{ctx, repo.lock, repo.path()};
  EXPECT_TRUE(unstage_paths(broken, {}));
  EXPECT_TRUE(checkout_paths(broken, "HEAD", {}, {}));
  EXPECT_FALSE(unstage_paths(broken, {"a.txt"}));  // and git would have run otherwise
}

TEST(PathOperations, PathsFileIsPrivateNulSeparatedAndInTheGitFolder) {
  ProviderRepo repo;
  // A newline inside a name rules out newline-separated lists, which is why the file ends names
  // with NUL.
  const std::vector<std::filesystem::path> paths = {"a b.txt", "line\nbreak.txt", "c.txt"};
  auto file = write_pathspec_file(repo.handles, paths, "qm2_checkout_paths");
  ASSERT_TRUE(file);
  const auto p = file->path();
  EXPECT_EQ(p.parent_path(), repo.path() / ".git");
  EXPECT_TRUE(p.filename().string().starts_with("qm2_checkout_paths."));
  EXPECT_TRUE(p.filename().string().ends_with(".tmp"));
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The length is given because a plain literal would stop at its first NUL: 8 + 15 + 6 = 29
  // bytes, with a NUL after the last name too.
  EXPECT_EQ(repo.dir.read(".git/" + p.filename().string()),
            std::string("a b.txt\0line\nbreak.txt\0c.txt\0", 29));
  EXPECT_EQ(
      pathspec_args(paths, &*file),
      (std::vector<std::string>{"--pathspec-from-file=" + p.string(), "--pathspec-file-nul"}));
  auto second = write_pathspec_file(repo.handles, paths, "qm2_checkout_paths");
  ASSERT_TRUE(second);
  EXPECT_NE(second->path(), p);  // two at once never share a file
  // Assigning over the first file deletes it from disk; p is a copy of its path, so it can still
  // be checked.
  file = std::move(*second);
  EXPECT_FALSE(std::filesystem::exists(p));

  testing_support::TempDir plain;
  // A folder outside any repository has no git folder to hold the file, which surfaces as an Io
  // error.
  auto none = write_pathspec_file({repo.context, repo.lock, plain.path()}, paths, "x");
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().is<vcs::VcsErrorKind::Io>());
}

TEST(PathOperations, AnUnwritablePathsFileRunsNoGit) {
  ManyFiles repo(21);
  repo.change_all(21, true);
  // Fails only the "pathspec" step, as a full disk would, and lets other steps through.
  auto previous = set_worktree_fault_hook([](std::string_view step, const std::filesystem::path&) {
    return step == "pathspec" ? std::make_error_code(std::errc::no_space_on_device)
                              : std::error_code();
  });
  auto r = unstage_paths(repo.handles, numbered(21));
  // Restored before the assertions, because a failing ASSERT leaves the test at once and the hook
  // would stay set for later tests.
  set_worktree_fault_hook(previous);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<vcs::VcsErrorKind::Io>());
  EXPECT_NE(repo.staged(), "");  // nothing was unstaged
}

TEST(PathOperations, GitFailureStillRemovesThePathsFile) {
  ManyFiles repo(21);
  auto r = checkout_paths(repo.handles, "no-such-revision", numbered(21), {});
  ASSERT_FALSE(r);
  // The detail shows that git ran and rejected the revision, so the paths file had been needed.
  EXPECT_NE(git_error_detail(r.error()), nullptr);
  EXPECT_TRUE(paths_files(repo.path() / ".git").empty());
}

// The checkout is abandoned while git waits in its hook: the run ends, no process is left,
// and the paths file goes with it.
TEST(PathOperations, AbandonedCheckoutLeavesNoPathsFile) {
  ManyFiles repo(21);
  repo.change_all(21, false);
  const auto started = repo.path() / "started.fifo";
  const auto hold = repo.path() / "hold.fifo";
  test::make_fifo(started);
  test::make_fifo(hold);
  // The hook reports its process id through the first fifo, then blocks on the second, which
  // nobody writes to. Git therefore stays in the middle of the run until it is cancelled.
  repo.dir.write(".git/hooks/post-checkout", "#!/bin/sh\necho $$ > '" + started.string() +
                                                 "'\ncat '" + hold.string() + "' >/dev/null\n");
  std::filesystem::permissions(repo.path() / ".git/hooks/post-checkout",
                               std::filesystem::perms::owner_all);
  vcs::CancelToken token;
  std::expected<void, vcs::VcsErrorKind> result;
  // checkout_paths blocks while the hook waits, so it runs on its own thread and leaves this one
  // free to cancel.
  std::thread run([&] { result = checkout_paths(repo.handles, "HEAD", numbered(21), token); });
  const auto lines = test::read_fifo_lines(started, 1);
  ASSERT_EQ(lines.size(), 1u);
  const pid_t hook = std::stoi(lines[0]);
  // Seen while git is still running, this keeps the final emptiness check from passing merely
  // because no file was ever made.
  EXPECT_FALSE(paths_files(repo.path() / ".git").empty());
  token.cancel();
  run.join();
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().is<vcs::VcsErrorKind::Cancelled>());
  EXPECT_FALSE(test::process_alive(hook));
  EXPECT_TRUE(paths_files(repo.path() / ".git").empty());
}

TEST(PathOperations, ResetSoftKeepsAndHardDiscards) {
  ProviderRepo repo;
  repo.commit_file("a.txt", "two\n", "second");
  const auto first = repo.rev("HEAD~1");
  ASSERT_TRUE(reset_head_to(repo.handles, first, false));
  EXPECT_EQ(repo.rev("HEAD"), first);
  // The soft reset moved HEAD but left the index at "two", so a.txt now counts as staged against
  // the first commit.
  EXPECT_EQ(git(repo.path(), {"diff", "--cached", "--name-only"}), "a.txt\n");
  // HEAD is already there; this call only drops the index and working file changes.
  ASSERT_TRUE(reset_head_to(repo.handles, first, true));
  EXPECT_EQ(repo.dir.read("a.txt"), "one\n");
  EXPECT_FALSE(reset_head_to(repo.handles, "--hard", false));  // refused, not an option
  auto bad = reset_head_to(repo.handles, "nope", true);
  ASSERT_FALSE(bad);
  EXPECT_NE(git_error_detail(bad.error()), nullptr);
}

TEST(SubmoduleUpdate, ArgumentsAndARealUpdate) {
  struct Case {
    SubmoduleUpdate request;
    std::vector<std::string> args;
  };
  // The three flags stand for init, recursive and force in that order, and paths follow "--" so
  // that none is read as an option.
  const Case cases[] = {
      {{{}, true, true, false}, {"submodule", "update", "--init", "--recursive"}},
      {{{"libs/a"}, false, false, true}, {"submodule", "update", "--force", "--", "libs/a"}},
      {{}, {"submodule", "update"}},
  };
  for (const auto& c : cases) EXPECT_EQ(submodule_update_args(c.request), c.args);

  ProviderRepo lib;
  ProviderRepo repo;
  auto [tx, rx] = vcs::new_progress_relay();
  vcs::OperationContext control{vcs::CancelToken(), tx, nullptr};
  ASSERT_TRUE(submodule_update(repo.handles, {{}, true, true, false}, control));  // none yet
  EXPECT_FALSE(rx.try_recv());  // and nothing to report
  // Git refuses file transport for submodules by default, so the local library needs this
  // permission.
  git(repo.path(), {"-c", "protocol.file.allow=always", "submodule", "add", "-q",
                    "file://" + lib.path().string(), "libs/lib"});
  git(repo.path(), {"commit", "-qm", "sub"});
  // Empties the submodule folder, so a.txt can only return through the update below.
  git(repo.path(), {"submodule", "deinit", "-q", "-f", "libs/lib"});
  EXPECT_FALSE(std::filesystem::exists(repo.path() / "libs/lib/a.txt"));
  git(repo.path(), {"config", "protocol.file.allow", "always"});
  ASSERT_TRUE(submodule_update(repo.handles, {{}, true, true, false}, control));
  EXPECT_EQ(repo.dir.read("libs/lib/a.txt"), "one\n");
}

}  // namespace
}  // namespace qm2::git
