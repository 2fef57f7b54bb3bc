/*
 * Runs real Git and git-lfs on repositories built in temporary folders, and checks the argument
 * list, the files that arrive, the reported percentages and what is left after a failure or a
 * cancel. Origin builds the source repository, the Git context lets file URLs through, Progress
 * gathers percentages on a thread of its own, and FakeLfs puts a script ahead of the installed
 * git-lfs. Two tests go through create_project instead of the clone function, so they also see the
 * folder clean-up and the project store. The scripts hand other subcommands to /usr/bin/git-lfs,
 * which must exist.
 */
#include "qm2-project-service/git_clone.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "lifecycle_fixture.hpp"
#include "qm2-project-service/create.hpp"
#include "testing/temp_dir.hpp"

namespace qm2::project_service::test {
namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;

TEST(GitCloneArgs, OptionsThenTheSeparatorBeforeUrlAndFolder) {
  GitCloneOptions o;
  o.depth = 3;
  o.branch = "dev";
  // Only the last component of the folder is passed, "game" for "/w/game", so the parent has to be
  // the working directory of the command.
  EXPECT_EQ(git_clone_args(o, "https://h/r.git", "/w/game"),
            (std::vector<std::string>{"clone", "--progress", "--depth", "3", "--branch", "dev",
                                      "--", "https://h/r.git", "game"}));
  // A URL that looks like an option stays behind the separator, where Git reads it as a plain
  // argument. The path "/" has no last component, hence the empty final string.
  GitCloneOptions sparse;
  sparse.sparse = true;
  EXPECT_EQ(
      git_clone_args(sparse, "--upload-pack=x", "/"),
      (std::vector<std::string>{"clone", "--progress", "--sparse", "--", "--upload-pack=x", ""}));
}

// A bare origin with a committed LFS object, a ".qm" folder, a folder below and a submodule.
struct Origin {
  // Declared first because the two paths below are initialised from it, and members are
  // initialised in declaration order.
  TempDir dir{"origin"};
  fs::path bare = dir / "origin.git";
  fs::path sub = dir / "sub.git";
  std::string url() const { return "file://" + bare.string(); }
  Origin() {
    const fs::path subwork = dir / "subwork";
    make_git_repo(subwork);
    write_file(subwork / "inner.txt", "inner\n");
    run_git(subwork, {"add", "."});
    run_git(subwork, {"commit", "-q", "-m", "sub"});
    run_git(dir.path(), {"clone", "-q", "--bare", subwork.string(), sub.string()});

    const fs::path work = dir / "work";
    make_git_repo(work);
    run_git(work, {"lfs", "install", "--local"});
    // Tracking comes before the add below, so big.bin is committed as an LFS pointer and its 2048
    // bytes travel separately as an LFS object.
    run_git(work, {"lfs", "track", "*.bin"});
    write_file(work / "art" / "big.bin", std::string(2048, 'x'));
    write_file(work / "top.txt", "top\n");
    write_file(work / ".qm" / "project.ini", "[p]\n");
    write_file(work / "levels" / "one.txt", "one\n");
    run_git(work, {"add", "."});
    run_git(work, {"submodule", "add", "-q", "file://" + sub.string(), "libs/sub"});
    run_git(work, {"commit", "-q", "-m", "init"});
    run_git(dir.path(), {"init", "-q", "--bare", bare.string()});
    run_git(work, {"remote", "add", "origin", url()});
    run_git(work, {"push", "-q", "origin", "HEAD:main"});
    // A new bare repository's HEAD follows the machine's default branch name. If that is not main,
    // a clone would find no branch to check out.
    run_git(bare, {"symbolic-ref", "HEAD", "refs/heads/main"});
  }
};

// A git-lfs of the test's own first on PATH while it lives.
struct FakeLfs {
  // Read before the constructor changes PATH, so the destructor can put it back. PATH belongs to
  // the whole process, so commands started meanwhile see the script as well.
  std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  FakeLfs(const fs::path& bin, const std::string& body) {
    write_file(bin / "git-lfs", "#!/bin/sh\n" + body);
    fs::permissions(bin / "git-lfs", fs::perms::owner_all);
    setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);
  }
  ~FakeLfs() { setenv("PATH", old_path.c_str(), 1); }
};

GitRunContext git_context() {
  auto context = std::make_shared<git::GitContext>();
  // Git by default refuses file URLs when it clones submodules, and the origin's submodule has
  // one.
  context->extra_config = {{"protocol.file.allow", "always"}};
  return GitRunContext{context, git::GitRunLock()};
}

