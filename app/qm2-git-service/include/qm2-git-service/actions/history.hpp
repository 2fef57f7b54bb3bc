#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "qm2-git-service/actions/operations.hpp"
#include "qm2-git-service/actions/service_port.hpp"
#include "qm2-vcs/progress.hpp"
#include "qm2-vcs/result_records.hpp"
#include "qm2-vcs/vcs_error.hpp"

namespace qm2::git_service {

// History changes that leave the result uncommitted, and restoring files of a commit.
// Blocking; one call per operation task.

// Reverts each commit in the given order without committing. Several commits are refused with
// UncommittedChanges while anything is staged (their roll-back, "reset --merge", would take
// the staged work with it); a failed one of several is rolled back and reported; a single
// commit that stopped on conflicts is success (the user resolves them). `mark_not_cancelable`
// runs once the preparation is over, before the first revert. Progress: preparation 0-80 %.
std::expected<void, vcs::VcsErrorKind> git_undo_commits(
    GitServicePort& service, const std::vector<std::string>& commit_ids,
    const vcs::OperationContext& control, const std::function<void()>& mark_not_cancelable);

// Moves the current branch to the parent of the last listed commit ("reset --soft"), keeping
// index and working tree; for a root commit on a branch the branch becomes unborn. Refused
// without a commit, for an id that is no commit, or one that is not an ancestor of HEAD.
std::expected<void, vcs::VcsErrorKind> dissolve_commits_body(
    GitServicePort& service, const std::vector<std::string>& commit_ids);

// How many commits dissolving down to `oldest` removes: every commit of HEAD above the oldest's
// parent (all of HEAD's for a root commit), listed or not. Nothing when git cannot count them.
std::optional<std::uint64_t> count_dissolved_commits(const git::GitRepoHandles& repo,
                                                     std::string_view oldest);

// The paths the commit changed without deleting them (a merge against its first parent).
std::expected<std::vector<std::string>, vcs::VcsErrorKind> list_commit_files(
    const git::GitRepoHandles& repo, std::string_view commit);
// The selection applied to the commit's files: all but the excluded, or the listed paths.
std::vector<std::string> apply_commit_selection(const std::vector<std::string>& commit_files,
                                                const CommitSelection& selection);

// Deletes the tag locally ("tag -d"), then, when "origin" has an address, on origin. The
// remote side names "refs/tags/<name>": a bare name would delete a same-named branch there
// once the tag is gone. The runs use the operation's token; a failure of the push leaves the
// local deletion standing and skips the refresh of history.
std::expected<void, vcs::VcsErrorKind> git_delete_tag(GitServicePort& service,
                                                      std::string_view name,
                                                      const vcs::OperationContext& control);

using vcs::parse_restore_mode;
using vcs::RestoreMode;
using vcs::RestoreOutcome;
using vcs::to_json;

// Writes the commit's version of each selected file that differs from it: checked out over
// the working file (refused when one is held open), or as a new file beside an existing one.
std::expected<RestoreOutcome, vcs::VcsErrorKind> git_restore_commit_files(
    GitServicePort& service, std::string_view commit, const std::vector<std::string>& selected,
    RestoreMode mode, const vcs::OperationContext& control);

}  // namespace qm2::git_service
