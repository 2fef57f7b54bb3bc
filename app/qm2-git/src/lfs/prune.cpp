/*
 * Removes old LFS objects by running git lfs prune, either directly or on a detached thread.
 * lfs_prune puts together the arguments and the config variables, and does nothing on a build
 * without the custom mark. Background runs are counted in one shared Running object, which
 * drain_background_lfs_prunes waits on until the count is zero.
 */
#include "qm2-git/lfs_prune.hpp"

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "qm2-git/git_error.hpp"
#include "qm2-git/lfs.hpp"
#include "qm2-git/runner.hpp"

namespace qm2::git {

std::vector<std::string> lfs_prune_args(bool force) {
  std::vector<std::string> args = {"lfs", "prune", "--verify-remote", "--verify-unreachable",
                                   "--when-unverified=continue"};
  if (force) args.emplace_back("--force");
  return args;
}

std::vector<std::pair<std::string, std::string>> lfs_prune_environment(
    const GitContext& context, const LfsPruneOptions& options) {
  auto env = git_config_environment(context);
  add_git_config_override(env, "lfs.pruneoffsetdays", std::to_string(options.offset_days));
  add_git_config_override(env, "lfs.prunerefsoffset", std::to_string(options.refs_offset));
  const int count = std::stoi(env["GIT_CONFIG_COUNT"]);
  std::vector<std::pair<std::string, std::string>> pairs = {
      {"GIT_CONFIG_COUNT", env["GIT_CONFIG_COUNT"]}};
  // Relies on each override above having appended one numbered entry. With a count of 5, entries 3
  // and 4 are the new ones, and only these are returned with the new count.
  for (int n = count - 2; n < count; ++n) {
    const auto k = "GIT_CONFIG_KEY_" + std::to_string(n);
    const auto v = "GIT_CONFIG_VALUE_" + std::to_string(n);
    pairs.emplace_back(k, env[k]);
    pairs.emplace_back(v, env[v]);
  }
  return pairs;
}

std::expected<void, vcs::VcsErrorKind> lfs_prune(const GitRepoHandles& repo,
                                                 const LfsPruneOptions& options) {
  auto version = lfs_version(repo.context);
  if (!version) return std::unexpected(std::move(version.error()));
  // Skipping the prune is reported as success, so callers see no error.
  if (!version->custom_build) return {};
  auto cmd = git_command_new(repo.context, repo.repo_dir, repo.run_lock);
  cmd.args = lfs_prune_args(options.force);
  for (const auto& [k, v] : lfs_prune_environment(*repo.context, options))
    cmd = git_command_env(std::move(cmd), k, v);
  auto out = run_git_command(std::move(cmd), vcs::CancelToken());
  if (!out) return std::unexpected(std::move(out.error()));
  return {};
}

namespace {
struct Running {
  std::mutex mutex;
  std::condition_variable idle;
  std::size_t count = 0;
};
Running& running() {
  static Running r;
  return r;
}
}  // namespace

void start_background_lfs_prune(GitRepoHandles repo) {
  {
    // Counted before the thread exists, so a drain called right after this function already waits
    // for it.
    std::lock_guard lock(running().mutex);
    ++running().count;
  }
  // The thread owns its copy of the handles, because the caller may be gone before the prune ends.
  std::thread([repo = std::move(repo)] {
    auto r = lfs_prune(repo, LfsPruneOptions{});
    if (!r) {
      const std::string line =
          "[lfs_prune] background prune failed: " + unattended_failure_text(r.error()) + "\n";
      std::fputs(line.c_str(), stderr);
    }
    // Runs after a failure too; otherwise the count would never get back to zero and drain would
    // hang.
    std::lock_guard lock(running().mutex);
    if (--running().count == 0) running().idle.notify_all();
  }).detach();
}

void drain_background_lfs_prunes() {
  std::unique_lock lock(running().mutex);
  // Returns at once when nothing runs. The predicate also covers spurious wake-ups and prunes
  // started during the wait.
  running().idle.wait(lock, [] { return running().count == 0; });
}

}  // namespace qm2::git
