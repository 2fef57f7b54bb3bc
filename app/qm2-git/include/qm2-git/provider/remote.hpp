#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qm2-git/parsers.hpp"
#include "qm2-git/provider.hpp"
#include "qm2-vcs/progress.hpp"
#include "qm2-vcs/result_records.hpp"
#include "qm2-vcs/vcs_error.hpp"

namespace qm2::git {

// Remote work of the provider: fetch, push, pull, its preview, branch rename and remote
// delete. Long runs stream git's output lines as progress to `control`'s relay and end the
// process tree when its token is triggered. A remote, branch or revision text that starts
// with "-" is refused before git runs ("--upload-pack=<cmd>" would run a command). Blocking;
// thread-safe.

// "fetch --progress [remote] [--prune] [--tags]": the ref-update lines (" -> ") git printed.
std::expected<std::vector<std::string>, vcs::VcsErrorKind> fetch_remote(
    const GitRepoHandles& repo, const std::optional<std::string>& remote, bool prune, bool tags,
    const vcs::OperationContext& control);

// The submodules that the "submodule foreach" log output shows with commits of their own,
// each once, in header order.
std::vector<std::string> parse_unpushed_submodules(std::string_view output);
// The push command's arguments (the upstream target already chosen).
std::vector<std::string> push_args(const std::optional<std::string>& remote,
                                   const std::optional<std::string>& branch, bool force,
                                   bool set_upstream, const std::string& upstream_target);
// Refuses when a submodule holds unpushed commits, then pushes (remote "origin" by default).
std::expected<void, vcs::VcsErrorKind> git_push(const GitRepoHandles& repo,
                                                const std::optional<std::string>& remote,
                                                const std::optional<std::string>& branch,
                                                bool force, bool set_upstream,
                                                const vcs::OperationContext& control);

// "branch -m --end-of-options old new", unlocked; empty or option-like names are refused.
std::expected<void, vcs::VcsErrorKind> rename_local_branch(const GitRepoHandles& repo,
                                                           std::string_view old_name,
                                                           std::string_view new_name);
// "push origin --delete --end-of-options refs/heads/<branch>", unlocked: only a branch goes,
// never a tag of the same name. A branch the remote does not have fails (as git's "remote ref
// does not exist"); an empty or option-like name is refused.
std::expected<void, vcs::VcsErrorKind> delete_remote_branch_run(const GitRepoHandles& repo,
                                                                std::string_view branch);

// What pulling the current branch would bring in and run into. Never fails.
vcs::PullStateInfo compute_pull_state(const GitRepoHandles& repo,
                                      const std::vector<StatusEntry>* entries);
// Sets `has_conflicting_pending_changes` when a file to pull is among the status entries' paths
// (what `compute_pull_state` does with entries).
void mark_pending_pull_conflicts(vcs::PullStateInfo& state,
                                 const std::vector<StatusEntry>& entries);
// "log <range> --name-only --format=": one path per commit and file; nothing on failure.
std::optional<std::vector<std::string>> list_range_files(
    const GitRepoHandles& repo, std::string_view range,
    std::optional<std::chrono::nanoseconds> timeout);
// "rev-list --count <range>", 0 on failure.
std::uint64_t count_range_commits(const GitRepoHandles& repo, std::string_view range);
// The paths present in both lists, each once (exact texts: git's "/" paths).
std::vector<std::string> collect_path_intersection(const std::vector<std::string>& a,
                                                   const std::vector<std::string>& b);

struct PullOutcome {
  std::uint64_t commits_pulled = 0;
  bool used_rebase = false;
  bool no_merge_commit = false;
  friend bool operator==(const PullOutcome&, const PullOutcome&) = default;
};

// "rev-list --count HEAD", 0 on failure.
std::uint64_t count_head_commits(const GitRepoHandles& repo, const vcs::OperationContext& control);
// The unmerged paths (waits for the run lock); empty on failure.
std::vector<ConflictEntry> list_unmerged_paths(const GitRepoHandles& repo,
                                               const vcs::OperationContext& control);
bool has_unmerged_paths(const GitRepoHandles& repo, const vcs::OperationContext& control);

// Rebases onto or merges the target (default "@{upstream}"). A stop on conflicts is success and
// stays in place; another failure is undone with git's abort, which runs under a token of its
// own so that a cancelled rebase is still rolled back.
std::expected<PullOutcome, vcs::VcsErrorKind> git_pull(const GitRepoHandles& repo,
                                                       const std::optional<std::string>& target,
                                                       std::optional<vcs::PullStateInfo> pull_state,
                                                       vcs::PullStrategy mode,
                                                       const vcs::OperationContext& control);

// After a pull that stopped on conflicts: each LFS-tracked conflicted file whose markers hold a
// pointer id of an object in the local store gets that object's content (theirs after a
// rebase, else ours). Never fails; the index is not touched.
void restore_conflicted_lfs_files(const GitRepoHandles& repo, bool used_rebase);
// The side id of a conflicted LFS pointer text, by the marker sections.
std::optional<std::string> conflicted_pointer_id(std::string_view text, bool used_rebase);

}  // namespace qm2::git
