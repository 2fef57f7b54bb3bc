#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "qm2-vcs/progress.hpp"
#include "qm2-vorn-service/service.hpp"
#include "qm2-vorn/ops/branch_info.hpp"

// What ends every operation that wrote a revision of a Vorn project (the continue commit and
// the submit): the caches refreshed, the registered hooks told, the changed views announced.
namespace qm2::vorn_service {

// The repository-relative paths of the entries that went into a revision (staged), in order.
// Unstaged edits beside them are not part of the revision and are left out.
std::vector<std::string> committed_paths(const std::vector<vorn_backend::StatusFileEntry>& entries);

// After a revision was written, in this order: the cancelable update false and "Updating
// workspace…" when a sender is given; the tree reloaded (its failure is the result: no hook
// runs, nothing is announced); every registered hook's `after` with the root, the revision and
// committed_paths(entries), in registration order, until one fails (its text is dropped and the
// remaining hooks are skipped; not a failure); the changes (scanned), the history and the
// branch list (ServerBranches::last_known: no server is asked) reloaded side by side, the
// changes' failure winning over the history's and the branch list's only written to the
// standard error stream; then the sections changes, tree and branches announced. The revision
// stays written whatever fails. Blocking.
Result after_commit(VornProjectService& service, const std::optional<vcs::ProgressSender>& progress,
                    const std::string& revision,
                    const std::vector<vorn_backend::StatusFileEntry>& entries);

}  // namespace qm2::vorn_service
