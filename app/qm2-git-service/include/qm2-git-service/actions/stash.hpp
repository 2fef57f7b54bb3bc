#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "qm2-git-service/actions/service_port.hpp"
#include "qm2-git/parsers.hpp"
#include "qm2-vcs/progress.hpp"
#include "qm2-vcs/vcs_error.hpp"

namespace qm2::git_service {

// The stash operations as a project's service runs them: the readiness check before any git
// run, the service's guard held for the stash step alone (also when it fails), then, only
// after a successful step, the refresh of history, changes and tree. The steps run under
// tokens of their own: once started they finish. Blocking.

// The sections a stash operation renews, in this order.
inline const std::vector<VcsStateSection> kStashRefreshSections = {
    VcsStateSection::history, VcsStateSection::changes, VcsStateSection::tree};

// Unstages everything, then stashes the chosen repository paths (none: every tracked change,
// and untracked files when asked). An absent message gets the default one.
std::expected<void, vcs::VcsErrorKind> git_stash_save(GitServicePort& service,
                                                      const std::vector<std::string>& paths,
                                                      const std::optional<std::string>& message,
                                                      bool include_untracked,
                                                      const vcs::OperationContext& control);
// Brings stash@{index} back and keeps it in the list.
std::expected<void, vcs::VcsErrorKind> git_stash_apply(GitServicePort& service, std::uint64_t index,
                                                       const vcs::OperationContext& control);
// Brings stash@{index} back and drops it (git keeps it when the pop conflicts).
std::expected<void, vcs::VcsErrorKind> git_stash_pop(GitServicePort& service, std::uint64_t index,
                                                     const vcs::OperationContext& control);

// Deletes stash@{index}; runs without the repository's run lock.
std::expected<void, vcs::VcsErrorKind> git_stash_drop(GitServicePort& service, std::uint64_t index,
                                                      const vcs::OperationContext& control);
// Writes the stash's version of each path over the working copy ("checkout stash@{index} --"
// and the paths). The paths are literal names, never patterns: "a[b].psd" never reaches
// "ab.psd".
std::expected<void, vcs::VcsErrorKind> git_checkout_stash_files(
    GitServicePort& service, std::uint64_t index, const std::vector<std::string>& paths,
    const vcs::OperationContext& control);

// One file a stash changes: its status, paths (unquoted), counts and blob id.
struct StashFile {
  git::FileChange change;
  std::optional<std::string> old_path;  // renamed and copied files
  bool untracked = false;               // saved from the untracked files
};
// The files of stash@{index}: the tracked ones in git's order (counts from the numstat lines,
// 0 when absent), then the untracked files it saved (status added, no blob id), in listing
// order. The error: the failed show run, or the untracked listing's when that part exists.
std::expected<std::vector<StashFile>, vcs::VcsErrorKind> git_stash_files(
    const git::GitRepoHandles& repo, std::uint64_t index);

}  // namespace qm2::git_service
