#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

#include "qm2-git-service/sparse.hpp"
#include "qm2-git-service/state.hpp"
#include "qm2-git/lfs.hpp"
#include "qm2-vcs/progress.hpp"
#include "qm2-vcs/vcs_error.hpp"

namespace qm2::git_service {

// The sparse-checkout commands' work on a project's Git service. Each refuses with
// StateNotReady while the service still holds its cached state, reads the sparse state (loaded
// when none is cached) and the models one lock at a time, and holds no lock while git runs.
// After a change it refreshes the sections sparse and changes. Blocking.

// What the action would meet; changes nothing in the working copy.
std::expected<SparsePreflight, vcs::VcsErrorKind> preflight_sparse_action(
    GitService& service, const SparseAction& action);

// Offloads the targets: refuses an unapproved cone violation, a protected target and changed
// files inside the targets (in that order) before anything runs; then the cone folder list
// (disabled when it comes out empty) or, approved or already non-cone, the non-cone
// exclusions.
std::expected<void, vcs::VcsErrorKind> make_sparse_action(
    GitService& service, const std::vector<std::filesystem::path>& targets, bool proceed_non_cone,
    const vcs::OperationContext& control);

// Starts the forwarding of one pre-fetch's progress onto `relay` (the pre-fetch's share of the
// operation's progress) and returns the channel's sending end, which the pre-fetch drops when it
// ends. Unset: the pre-fetch reports onto that share itself.
using PrefetchForwarding = std::function<facilities::runtime::Sender<git::PrefetchProgress>(
    std::optional<vcs::ProgressSender> relay)>;

// Brings the targets back: refuses a file target in cone or disabled mode without approval;
// fetches their LFS content first (0-90 % of the progress; a failure is only a warning), then
// adds the folders to the cone, or writes the non-cone includes.
std::expected<void, vcs::VcsErrorKind> download_sparse_action(
    GitService& service, const std::vector<std::filesystem::path>& targets, bool proceed_non_cone,
    const vcs::OperationContext& control, const PrefetchForwarding& forwarding = {});

// Turns sparse checkout off, fetching the LFS content of what reappears first (cone: every
// path but the listed folders; non-cone: the model's offloaded files); a failed fetch is only
// a warning.
std::expected<void, vcs::VcsErrorKind> disable_sparse_action(
    GitService& service, const vcs::OperationContext& control,
    const PrefetchForwarding& forwarding = {});

// Hands the working-tree model to `use` under the model's read lock (released when `use`
// returns: no git run may happen inside), loading it first when none is held; "tree
// unavailable after load" when there is still none. Read in place: the model of a large
// working copy is not copied for one pass over it.
std::expected<void, vcs::VcsErrorKind> full_tree_or_load(
    GitService& service, const vcs::OperationContext& control,
    const std::function<void(const ArenaTree&)>& use);

}  // namespace qm2::git_service
