#pragma once

#include <expected>
#include <functional>

#include "vorn-revision/state/sink/change_sink.hpp"

namespace vorn::revision {

// The merge's check of one change against the working tree, its other inputs bound.
using VerifyChange = std::function<std::expected<NodeChange, error_set::MergeError>(NodeChange)>;

// The body of one conflict's verification task: the verified change, or the check's error
// under "verifying filesystem for conflict".
std::expected<NodeChange, error_set::MergeError> verify_conflict_on_filesystem(
    const VerifyChange& verify, NodeChange conflict);

}  // namespace vorn::revision
