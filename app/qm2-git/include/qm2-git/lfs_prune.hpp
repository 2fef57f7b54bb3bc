#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <utility>
#include <vector>

#include "qm2-git/provider.hpp"
#include "qm2-vcs/vcs_error.hpp"

namespace qm2::git {

struct LfsPruneOptions {
  std::uint32_t offset_days = 7;
  std::uint32_t refs_offset = 0;
  bool force = false;
};

// "lfs prune --verify-remote --verify-unreachable --when-unverified=continue [--force]".
std::vector<std::string> lfs_prune_args(bool force);
// The two configuration pairs of the prune, numbered after the context's own overrides (a
// credential helper among them must survive: "--verify-remote" asks the remote).
std::vector<std::pair<std::string, std::string>> lfs_prune_environment(
    const GitContext& context, const LfsPruneOptions& options);

// Prunes the local LFS store, only with the product's own git-lfs build (another build
// lacks these options: success without running). Waits for the run lock. Blocking.
std::expected<void, vcs::VcsErrorKind> lfs_prune(const GitRepoHandles& repo,
                                                 const LfsPruneOptions& options);

// Starts lfs_prune (7 days, 0 refs, no force) on a detached thread and returns at once. A
// failure is one redacted line on the standard error stream.
void start_background_lfs_prune(GitRepoHandles repo);
// Waits until every background prune started so far has ended (tests, shutdown).
void drain_background_lfs_prunes();

}  // namespace qm2::git
