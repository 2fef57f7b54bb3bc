#include "qm2-git/lfs_prune.hpp"

#include <gtest/gtest.h>

#include "provider_fixture.hpp"

namespace qm2::git {
namespace {

using test::git;

// A folder holding the real git and a stand-in "git-lfs" that names `build` in its version and
// records each other call's arguments and configuration variables.
struct LfsStandIn {
  testing_support::TempDir bin{"bin"};
  std::filesystem::path log = bin.path() / "calls.log";
  explicit LfsStandIn(const std::string& build, int prune_exit = 0) {
    std::filesystem::create_symlink(find_git_on_path().value(), bin.path() / "git");
    const auto script = bin.write(
        "git-lfs",
        "#!/bin/sh\nif [ \"$1\" = version ]; then echo 'git-lfs/3.3.0 (" + build +
            ")'; exit 0; fi\n{ echo \"ARGS $*\"; env | grep '^GIT_CONFIG_' | sort; } >> '" +
            log.string() + "'\necho 'fetching https://user:secret@host/x' >&2\nexit " +
            std::to_string(prune_exit) + "\n");
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  }
  std::shared_ptr<GitContext> context(const std::shared_ptr<GitContext>& base) const {
    auto ctx = std::make_shared<GitContext>(*base);
    ctx->git_executable = bin.path() / "git";
    ctx->extra_config = {{"credential.helper", "store"}};
    return ctx;
  }
  std::string calls() const { return std::filesystem::exists(log) ? bin.read("calls.log") : ""; }
};

TEST(LfsPrune, ExactLineAndPairsNumberedAfterTheContexts) {
  test::ProviderRepo repo;
  LfsStandIn lfs("Quillmarrow build");
  const GitRepoHandles handles{lfs.context(repo.context), repo.lock, repo.path()};
  ASSERT_TRUE(lfs_prune(handles, LfsPruneOptions{}));
  const auto calls = lfs.calls();
  EXPECT_NE(calls.find("ARGS prune --verify-remote --verify-unreachable "
                       "--when-unverified=continue\n"),
            std::string::npos)
      << calls;
  // The context's own pairs (the credential helper among them) keep their numbers.
  auto own = git_config_environment(*handles.context);
  const int n = std::stoi(own["GIT_CONFIG_COUNT"]);
  for (int i = 0; i < n; ++i) {
    const auto key = "GIT_CONFIG_KEY_" + std::to_string(i) + "=" +
                     own["GIT_CONFIG_KEY_" + std::to_string(i)] + "\n";
    EXPECT_NE(calls.find(key), std::string::npos) << key << calls;
  }
  EXPECT_NE(own["GIT_CONFIG_VALUE_" + std::to_string(n - 1)], "");
  const auto at = [&](const char* what, int i, const std::string& v) {
    return std::string(what) + std::to_string(i) + "=" + v + "\n";
  };
  EXPECT_NE(calls.find("GIT_CONFIG_COUNT=" + std::to_string(n + 2) + "\n"), std::string::npos)
      << calls;
  EXPECT_NE(calls.find(at("GIT_CONFIG_KEY_", n, "lfs.pruneoffsetdays")), std::string::npos);
  EXPECT_NE(calls.find(at("GIT_CONFIG_KEY_", n + 1, "lfs.prunerefsoffset")), std::string::npos);
  EXPECT_NE(calls.find(at("GIT_CONFIG_VALUE_", n, "7")), std::string::npos);
  EXPECT_NE(calls.find(at("GIT_CONFIG_VALUE_", n + 1, "0")), std::string::npos);
  bool helper = false;
  for (int i = 0; i < n; ++i)
    helper |= own["GIT_CONFIG_KEY_" + std::to_string(i)] == "credential.helper";
  EXPECT_TRUE(helper);
  EXPECT_EQ(lfs_prune_args(true).back(), "--force");
}

TEST(LfsPrune, AnotherBuildRunsNothing) {
  test::ProviderRepo repo;
  LfsStandIn lfs("GitHub; linux amd64");
  const GitRepoHandles handles{lfs.context(repo.context), repo.lock, repo.path()};
  ASSERT_TRUE(lfs_prune(handles, LfsPruneOptions{}));
  EXPECT_EQ(lfs.calls(), "");
}

TEST(LfsPrune, BackgroundFailureIsOneRedactedLine) {
  test::ProviderRepo repo;
  LfsStandIn lfs("Quillmarrow build", 2);
  const GitRepoHandles handles{lfs.context(repo.context), repo.lock, repo.path()};
  ::testing::internal::CaptureStderr();
  start_background_lfs_prune(handles);
  start_background_lfs_prune(handles);
  drain_background_lfs_prunes();
  const auto err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2) << err;
  EXPECT_TRUE(err.starts_with("[lfs_prune] background prune failed: ")) << err;
  EXPECT_EQ(err.find("secret"), std::string::npos) << err;
  const auto calls = lfs.calls();
  std::size_t runs = 0;
  for (auto at = calls.find("ARGS prune"); at != std::string::npos;
       at = calls.find("ARGS prune", at + 1))
    ++runs;
  EXPECT_EQ(runs, 2u);
}

}  // namespace
}  // namespace qm2::git
