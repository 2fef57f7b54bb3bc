#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

#include "vorn-error-set/error_sets.hpp"
#include "vorn-revision/repository.hpp"
#include "vorn-revision/state/revision_state.hpp"

namespace vorn::revision {

inline constexpr std::string_view kRevisionCommitRevisionEvent = "revisionCommitRevision";

// Moves the instance onto the revision `revision` that the commit core wrote from `staged`
// (whose header is now the revision's): the head of `branch` from `head_before` (all zero:
// none) by compare-and-swap (another head is BranchAdvanced, under "Failed to store current
// branch latest", and nothing else is stored), then the current anchor, then the staged
// anchor: cleared when no child of the root is still Dirty (a failed clear is logged and the
// commit stands), else `staged` is turned into a staged state on top of `revision` (number 0,
// no other parent, no metadata), written and anchored. After a merge whose other parent was
// the current revision the branch's last sync becomes the merge's parent. Sends
// "revisionCommitRevision" with the revision's own header values. Under the call's dry_run
// nothing is stored and only the event is sent. Runs inside a call.
std::expected<void, error_set::CommitError> store_commit_anchors(const SharedRepository& repository,
                                                                 const SharedState& current,
                                                                 const SharedState& staged,
                                                                 const error_set::Hash& head_before,
                                                                 const error_set::Hash& revision,
                                                                 const RepositoryId& branch);

}  // namespace vorn::revision
