#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "qm2-git-service/actions/service_port.hpp"
#include "qm2-git/lfs_track.hpp"
#include "qm2-vcs/progress.hpp"
#include "qm2-vcs/vcs_error.hpp"

namespace qm2::git_service {

// Files strictly larger than this are rejected by GitHub's LFS.
inline constexpr std::uint64_t kGitHubLfsLimit = 2'000'000'000;
// The host a remote address must name for the size question.
inline constexpr std::string_view kGitHubHost = "github.com";

// The "fileSizeWarning" question for the files over the limit (the first three listed, the
// count of all), or nothing when none is over it.
std::optional<Prompt> large_files_prompt(const std::vector<git::LargeFile>& large_files);

// Asks about files over GitHub's limit when the cached remote address names GitHub; Cancelled
// when the question gets no answer. Any answer goes on.
std::expected<void, vcs::VcsErrorKind> warn_about_large_files(
    GitServicePort& service, const std::vector<git::LargeFile>& large_files,
    const vcs::CancelToken& token);

// The commit of the chosen paths: readiness and state checks, the FIFOs, sockets and devices
// chosen left out (a choice of nothing else is NothingToCommit), the before-hooks (a failure
// vetoes), the LFS scan and tracking, the size question, staging, "nothing to commit", git
// commit, the after-hooks (failures ignored), the sparse widening over what was committed
// (failures logged), and the refresh of history, changes, tree, pull_state (and sparse when
// widened). Returns the short hash. Progress: the scan in 0-10 %, staging 10-90 %, the commit
// 90-100 %. Blocking.
std::expected<std::string, vcs::VcsErrorKind> commit_with_lfs_tracking(
    GitServicePort& service, const vcs::OperationContext& control, const std::string& message,
    const std::vector<std::filesystem::path>& chosen);

// Makes the sparse definition cover the committed paths that lie outside it: their folders
// added in cone mode, the paths as "/<path>" patterns (exclusions of them dropped) in
// non-cone mode. Whether it changed the definition. Blocking.
std::expected<bool, vcs::VcsErrorKind> widen_sparse_for_commit(
    GitServicePort& service, const std::vector<std::string>& committed);

// Fetch with one recovery and retry, then the refresh of pull_state and history: the
// ref-update lines. Blocking.
std::expected<std::vector<std::string>, vcs::VcsErrorKind> git_fetch(
    GitServicePort& service, const std::optional<std::string>& remote, bool prune, bool tags,
    const vcs::OperationContext& control);

}  // namespace qm2::git_service
