#pragma once

#include <expected>
#include <optional>
#include <string>

#include <facilities/text/uuid.hpp>
#include <qm2-operations/app_handle.hpp>
#include <qm2-vorn-service/service.hpp>

namespace desktop {

// Chooses the branch a Vorn project's timeline and tree show (none: the checked-out one). The
// name resolves to a revision from the cached local branches, then the local branch list, then
// the server's; the choice is stored, the tree, changes and history reload side by side (the
// first failure, in that order, is the answer and nothing is announced; the choice stays), a
// branch found only on the server reloads the branch list (its failure only reported on the
// standard error stream), and "changes", "history", "tree", "pull_state" and "branches" are
// announced with the project id. Blocking.
std::expected<void, std::string> set_vorn_viewed_branch(
    qm2::vorn_service::VornProjectService& service, const std::optional<std::string>& branch,
    qm2::operations::AppHandle& events, const facilities::text::Uuid& project);

}  // namespace desktop
