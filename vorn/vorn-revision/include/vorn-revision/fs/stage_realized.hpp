#pragma once

#include <cstdint>
#include <expected>

#include "vorn-error-set/error_sets.hpp"
#include "vorn-revision/node/node_block.hpp"
#include "vorn-revision/state/revision_state.hpp"
#include "vorn-revision/state/sink/change_sink.hpp"

namespace vorn::revision {

using error_set::StateError;

// Records one realized change in `staged` (in memory; its owner writes it), through the
// change's `to` repository. A move with a known earlier path relocates the node the staged
// state holds there (new parent and name, flags StagedMove, 0x510 with `mark_merged`); every
// other change stages `incoming` at the change's path (StagedMerge added with `mark_merged`;
// a Move without earlier path gets StagedMove in place of 0x150). A staged link is then entered
// in the link registry. Errors: "Failed to stage change", "Failed deserializing state node
// block", "Invalid node hierarchy in revision state" (the old parent's chain names another
// parent, loops, or ends before the node), "Failed to store node name", and the registry's.
std::expected<void, StateError> stage_realized_change(const SharedState& staged,
                                                      const NodeChange& change,
                                                      const StateNode& incoming, bool mark_merged);

// Enters the link staged as node `staged_id` in `staged`'s link registry unless it is there:
// with the branch the change's `to` state records for it, or none (tracking the parent's
// branch, logged at error level) when that state has no entry. "Failed to add link {} at {} to
// the link registry" when the registry refuses it.
std::expected<void, StateError> register_staged_link(const SharedState& staged,
                                                     const NodeChange& change,
                                                     const StateNode& link,
                                                     std::uint32_t staged_id);

}  // namespace vorn::revision
