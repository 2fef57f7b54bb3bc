#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "facilities/runtime/semaphore.hpp"
#include "vorn-revision/node/node_access.hpp"

namespace vorn::revision {

// Adds a node named `name` as the first child of `parent`: a slot from the head of the chain
// of blocks with room (no permit on that path), else from the last block, else from a new
// block; `node` is stored with parent, sibling and name fields replaced, and a file-metadata
// entry left in the reused slot is cleared. Many callers may add to one state at once.
// Errors: "cannot add a child to a discarded node", the name's (under "Storing new node
// name"; the slot is given back), "tree block count limit reached: 1000000", and load errors.
std::expected<std::uint32_t, StateError> add_child_node(const RevisionState& state,
                                                        const Repository& repository,
                                                        std::uint32_t parent, std::string_view name,
                                                        const StateNode& node);

// One child of a run added under one parent: its name and the node stored for it.
struct NewChildNode {
  std::string_view name;
  StateNode node;
};

// What a run of adds did: the ids of the children added, in order, and the error of the first
// child that could not be added (none after it was tried).
struct AddedChildNodes {
  std::vector<std::uint32_t> ids;
  std::optional<StateError> error;
};

// Adds `children` under `parent` as add_child_node would one after another (the last becomes
// the parent's first child), filling the slots of a block with room under one lock of it and
// linking the run into the parent's chain under one lock of the parent. The same errors.
AddedChildNodes add_child_nodes(const RevisionState& state, const Repository& repository,
                                std::uint32_t parent, std::span<const NewChildNode> children);

// The single permit of the state's node allocation ("node allocation semaphore is closed: ...").
std::expected<facilities::runtime::SemaphorePermit, StateError> acquire_node_allocation_permit(
    const RevisionState& state);

// Steps of the chain of node blocks with free slots; each keeps the tree and the block's
// `next_free_block` in step under the state lock and registers what it changes.
std::uint32_t allocation_head(const RevisionState& state);
// Appends a new empty block, after the tree's last, as the chain's head (the tree is read
// first; a failed read is returned and nothing added); with `first_slot`, takes its first
// slot before any other add can see the block.
std::expected<std::pair<std::uint32_t, NodeBlockHandle>, StateError> allocate_node_block(
    const RevisionState& state, const Repository& repository, std::uint32_t* first_slot = nullptr);
void push_allocation_block(const RevisionState& state, std::uint32_t index,
                           const NodeBlockHandle& block);
void unlink_full_block(const RevisionState& state, std::uint32_t index,
                       const NodeBlockHandle& block);
std::optional<std::pair<std::uint32_t, NodeBlockHandle>> last_block_with_room(
    const RevisionState& state);
// A slot of one block as a node id (kNoNode when the block has none); registers the block.
std::uint32_t grab_node_unused(const RevisionState& state, const NodeBlockHandle& block,
                               std::uint32_t index);
// Releases a node's slot (it becomes Discarded and is reused by later adds); the caller holds
// the block's write lock and registers the block.
void free_node_slot(NodeBlockData& block, std::uint32_t index, std::uint32_t slot);

}  // namespace vorn::revision
