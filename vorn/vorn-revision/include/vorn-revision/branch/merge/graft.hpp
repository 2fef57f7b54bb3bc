#pragma once

#include <cstdint>
#include <expected>

#include "vorn-error-set/error_sets.hpp"
#include "vorn-revision/repository.hpp"
#include "vorn-revision/state/revision_state.hpp"
#include "vorn-revision/state/sink/change_sink.hpp"

namespace vorn::revision {

// Copies the subtree at an out-of-view change's path from its adopted side (the change's `to`)
// into `staging`, node by node, without touching the working tree: nodes the staging state
// lacks are added, nodes both hold take the adopted content and become staged merges (a
// conflict stays one), nodes the adopted side no longer has are removed (children first), each
// added or overwritten node takes the adopted file-metadata value, and the graft root is
// marked staged. Returns the number of nodes touched. "Invalid graft path", "Invalid adopted
// node parent", "Discard hierarchy broken: ...", and the steps' own contexts.
std::expected<std::uint64_t, error_set::MergeError> graft_adopted_nodes(
    const SharedRepository& repository, const SharedState& staging, const NodeChange& change);

}  // namespace vorn::revision
