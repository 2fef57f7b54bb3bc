#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qm2-git/provider/queries.hpp"
#include "qm2-vcs/vcs_error.hpp"

namespace qm2::git {

// Branch and tag creation, local branch deletion, checkout by name and worktree removal.
// Names and revisions reach git after "--end-of-options", and an empty or option-like one
// ("-f", "-d") is refused before git runs: git would read it as a flag and, for example, move
// another branch or delete a tag. Blocking; thread-safe.

// "branch --end-of-options <name> [<start point>]".
std::expected<void, vcs::VcsErrorKind> create_branch_run(
    const GitRepoHandles& repo, std::string_view name,
    const std::optional<std::string>& start_point);
// "branch -d|-D --end-of-options <name>" ("-D" with `force`).
std::expected<void, vcs::VcsErrorKind> delete_local_branch_run(const GitRepoHandles& repo,
                                                               std::string_view name, bool force);
// "tag --end-of-options <name> <commit>".
std::expected<void, vcs::VcsErrorKind> create_tag_run(const GitRepoHandles& repo,
                                                      std::string_view name,
                                                      std::string_view commit);
// "push origin --end-of-options refs/tags/<name>": the full ref, so a branch of the same name
// on either side is neither pushed nor makes the push ambiguous.
std::expected<void, vcs::VcsErrorKind> push_tag_run(const GitRepoHandles& repo,
                                                    std::string_view name);

// The command arguments after "git" that switch to `target` (resolve_branch_ref): "checkout
// <name> --" (the marker keeps a name that is also a file from discarding that file's edits),
// or "checkout -b <local> --track <remote ref>".
std::vector<std::string> switch_branch_args(const BranchTarget& target);

// Makes the named branch current, creating a tracking branch for a remote-only name. A name
// that starts with "-" is refused before git runs. The checkout runs with a token of its own.
std::expected<void, vcs::VcsErrorKind> switch_to_branch(const GitRepoHandles& repo,
                                                        std::string_view name);

// "worktree remove --force <path>", classified. A path starting with "-" is refused.
std::expected<void, vcs::VcsErrorKind> remove_worktree_run(const GitRepoHandles& repo,
                                                           std::string_view path);
// Whether "worktree list --porcelain" still lists `path` (compared by worktree_path_key);
// true when the listing fails.
bool worktree_still_listed(const GitRepoHandles& repo, std::string_view path);
// The same test on a listing's text.
bool porcelain_lists_worktree(std::string_view listing, std::string_view path);

}  // namespace qm2::git
