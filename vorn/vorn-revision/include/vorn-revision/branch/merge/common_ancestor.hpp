#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include "vorn-error-set/address.hpp"
#include "vorn-error-set/error_sets.hpp"
#include "vorn-revision/repository.hpp"

// The diff base of a branch diff: the revision both the source and the target descend from.
// Tried in order, each way only improving on the candidate of the one before: the branch
// stacks (different branches) or the two first-parent lines (same branch), then a walk
// through every parent above the candidate. Log target "vorn_revision::branch".
namespace vorn::revision {

// The longest first-parent line either history-line walk reads.
inline constexpr std::size_t kMaxHistoryDepth = 500;

enum class LineWalk { OnLine, NotOnLine, DepthReached };

// Whether `older` lies on the first-parent line of `newer`, reading that line until it holds
// kMaxHistoryDepth revisions or passes `older_number`.
LineWalk walk_line_to_revision(const SharedRepository& repository, const error_set::Hash& newer,
                               std::uint64_t newer_number, const error_set::Hash& older,
                               std::uint64_t older_number);

// The first revision found on both first-parent lines (line A's first on a tie, the newer
// within a line), each line read to at most kMaxHistoryDepth revisions. Never fails.
std::optional<error_set::Hash> walk_lines_until_meet(const SharedRepository& repository,
                                                     const error_set::Hash& a,
                                                     const error_set::Hash& b);

// "[branch@revision, ...]" in lowercase hexadecimal.
std::string stack_text(std::span<const BranchParent> stack);

// The revision where the two branch stacks meet, or nothing when they share no branch.
std::expected<std::optional<error_set::Hash>, error_set::BranchError>
find_common_ancestor_from_branch_points(const SharedRepository& repository,
                                        const RepositoryId& source_branch,
                                        const error_set::Hash& source_revision,
                                        const RepositoryId& target_branch,
                                        const error_set::Hash& target_revision,
                                        std::span<const BranchParent> source_stack,
                                        std::span<const BranchParent> target_stack);

// The newest common ancestor numbered above `candidate`, found by two concurrent walks through
// every parent; nothing when there is none. A walk failure fails it only when no common
// ancestor was found.
std::expected<std::optional<error_set::Hash>, error_set::BranchError>
find_common_ancestor_from_merges(const SharedRepository& repository,
                                 const RepositoryId& source_branch,
                                 const error_set::Hash& source_revision,
                                 const RepositoryId& target_branch,
                                 const error_set::Hash& target_revision,
                                 const error_set::Hash& candidate);

// The diff base; never the zero revision. Errors: "source branch {} and target branch {} have
// no common branch in their branch stacks" (different branches, no shared stack entry),
// Divergent when no common ancestor exists, a walk failure with nothing found.
std::expected<error_set::Hash, error_set::BranchError> find_common_ancestor(
    const SharedRepository& repository, const RepositoryId& source_branch,
    const error_set::Hash& source_revision, const RepositoryId& target_branch,
    const error_set::Hash& target_revision);

}  // namespace vorn::revision
