#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "qm2-git-service/actions/service_port.hpp"
#include "qm2-vcs/progress.hpp"
#include "qm2-vcs/vcs_error.hpp"

namespace qm2::git_service {

// The stash operations as a project's service runs them: the readiness check before any git
// run, the service's guard held for the stash step alone (also when it fails), then, only
// after a successful step, the refresh of history, changes and tree. The steps run under
// tokens of their own: once started they finish. Blocking.

// The sections a stash operation renews, in this order.
inline const std::vector<VcsStateSection> kStashRefreshSections = {
    VcsStateSection::history, VcsStateSection::changes, VcsStateSection::tree};

// Unstages everything, then stashes the chosen repository paths (none: every tracked change,
// and untracked files when asked). An absent message gets the default one.
std::expected<void, vcs::VcsErrorKind> git_stash_save(GitServicePort& service,
                                                      const std::vector<std::string>& paths,
                                                      const std::optional<std::string>& message,
                                                      bool include_untracked,
                                                      const vcs::OperationContext& control);
// Brings stash@{index} back and keeps it in the list.
std::expected<void, vcs::VcsErrorKind> git_stash_apply(GitServicePort& service, std::uint64_t index,
                                                       const vcs::OperationContext& control);
// Brings stash@{index} back and drops it (git keeps it when the pop conflicts).
std::expected<void, vcs::VcsErrorKind> git_stash_pop(GitServicePort& service, std::uint64_t index,
                                                     const vcs::OperationContext& control);

}  // namespace qm2::git_service