// Every percentage the relay delivered, in order.
struct Progress {
  // The drain thread writes percents without a lock, so the vector may be read only after finish()
  // has joined it.
  vcs::OperationContext ctx;
  std::vector<int> percents;
  std::thread drain;
  Progress() {
    auto [sender, receiver] = vcs::new_progress_relay();
    ctx.progress = sender;
    drain = std::thread([this, receiver = std::move(receiver)]() mutable {
      // Ends when recv() has nothing more to give, which needs the senders to be gone.
      while (auto update = receiver.recv()) {
        if (auto* p = std::get_if<vcs::ProgressUpdate::Percent>(&update->value))
          percents.push_back(p->value);
      }
    });
  }
  // Waits for every forwarder to let go.
  void finish() {
    // The reset has to come before the join: while this context still holds its sender, the drain
    // thread keeps waiting.
    ctx.progress.reset();
    drain.join();
  }
};

TEST(CloneGitProject, AFullCloneFetchesLfsContentAndSubmodulesWithProgressInItsRanges) {
  Origin origin;
  TempDir dest{"dest"};
  const fs::path target = dest / "game";
  Progress progress;
  GitCloneOptions options;
  options.pull_lfs = true;
  auto done = clone_git_project(options, git_context(), origin.url(), target, progress.ctx);
  // Called before the first ASSERT, since a failed one returns early and destroying a thread that
  // is still joinable ends the program.
  progress.finish();
  ASSERT_TRUE(done) << vcs::display_vcs_error(done.error());
  EXPECT_EQ(read_file(target / "art" / "big.bin"), std::string(2048, 'x'));
  EXPECT_EQ(read_file(target / "libs" / "sub" / "inner.txt"), "inner\n");
  EXPECT_EQ(read_file(target / "levels" / "one.txt"), "one\n");
  // The repository's own LFS hooks are installed.
  EXPECT_EQ(trimmed_git(target, {"config", "--local", "filter.lfs.process"}),
            "git-lfs filter-process");
  ASSERT_FALSE(progress.percents.empty());
  // Repeated values are allowed, but a step backwards is not, even where one stage of the recipe
  // hands over to the next.
  for (std::size_t i = 1; i < progress.percents.size(); ++i)
    EXPECT_LE(progress.percents[i - 1], progress.percents[i]);
  // The first value must fall in the clone's own share, which ends at 10.
  EXPECT_LE(progress.percents.front(), 10);
}

TEST(CloneGitProject, ASparseCloneKeepsTheTopLevelAndTheSettingsFolder) {
  Origin origin;
  TempDir dest{"dest"};
  const fs::path target = dest / "game";
  vcs::OperationContext ctx;
  GitCloneOptions options;
  options.sparse = true;
  options.pull_lfs = true;
  auto done = clone_git_project(options, git_context(), origin.url(), target, ctx);
  ASSERT_TRUE(done) << vcs::display_vcs_error(done.error());
  EXPECT_EQ(read_file(target / "top.txt"), "top\n");
  // A sparse clone begins with only the files at the top level, so this one shows that the
  // settings folder was added afterwards, while levels stays out.
  EXPECT_TRUE(fs::exists(target / ".qm" / "project.ini"));
  EXPECT_FALSE(fs::exists(target / "levels" / "one.txt"));
  EXPECT_EQ(trimmed_git(target, {"config", "core.sparseCheckout"}), "true");
}

TEST(CloneGitProject, ACloneProgressNeverPassesItsTenPercent) {
  Origin origin;
  TempDir dest{"dest"};
  Progress progress;
  GitCloneOptions options;  // no LFS pull: only the clone and the submodules report
  auto done = clone_git_project(options, git_context(), origin.url(), dest / "g", progress.ctx);
  progress.finish();
  ASSERT_TRUE(done) << vcs::display_vcs_error(done.error());
  // Values from 11 to 94 belong to the LFS pull, which is off here. One of them would mean that
  // the clone or the submodule stage had left its range.
  for (int p : progress.percents) EXPECT_TRUE(p <= 10 || p >= 95) << p;
}

