#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "qm2-git/provider.hpp"
#include "qm2-vcs/vcs_error.hpp"

namespace qm2::git {

// Stash steps. Every run has a token of its own: a started step runs to its end. Blocking;
// thread-safe.

struct StashPushRequest {
  std::vector<std::filesystem::path> paths;  // empty: every change
  std::optional<std::string> message;
  bool include_untracked = false;
  bool keep_index = false;
};

// "Stash on <branch>/<subject>": the short branch name or "HEAD" (detached, unreadable), the
// newest commit's subject or nothing (no commit yet).
std::string default_stash_message(const GitRepoHandles& repo);

// Unstages everything, then stashes: only the chosen paths (staged, then "stash push --staged")
// or everything ("stash push -m <msg> [--include-untracked] [--keep-index]").
std::expected<void, vcs::VcsErrorKind> stash_push(const GitRepoHandles& repo,
                                                  const StashPushRequest& request);
// "stash pop stash@{<index>}" and "stash apply stash@{<index>}".
std::expected<void, vcs::VcsErrorKind> stash_pop(const GitRepoHandles& repo, std::uint64_t index);
std::expected<void, vcs::VcsErrorKind> stash_apply(const GitRepoHandles& repo, std::uint64_t index);

}  // namespace qm2::git
