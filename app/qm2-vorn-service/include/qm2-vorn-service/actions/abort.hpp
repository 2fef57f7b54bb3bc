#pragma once

#include <array>
#include <expected>

#include "qm2-vorn-service/service.hpp"

// Abandoning the merge, revert or cherry-pick a Vorn project has in progress.
namespace qm2::vorn_service {

// The tree, the changes and the history reloaded, each whatever the others gave; their results
// in that order. Never fails as a whole. Blocking.
std::array<Result, 3> refresh_after_abort(VornProjectService& service);

// The revert abort when the project's operation in progress is a revert; else the merge abort
// when a merge is recorded, else the cherry-pick abort, each failing with "Invalid merge type"
// followed by the next of merge, cherry-pick, revert. After a successful abort the operation in
// progress is cleared, the views reloaded (refresh_after_abort) and the listener told (tree,
// changes, history); after a failed one nothing changes and the last error is returned.
// Blocking.
Result abort_in_progress(VornProjectService& service, const OpContext& ctx);

}  // namespace qm2::vorn_service
