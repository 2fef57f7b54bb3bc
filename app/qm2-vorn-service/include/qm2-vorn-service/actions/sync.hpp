#pragma once

#include <expected>

#include "qm2-vorn-service/service.hpp"
#include "qm2-vorn/ops/sync.hpp"

// The service's sync: the server's newer revisions brought into the working copy.
namespace qm2::vorn_service {

using vorn_backend::VornSyncResult;

// One sync attempt: the branch status (scanned) refuses a merge in progress or a conflicted
// file with MergeInProgress before anything else; the "sync" operation under the service's
// operation guard; its failure is returned after the remote heads, tree, changes, history and
// branches were read again side by side (not after a cancel or a refused sign-in), failures of
// that reload only logged, and those sections and the pull state announced. Then the
// cancelable update false and "Updating workspace…", the active operation set to a sync when
// files were left in conflict (cleared otherwise), the remote heads refreshed (a failure only
// a WARN "vorn: refresh_remote_heads after pull failed"), the tree and the changes reloaded
// side by side (the tree's failure winning) and the history reloaded, each failure the result
// although the working copy holds the server's revisions, then the branches. Blocking.
std::expected<VornSyncResult, vcs::VcsErrorKind> sync_attempt(VornProjectService& service,
                                                              const OpContext& ctx);

// sync_attempt under with_auth_retry with both hooks; a final error through explain_error.
// Runs no operation hooks. Blocking.
std::expected<VornSyncResult, vcs::VcsErrorKind> sync_changes(VornProjectService& service,
                                                              const OpContext& ctx);

}  // namespace qm2::vorn_service
