#pragma once

#include <cstdint>
#include <expected>
#include <vector>

#include "vorn-error-set/error_sets.hpp"
#include "vorn-revision/repository.hpp"
#include "vorn-revision/state/revision_state.hpp"
#include "vorn-revision/util/path/shared_path.hpp"

namespace vorn::revision {

// The files at or below node `id` (whose path is `path`) that a merge left in conflict and
// that are not resolved yet, depth first in child-chain order. A link anywhere in the walk
// fails it: conflicts inside linked repositories cannot be resolved from here. A child whose
// name cannot be read is skipped with its subtree.
std::expected<std::vector<SharedPath>, error_set::MergeError> collect_unresolved_conflicts(
    const RevisionState& state, const Repository& repository, std::uint32_t id,
    const SharedPath& path);

}  // namespace vorn::revision
