/*
 * Runs the sparse-checkout actions against a real repository whose LFS downloads cannot succeed.
 * The tests call an action and compare its result, the captured warnings and what git itself
 * reports. In the warning test, log capture is installed before the fixture, and events from the
 * setup are thrown away so that only the action's own warnings are counted.
 */
#include "qm2-git-service/actions/sparse.hpp"

#include <gtest/gtest.h>

#include "git_fixture.hpp"
#include "testing/log_capture.hpp"

namespace qm2::git_service {
namespace {

using git::test::git;

// A working copy with folders Art and Audio in cone mode, whose git finds a git-lfs that
// fails every fetch.
struct FailingLfsCopy {
  git::test::Repo repo;
  testing_support::TempDir bin{"bin"};
  std::unique_ptr<GitService> service;
  FailingLfsCopy() {
    for (const char* f : {"Art/a.psd", "Audio/b.wav", "Video/c.mp4"}) {
      repo.dir.write(f, "x\n");
      git(repo.path(), {"add", f});
    }
    git(repo.path(), {"commit", "-qm", "folders"});
    git(repo.path(), {"remote", "add", "origin", repo.path().string()});
    git(repo.path(), {"sparse-checkout", "set", "--cone", "Art"});
    // Answers a version query with success, so git-lfs looks installed, and exits with 2 for any
    // other command, which is how the fetch fails.
    bin.write("git-lfs",
              "#!/bin/sh\n[ \"$1\" = version ] && { echo git-lfs/3.3.0; exit 0; }\n"
              "echo 'no lfs server' >&2\nexit 2\n");
    std::filesystem::permissions(bin.path() / "git-lfs", std::filesystem::perms::owner_all);
    // git is linked beside the fake git-lfs and run from this folder.
    std::filesystem::create_symlink(*git::find_git_on_path(), bin.path() / "git");
    // A copy, so the executable is changed for this service alone and the repo's own context keeps
    // its git.
    auto context = std::make_shared<git::GitContext>(*repo.context);
    context->git_executable = bin.path() / "git";
    service = std::make_unique<GitService>(git::GitRepoHandles{context, repo.lock, repo.path()},
                                           std::make_shared<GitServiceState>(repo.path().string()));
  }
};

// Taking the events also empties the capture, so a second call returns only what was logged since
// the first.
std::vector<std::string> warnings() {
  std::vector<std::string> out;
  for (const auto& e : testing_support::take_captured_events())
    if (e.target == "qm2_git_service::actions::sparse" && e.level == logging::Level::Warn)
      out.push_back(e.text("message"));
  return out;
}

TEST(SparseActions, AFailedPrefetchOnlyWarnsAndTheChangeStillRuns) {
  testing_support::install_log_capture();
  FailingLfsCopy c;
  (void)testing_support::take_captured_events();
  ASSERT_TRUE(download_sparse_action(*c.service, {"Audio", "Video"}, false, {}));
  EXPECT_EQ(git(c.repo.path(), {"sparse-checkout", "list"}), "Art\nAudio\nVideo\n");
  auto w = warnings();
  ASSERT_EQ(w.size(), 1u);
  EXPECT_TRUE(w[0].starts_with("download: LFS pre-fetch failed for 2 path(s): ")) << w[0];
  EXPECT_TRUE(
      w[0].ends_with(" (sparse-checkout will still apply; LFS blobs may need a manual retry)"));

  ASSERT_TRUE(disable_sparse_action(*c.service, {}));
  EXPECT_EQ(git(c.repo.path(), {"config", "--get", "core.sparseCheckout"}), "false\n");
  w = warnings();
  ASSERT_EQ(w.size(), 1u);
  EXPECT_TRUE(w[0].starts_with("disable_sparse: LFS pre-fetch failed; disabling anyway: "));
  EXPECT_TRUE(
      w[0].ends_with(" (working tree may hold LFS pointers until `git lfs fetch` is rerun)"));
  // The cached state must follow as well, not only git's own config.
  EXPECT_EQ(c.service->state()->sparse.get()->mode, git::SparseMode::disabled);
}

TEST(SparseActions, StillLoadingRefusesBeforeAnyGitRun) {
  FailingLfsCopy c;
  c.service->state()->loading_from_cache = true;
  for (auto r : {make_sparse_action(*c.service, {"Art"}, false, {}),
                 download_sparse_action(*c.service, {"Audio"}, false, {}),
                 disable_sparse_action(*c.service, {})}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(vcs::display_vcs_error(r.error()), "state not ready: still loading from cache");
  }
  // The preflight gives no answer while loading either, and the list below still holds only Art,
  // so none of the refused calls changed it.
  EXPECT_FALSE(preflight_sparse_action(*c.service, {SparseAction::Kind::DisableAll, {}}));
  EXPECT_EQ(git(c.repo.path(), {"sparse-checkout", "list"}), "Art\n");
}

}  // namespace
}  // namespace qm2::git_service
