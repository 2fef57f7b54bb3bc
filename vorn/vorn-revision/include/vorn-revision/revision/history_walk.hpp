#pragma once

#include <cstdint>
#include <expected>

#include "vorn-revision/revision/conflict_settle.hpp"

// Whether a conflict of the three-way diff was settled by an earlier merge between the two
// branches. Reads only; log target "vorn_revision::revision".
namespace vorn::revision {

// Whether the tested change `tested` of branch `tested_branch` was merged into `other_branch`:
// finds the revision that last modified the tested file on its branch, then walks the other
// change's file history back to the base, looking for a merge whose other parent belongs to
// `tested_branch` and is at least as new. Every step goes to a strictly older revision (an
// entry that names a revision no older than its own ends the walk with "no merged
// revision"). Fails only when a state on the way to either start point cannot be read.
std::expected<bool, error_set::StateError> check_change_merged(const RepositoryId& tested_branch,
                                                               const RepositoryId& other_branch,
                                                               const NodeChange& tested,
                                                               const NodeChange& other,
                                                               const SharedState& base);

// Both questions for conflict `index`: resolved (the target change reached the source branch,
// asked first) and merged (the source change reached the target branch).
std::expected<HistoryWalkResult, error_set::StateError> history_walk(
    std::uint64_t index, const NodeChange& target_change, const NodeChange& source_change,
    const SharedState& base, const RepositoryId& target_branch, const RepositoryId& source_branch);

}  // namespace vorn::revision
