#pragma once

#include <array>
#include <expected>
#include <string_view>

#include "qm2-vorn-service/service.hpp"

// Abandoning the merge, revert or cherry-pick a Vorn project has in progress.
namespace qm2::vorn_service {

// The tree, the changes and the history reloaded, each whatever the others gave; their results
// in that order. Never fails as a whole. Blocking.
std::array<Result, 3> refresh_after_abort(VornProjectService& service);

// Why an abort was refused: the working copy holds changes that the abort would throw away.
inline constexpr std::string_view kAbortWouldDiscardChanges =
    "Aborting would discard uncommitted changes that are not part of this merge. Commit or "
    "revert them first, then abort.";

// The abort itself, with nothing reloaded or announced: first the working copy's status (scanned):
// a file added, deleted, modified, moved or copied that the merge did not bring refuses the abort
// with AbortBlocked{kAbortWouldDiscardChanges} before anything runs. Then the revert abort when the
// project's operation in progress is a revert; else the merge abort when the status records a
// merge, else the cherry-pick abort, each failing with "Invalid merge type" followed by the next of
// merge, cherry-pick, revert. After a successful abort the operation in progress is cleared; after
// a failed one nothing changes and the last error is returned. Blocking.
Result abort_pending_operation(VornProjectService& service, const OpContext& ctx);

// abort_pending_operation, then after a successful abort the views reloaded (refresh_after_abort,
// then the branch list) and the listener told (changes, tree). The first failure of the tree, the
// changes and the history fails it (the abort stays done); a failed branch list is written to the
// standard error stream only. Blocking.
Result abort_in_progress(VornProjectService& service, const OpContext& ctx);

}  // namespace qm2::vorn_service
