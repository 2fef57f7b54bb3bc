#pragma once

#include <expected>

#include "vorn-error-set/address.hpp"
#include "vorn-error-set/error_sets.hpp"
#include "vorn-revision/repository.hpp"
#include "vorn-revision/revision/sync/sync.hpp"

namespace vorn::revision {

// Brings the working copy to a revision of its branch (its current branch, else the
// repository's default): the given `revision`, else the newer of the branch's local and
// remote latest. Unless the call forces or resets, staged work refuses the sync, and so does
// a staged anchor or staged state that cannot be read ("Failed to load staged anchor",
// "Failed to deserialize staged state"). When the remote history does not contain the
// current revision and the local head moved since it was last in step with the remote, the
// branch's latest is merged into the working copy instead (committed when nothing
// conflicts). Otherwise the working tree is rewritten, the layers carried along, and then,
// unless the call is a dry run, the current branch anchor (the given `branch`, else the
// target's branch when it was made on another one), "anchor-current", the recorded file
// times, the staged anchor (rebased; a failed rebase keeps it) and, for a target from the
// remote, the branch head (compare-and-swap from the local latest read at the start: a head
// another working copy moved meanwhile fails BranchAdvanced unless the call forces) and
// "branch-last-sync". Sends "revisionSyncTarget" and, unless already at the target,
// "revisionSyncRevision". Runs inside a call (force, offline, local, remote, dry_run,
// search_limit). Log target "vorn_revision::revision::sync".
std::expected<void, error_set::RevisionError> sync_revision(const SyncArgs& args,
                                                            const SharedRepository& repository,
                                                            const SyncTuning& tuning = {});

// The target of a sync that names no revision, from the branch's local and remote latest
// (zero: none), whether the local head moved since it was in step with the remote, and the
// current revision; for two heads by their histories (find_branch_point). Errors: NoRemote
// ("No remote configured") without either head; "Unable to resolve history between local and
// remote branch".
struct SyncTargetChoice {
  error_set::Hash target;
  bool from_remote = false;
  bool head_changed = false;  // as the choice leaves it
};
std::expected<SyncTargetChoice, error_set::RevisionError> choose_sync_target(
    const SharedRepository& repository, const error_set::Hash& current,
    const error_set::Hash& local_latest, const error_set::Hash& remote_latest, bool head_changed,
    bool force);

// Whether the first-parent history from `target` holds `current` (as a revision, or as the
// staged state a revision recorded), searched back until a revision numbered below
// `current_number`; revisions the local store lacks are fetched first. A revision that cannot
// be read ends the search as not found, with a warning (log target "vorn_revision::find").
bool target_contains_current(const SharedRepository& repository, const error_set::Hash& target,
                             const error_set::Hash& current, std::uint64_t current_number);

}  // namespace vorn::revision
