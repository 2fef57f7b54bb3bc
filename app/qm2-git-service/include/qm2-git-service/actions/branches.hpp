#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qm2-git-service/actions/service_port.hpp"
#include "qm2-git/parsers.hpp"
#include "qm2-vcs/progress.hpp"
#include "qm2-vcs/vcs_error.hpp"

namespace qm2::git_service {

// Branch and tag changes, merging another branch, its preview, and worktree removal. Each
// refuses while the service loads its state, holds the service guard only around its local git
// runs and refreshes what it changed after success. Blocking.

// Creates the branch at `start_point` (HEAD when none); with `checkout` makes it current and
// refreshes branches, repo_info, changes, tree, history and pull_state, else branches only. A
// failed checkout leaves the new branch in place.
std::expected<void, vcs::VcsErrorKind> create_branch(GitServicePort& service, std::string_view name,
                                                     const std::optional<std::string>& start_point,
                                                     bool checkout);

// Deletes the local branch ("-D" with `force`, else only when merged), then refreshes branches.
std::expected<void, vcs::VcsErrorKind> delete_local_branch(GitServicePort& service,
                                                           std::string_view name, bool force);
// The branch name on "origin" for a name that may carry the "origin/" prefix.
std::string remote_branch_name(std::string_view name);

// Renames the local branch and refreshes branches; with `push_to_remote` pushes the new name
// with an upstream and, when the old branch tracked "origin/<old name>", deletes that remote
// branch (its failure ignored). A failed push renames the branch back, refreshes branches and
// answers the push error (or that refresh's error).
std::expected<void, vcs::VcsErrorKind> rename_branch(GitServicePort& service,
                                                     std::string_view old_name,
                                                     std::string_view new_name,
                                                     bool push_to_remote);

// Tags the commit (guarded), pushes "refs/tags/<name>" when "origin" exists, then refreshes
// history. A failed push keeps the local tag.
std::expected<void, vcs::VcsErrorKind> create_tag_body(GitServicePort& service,
                                                       std::string_view name,
                                                       std::string_view commit,
                                                       const vcs::OperationContext& control);

struct MergeOutcome {
  std::vector<git::ConflictEntry> conflicts;
  bool fast_forward = false;
  bool has_conflicts = false;
};

// The ref to merge from: "<source>@{upstream}" when the upstream has commits the source lacks,
// else the source as given. Never fails.
std::string resolve_merge_source(const git::GitRepoHandles& repo, std::string_view source);

// Merges (or, with `rebase` and commits of its own on the current branch, rebases onto) the
// source: refuses while loading, on a detached HEAD and during a merge or rebase; unstages what
// is staged; refuses when an incoming file is held open; fetches the incoming LFS content;
// a stop on conflicts is success with the conflict entries; then submodules, the merge hooks
// and the refresh. The operation's token reaches only the status query and the LFS step.
// Progress: LFS in 0-90 %, the merge in 90-100 %.
std::expected<MergeOutcome, vcs::VcsErrorKind> git_merge_branch(
    GitServicePort& service, std::string_view source, bool rebase,
    const vcs::OperationContext& control);

struct MergePreview {
  std::uint64_t modified = 0;
  std::uint64_t added = 0;
  std::uint64_t deleted = 0;
  std::uint64_t renamed = 0;
  std::uint64_t to_merge = 0;
  std::uint64_t potential_conflicts = 0;
  std::vector<std::string> staged_paths;
  friend bool operator==(const MergePreview&, const MergePreview&) = default;
};

// The counts a merge of `target` would bring, from read-only queries: the change summary here,
// the staged paths on the blocking pool at the same time. Only the status query can fail it.
std::expected<MergePreview, vcs::VcsErrorKind> merge_preview_body(const git::GitRepoHandles& repo,
                                                                  std::string_view target);

// The conflicted paths that "merge-tree --write-tree --name-only" reports (exit 1), in order.
std::vector<std::string> parse_merge_tree_conflicts(std::string_view output);

// Removes the worktree ("worktree remove --force") and tells whether anything is left at the
// path. A failed removal still succeeds when git listed the worktree before and no longer does.
std::expected<bool, vcs::VcsErrorKind> remove_worktree_body(GitServicePort& service,
                                                            std::string_view path);

}  // namespace qm2::git_service
