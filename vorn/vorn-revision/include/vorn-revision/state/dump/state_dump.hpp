#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "vorn-revision/node/node_tree.hpp"
#include "vorn-revision/util/path/shared_path.hpp"

namespace vorn::revision {

// The event of one dumped node.
inline constexpr std::string_view kStateDumpNodeEvent = "repositoryStateDumpNode";

// Emits the dump record of node `id` (as the running call's "repositoryStateDumpNode" event,
// its fields as a JSON object in record order) and, while `max_depth` (0: no limit) allows,
// the records below it, entering linked states. Returns the node's next sibling. A discarded
// node ends its chain (logged); a node in the wrong chain ends the dump with the hierarchy error.
// A link to a (repository, revision) already entered on the way to it (the start included)
// gets its record but no content, so a link cycle ends. Walks on an explicit stack.
std::expected<std::optional<std::uint32_t>, StateError> dump_state(
    const std::shared_ptr<const Repository>& repository, const SharedState& state, PathPair& pair,
    WalkCheckState& walk, std::uint64_t depth, std::uint64_t max_depth, std::uint32_t id,
    std::uint32_t expected_parent);

// The record's `typeData` text of a node.
std::string dump_type_data(const StateNode& node);

}  // namespace vorn::revision
