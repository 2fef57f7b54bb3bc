#pragma once

#include <expected>
#include <string>
#include <vector>

#include "qm2-git/provider.hpp"
#include "qm2-vcs/vcs_error.hpp"

namespace qm2::git {

// Changes to the sparse-checkout definition, each with a token of its own (a started change
// runs to its end). Patterns are separate arguments, never behind "--". A pattern starting
// with "-" is refused before git runs. Blocking; thread-safe.

// "sparse-checkout add <patterns>".
std::expected<void, vcs::VcsErrorKind> sparse_checkout_add(
    const GitRepoHandles& repo, const std::vector<std::string>& patterns);
// "sparse-checkout set --cone|--no-cone <patterns>".
std::expected<void, vcs::VcsErrorKind> sparse_checkout_set(const GitRepoHandles& repo,
                                                           const std::vector<std::string>& patterns,
                                                           bool cone);

// "sparse-checkout disable": every file back in the working copy.
std::expected<void, vcs::VcsErrorKind> sparse_checkout_disable(const GitRepoHandles& repo);

}  // namespace qm2::git
