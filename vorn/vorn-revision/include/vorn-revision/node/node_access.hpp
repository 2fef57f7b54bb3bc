#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "facilities/runtime/join_error.hpp"
#include "vorn-error-set/error_sets.hpp"
#include "vorn-revision/nametable/name_table.hpp"
#include "vorn-revision/node/node_block.hpp"
#include "vorn-revision/repository.hpp"
#include "vorn-revision/state/revision_state.hpp"
#include "vorn-revision/util/task_failure.hpp"

namespace vorn::revision {

// Node block `index` of `state`: the live cached block, else read from the store through the
// state's node block list (current layout, or an older one converted; a newer version is
// refused) and cached. Errors: "Invalid block index: {i}", "Failed to deserialize node block
// list", "New revision state node block format encountered, please update your hvc client:
// version {v}", "Deserialize node block failed", "Corrupt node block: ...", "Invalid UTF-8
// string", and the tree read's. Nothing is cached on failure.
std::expected<NodeBlockHandle, StateError> read_node_block(const RevisionState& state,
                                                           const Repository& repository,
                                                           std::uint64_t index);
// The live cached block, else read_node_block.
std::expected<NodeBlockHandle, StateError> ensure_state_block_loaded(const RevisionState& state,
                                                                     const Repository& repository,
                                                                     std::uint64_t index);

// Makes sure the block's name data is in memory (fetched through its name table hash the
// first time; "Deserialize deprecated name table failed" on failure, nothing changed).
std::expected<void, StateError> load_block_names(const Repository& repository,
                                                 const NodeBlock& block);
// The state's old name table, loaded once ("Failed to deserialize name table"); the empty
// table when the state has none.
std::expected<std::shared_ptr<ExternalNameTable>, StateError> load_external_name_table(
    const RevisionState& state, const Repository& repository);

// A copy of node `id` ("Invalid node" for kNoNode).
std::expected<StateNode, StateError> load_state_node(const RevisionState& state,
                                                     const Repository& repository,
                                                     std::uint32_t id);
// The block with its names in memory.
std::expected<NodeBlockHandle, StateError> get_node_block(const RevisionState& state,
                                                          const Repository& repository,
                                                          std::uint64_t index);
// An owned copy of node `id`'s name (errors under "Node name").
std::expected<std::string, StateError> resolve_node_name(const RevisionState& state,
                                                         const Repository& repository,
                                                         std::uint32_t id);
// A copy of slot `slot` under the block's read lock.
StateNode read_node_record(const NodeBlock& block, std::uint32_t slot);

// One node block kept between the loads of a walk over neighbouring nodes of one state. The
// handle it keeps is the state's live block for its index (a live block is never replaced),
// so reading through it sees what ensure_state_block_loaded gives, without the state lock
// each load would take.
struct NodeBlockCache {
  std::uint32_t index = kNoNode;
  NodeBlockHandle block;
};
// The block of node `id` through `cache`, with its names in memory when `names`; the errors
// of ensure_state_block_loaded and load_block_names (nothing cached on failure).
std::expected<const NodeBlock*, StateError> cached_node_block(const RevisionState& state,
                                                              const Repository& repository,
                                                              NodeBlockCache& cache,
                                                              std::uint32_t id, bool names);
// load_state_node through `cache`.
std::expected<StateNode, StateError> load_node_cached(const RevisionState& state,
                                                      const Repository& repository,
                                                      NodeBlockCache& cache, std::uint32_t id);

// Lists (block, index) in the state's dirty node blocks unless the index is listed.
void state_track_handle(const RevisionState& state, const NodeBlockHandle& block,
                        std::uint32_t index);
// Sets the block's modified flag under its write lock, registering it when it was clear.
void mark_block_modified(const RevisionState& state, const NodeBlockHandle& block,
                         std::uint32_t index);

// One step of the state change walk.
struct WalkNode {
  std::shared_ptr<const Repository> repository;
  SharedState state;
  std::uint32_t id = kNoNode;
  std::uint16_t flags = 0;
  std::array<std::uint8_t, 48> address{};
};
// The node's flags and address. Only an id of kNoNode or a node that does not exist reads as
// empty (flags 0, zero address); a block that cannot be read is an error.
std::expected<WalkNode, StateError> load_walk_node(
    const std::shared_ptr<const Repository>& repository, const SharedState& state,
    std::uint32_t id);

// The error of a task that ended abnormally, with `context` ("Task failure" and the like):
// task_failure under the name its older callers use.
inline StateError task_join_error(facilities::runtime::JoinError&& error, std::string_view context,
                                  std::source_location site = std::source_location::current()) {
  return task_failure<StateError>(error, context, site);
}

// Logs through vorn_log when `level` passes the filter.
void log_record(std::uint32_t level, std::string_view target, std::string_view message);

}  // namespace vorn::revision