TEST(CloneGitProject, WithoutAWorkingGitLfsTheCloneStillSucceeds) {
  Origin origin;
  TempDir dest{"dest"};
  // This machine's configuration and hook templates call git-lfs during every checkout, so
  // only the recipe's own two steps fail here.
  FakeLfs broken(dest / "bin",
                 "case \"$1\" in install|pull) echo 'git-lfs: broken' >&2; exit 127;; esac\n"
                 "exec /usr/bin/git-lfs \"$@\"\n");
  vcs::OperationContext ctx;
  GitCloneOptions options;
  options.pull_lfs = true;
  auto done = clone_git_project(options, git_context(), origin.url(), dest / "g", ctx);
  ASSERT_TRUE(done) << vcs::display_vcs_error(done.error());
  // The submodule stage comes after the LFS steps, so its file shows that the recipe went on past
  // their failure.
  EXPECT_EQ(read_file(dest / "g" / "libs" / "sub" / "inner.txt"), "inner\n");
  // The object was never pulled: it stays a pointer file.
  EXPECT_NE(read_file(dest / "g" / "art" / "big.bin").find("git-lfs"), std::string::npos);
}

TEST(CloneGitProject, AUrlThatReadsAsAnOptionRunsNothing) {
  TempDir dir{"smuggle"};
  // Exists only if Git took the URL as an option and ran the touch command in it.
  const fs::path witness = dir / "ran";
  // git takes a bare folder named x.git as the repository when the URL is an option.
  run_git(dir.path(), {"init", "-q", "--bare", (dir / "x.git").string()});
  auto store = *core::open_project_store(dir / "data");
  CreateProjectRequest r;
  r.projects = store;
  r.git = git_context();
  r.name = "x";
  r.path = (dir / "x.git").string() + "-clone";
  r.remote_url = "--upload-pack=touch " + witness.string();
  r.clone_marker_dir = dir / "data" / "clones";
  auto out = create_project(r);
  ASSERT_FALSE(out);
  EXPECT_FALSE(fs::exists(witness));
  EXPECT_FALSE(fs::exists(r.path));
  EXPECT_TRUE(store->list_all_projects()->empty());
}

TEST(CloneGitProject, AFailedCloneTakesBackTheFolderAndARetryClonesAgain) {
  Origin origin;
  TempDir dest{"dest"};
  auto store = *core::open_project_store(dest / "data");
  CreateProjectRequest r;
  r.projects = store;
  r.git = git_context();
  r.name = "g";
  r.path = (dest / "g").string();
  // Nothing creates missing.git, so Git itself fails, with exit code 128.
  r.remote_url = "file://" + (dest / "missing.git").string();
  r.clone_marker_dir = dest / "data" / "clones";
  auto failed = create_project(r);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().display().find("command failed (exit 128)"), std::string::npos)
      << failed.error().display();
  EXPECT_FALSE(fs::exists(r.path));
  // The same request is used again with only the URL changed, so success also shows that the
  // failed attempt left nothing that blocks the folder.
  r.remote_url = origin.url();
  auto cloned = create_project(r);
  ASSERT_TRUE(cloned) << cloned.error().display();
  EXPECT_EQ(cloned->remote_url, origin.url());
  EXPECT_EQ(cloned->vcs_type, core::VcsType::Git);
  EXPECT_EQ(read_file(dest / "g" / "top.txt"), "top\n");
}

TEST(CloneGitProject, CancellingDuringTheLfsPullStopsTheRecipe) {
  Origin origin;
  TempDir dest{"dest"};
  // A git-lfs that waits forever stands in for a long download.
  const fs::path pulling = dest / "pulling";
  // The exec replaces the shell with sleep, so no shell is left between git-lfs's caller and the
  // waiting process. The touched file tells the canceller that the pull has begun.
  FakeLfs lfs(dest / "bin", "case \"$1\" in pull) touch '" + pulling.string() +
                                "'; exec sleep 600;; esac\nexec /usr/bin/git-lfs \"$@\"\n");
  vcs::OperationContext ctx;
  GitCloneOptions options;
  options.pull_lfs = true;
  std::thread canceller([&] {
    // Waits at most 1200 times 50 ms, one minute, then cancels anyway, so a pull that never starts
    // cannot keep this thread running.
    for (int i = 0; i < 1200 && !fs::exists(pulling); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ctx.token.cancel();
  });
  auto done = clone_git_project(options, git_context(), origin.url(), dest / "g", ctx);
  // Joined before the assertions, because an early return with the thread still joinable would end
  // the program.
  canceller.join();
  ASSERT_FALSE(done);
  EXPECT_EQ(vcs::display_vcs_error(done.error()), "operation cancelled");
  // Neither the index refresh nor the submodules ran.
  EXPECT_FALSE(fs::exists(dest / "g" / "libs" / "sub" / "inner.txt"));
}

}  // namespace
}  // namespace qm2::project_service::test
