#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <vector>

#include "vorn-revision/node/node_access.hpp"
#include "vorn-revision/stage/stage.hpp"

namespace vorn::revision {

// Sets the staged bits of a node (keeping a merge in progress) and Staged on its ancestors.
std::expected<void, StateError> mark_node_staged(const RevisionState& state,
                                                 const Repository& repository, std::uint32_t id,
                                                 std::uint16_t flags, bool force);
// Sets dirty bits of a node and Dirty on its ancestors.
std::expected<void, StateError> mark_node_dirty(const RevisionState& state,
                                                const Repository& repository, std::uint32_t id,
                                                std::uint16_t flags, bool force);
// mark_node_dirty with force, unless the caller stages a merge ("Failed to mark staged node
// as dirty" on error).
std::expected<void, StateError> mark_staged_node_dirty(const Repository& repository,
                                                       const RevisionState& state, std::uint32_t id,
                                                       std::uint16_t dirty_flags,
                                                       std::uint16_t staged_flags);

// Stages node `id` and everything below it for deletion (pre-order, children one after
// another), counting folders, links and files and sending one "fileStageFile" event (action 2)
// per file. A node already staged for deletion is not visited again. `flags` are extra staged
// bits (a merge's). A child listed under another parent stops the walk after that child's
// subtree ("Invalid node hierarchy in stage delete walk").
std::expected<void, StateError> stage_delete_walk(
    const std::shared_ptr<const Repository>& repository, const SharedState& state,
    StageSharedContext& counters, LinkStateMap* links, std::uint32_t id, std::uint16_t flags);

}  // namespace vorn::revision
