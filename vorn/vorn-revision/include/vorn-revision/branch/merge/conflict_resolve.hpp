#pragma once

#include <expected>
#include <string>
#include <vector>

#include "vorn-error-set/error_sets.hpp"
#include "vorn-revision/repository.hpp"
#include "vorn-revision/revision_helpers.hpp"
#include "vorn-revision/state/revision_state.hpp"

// The operations on a merge, cherry-pick or revert in progress that settle its conflicts with
// what the working tree holds, and the check they all run first. Each works on the instance's
// working state (the staged state, else the current one) and stores it as the staged anchor
// last: a call that fails leaves the anchor as it was. Log target
// "vorn_revision::branch::merge".
namespace vorn::revision {

// The first part of the kind's event names ("branchMerge", "cherryPick", "revert"); null for
// none.
const char* merge_event_prefix(MergeKind kind);

// Fails "No merge is in progress" when `state` records no operation and "Invalid merge type"
// when it records another kind than `expected`. Without a state the working state is loaded
// first: the current anchor's failure under "loading current anchor", the state's under
// "deserializing staged state"; a staged anchor that cannot be read counts as none (the check
// then looks at the current state and cannot pass for a pending operation it did not see).
std::expected<void, error_set::MergeError> ensure_merge_in_progress(const Repository& repository,
                                                                    const SharedState& state,
                                                                    MergeKind expected);

// Marks the conflicts at and below each path (none: the whole repository) resolved when the
// working-tree file no longer holds a conflict marker line; a file that still does keeps its
// conflict (a warning). Paths the call cannot use are reported with "pathIgnore" and skipped.
// Sends the kind's "...ResolveFile" event per resolved file and "...ResolveRevision" with the
// written state at the end; the state is written and anchored also when nothing changed.
// Errors: the check's, "No conflict to resolve", "Conflict resolution inside linked
// repositories is not yet supported" (a link named, or a linked repository the working state
// does not mount itself), and the steps' contexts ("deserializing current and staged state",
// "deserializing block", "marking node", "listing links", "deserializing link state",
// "resolving link mount path", "serializing link state", "serializing staged state",
// "storing staged anchor").
std::expected<void, error_set::MergeError> resolve_conflicts(const SharedRepository& repository,
                                                             const std::vector<std::string>& paths,
                                                             MergeKind kind);

// Takes resolutions back: each named node that is a staged merge conflict loses its resolved
// mark; the files below a named folder are not visited. Sends "...UnresolveFile" per named
// conflict node and "...UnresolveRevision" at the end; writes and anchors the state also for
// no path. Errors: the check's, "No conflict to unresolve", "Conflict resolution inside linked
// repositories is not yet supported", and the contexts as resolve_conflicts.
std::expected<void, error_set::MergeError> unresolve_conflicts(
    const SharedRepository& repository, const std::vector<std::string>& paths, MergeKind kind);

}  // namespace vorn::revision
