#pragma once

#include <cstdint>
#include <expected>
#include <vector>

#include "vorn-revision/change/node_change_ops.hpp"

// The decision rules of the three-way diff. Log target "vorn_revision::revision".
namespace vorn::revision {

// What the history walks found for conflict `index`: `merged`, the source change already
// reached the target branch; `resolved`, the target change already reached the source branch.
struct HistoryWalkResult {
  std::uint64_t index = 0;
  bool merged = false;
  bool resolved = false;
};

// Whether a source change and a target change on the same path conflict: never when both
// delete; two folders never; two files or links when their resulting content hashes differ; a
// folder and a file always. Fails only when a node lookup fails.
std::expected<bool, error_set::StateError> is_conflicting_pair(const NodeChange& source,
                                                               const NodeChange& target);

// In conflict-index order: a merged conflict is dropped; a resolved one becomes its source
// change rebased onto the target's side (an Add against a kept file becomes a Keep) appended
// to `changes`; any other is appended to `remaining`. Results naming no conflict are skipped.
void settle_conflicts(std::vector<HistoryWalkResult> results,
                      const std::vector<ChangePair>& conflicts, std::vector<NodeChange>& changes,
                      std::vector<ChangePair>& remaining);

}  // namespace vorn::revision
