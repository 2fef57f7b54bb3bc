#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "qm2-git-service/state.hpp"
#include "qm2-vcs/progress.hpp"
#include "qm2-vcs/vcs_error.hpp"

namespace qm2::git_service {

// The Git service's actions that rewrite the working copy. Each takes the operation guard while
// git rewrites files, drops it before its refresh, and refreshes the sections it changed.
// Blocking; one call per operation task.

// Throws away the changes of the selected files (matched to status paths as paths): unstages,
// restores tracked files from HEAD, deletes new and untracked ones (literal paths, 50 a run),
// resets selected submodules. A file the index added (edited since or not) is deleted; a staged
// move is taken back (its new path deleted, its old one restored). A conflicted selection
// changes nothing.
std::expected<void, vcs::VcsErrorKind> revert_files(GitService& service,
                                                    const std::vector<std::string>& selection,
                                                    const vcs::OperationContext& control);

// Moves the current branch to `commit` with a hard reset after prefetching the LFS content of
// the files the two commits change; from the reset on the operation can no longer be cancelled.
std::expected<void, vcs::VcsErrorKind> checkout_commit(GitService& service, std::string_view commit,
                                                       const vcs::OperationContext& control);

struct FastForwardPlan {
  std::string branch;
  std::uint32_t behind = 0;
  std::string upstream;
  friend bool operator==(const FastForwardPlan&, const FastForwardPlan&) = default;
};
// A plan when `target` names a local branch strictly behind its upstream; never fails.
std::optional<FastForwardPlan> plan_fast_forward(GitService& service, std::string_view target);
// Moves the branch ref to its upstream after the ancestry and worktree checks.
std::expected<void, vcs::VcsErrorKind> apply_fast_forward(GitService& service,
                                                          const FastForwardPlan& plan);
// "<ahead>\t<behind>" of "rev-list --left-right --count": both when both parse as u32.
std::optional<std::pair<std::uint32_t, std::uint32_t>> parse_left_right_counts(
    std::string_view text);

struct FastForwardInfo {
  std::string branch;
  std::uint32_t commits = 0;
  friend bool operator==(const FastForwardInfo&, const FastForwardInfo&) = default;
};
struct BranchSwitchResult {
  std::optional<std::string> stash_pop_error;
  std::optional<FastForwardInfo> fast_forwarded;
  friend bool operator==(const BranchSwitchResult&, const BranchSwitchResult&) = default;
};
// {"stashPopError": text|null, "fastForwarded": {"branch","commits"}|null}.
nlohmann::ordered_json to_json(const BranchSwitchResult& result);

// Where the switch's diagnostic lines go (each ends with a line break); stderr by default.
using SwitchDiagnostics = std::function<void(std::string_view line)>;

// Checks out another branch: refuses during a merge or rebase and when a file it would rewrite
// is in use, autostashes local changes (and brings them back when asked, popping only the entry
// it made), fast-forwards a branch only behind its upstream, prefetches LFS content, runs the
// switch hooks, updates submodules and refreshes. A target that is empty or starts with "-" is
// refused before git runs.
std::expected<BranchSwitchResult, vcs::VcsErrorKind> switch_branch(
    GitService& service, std::string_view target, bool bring_changes,
    const vcs::OperationContext& control, const SwitchDiagnostics& diagnostics = {});

// Finishes a merge, rebase, cherry-pick or revert once no conflicted path is left: true when it
// came to its end, false when there was nothing to do or git stopped at new conflicts.
std::expected<bool, vcs::VcsErrorKind> finalize_if_resolved(GitService& service,
                                                            const vcs::OperationContext& control);

// The local operations over the Git provider's steps.
std::shared_ptr<GitLocalOperations> provider_local_operations();

}  // namespace qm2::git_service
