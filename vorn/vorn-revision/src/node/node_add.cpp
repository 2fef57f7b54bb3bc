#include "vorn-revision/node/node_add.hpp"

#include <fmt/format.h>

#include "vorn-base/log.hpp"
#include "vorn-error-set/with_context.hpp"
#include "vorn-revision/immutable/record_io.hpp"
#include "vorn-revision/state/file_metadata_block.hpp"
#include "vorn-revision/state/state_tree.hpp"

namespace vorn::revision {

namespace es = error_set;

namespace {

// Lists a block in the dirty list of contents already locked for writing.
void track_locked(StateContents& c, const NodeBlockHandle& block, std::uint32_t index) {
  for (const auto& d : c.dirty_node_blocks)
    if (d.index == index) return;
  c.dirty_node_blocks.push_back({block, index});
}

std::expected<std::uint32_t, StateError> allocate_node_id(const RevisionState& state,
                                                          const Repository& repository) {
  for (;;) {
    const std::uint32_t head = allocation_head(state);
    const std::uint64_t total = state_node_block_count(state);
    if (head != kNoNode && head < total) {
      auto block = ensure_state_block_loaded(state, repository, head);
      if (!block) return std::unexpected(std::move(block.error()));
      std::uint32_t id = grab_node_unused(state, *block, head);
      if (id != kNoNode) return id;
      auto permit = acquire_node_allocation_permit(state);
      if (!permit) return std::unexpected(std::move(permit.error()));
      unlink_full_block(state, head, *block);
      continue;
    }
    auto permit = acquire_node_allocation_permit(state);
    if (!permit) return std::unexpected(std::move(permit.error()));
    if (allocation_head(state) != head) continue;
    if (auto last = last_block_with_room(state)) {
      std::uint32_t id = grab_node_unused(state, last->second, last->first);
      if (id != kNoNode) {
        push_allocation_block(state, last->first, last->second);
        return id;
      }
    }
    // The first slot is taken before the new block becomes the head: adds that take the fast
    // path meanwhile could otherwise fill it first.
    std::uint32_t slot = kNoNode;
    auto fresh = allocate_node_block(state, repository, &slot);
    if (!fresh) return std::unexpected(std::move(fresh.error()));
    state_mark_modified(state);
    std::uint32_t id = slot == kNoNode ? kNoNode : node_id(fresh->first, slot);
    if (id == kNoNode) {
      return std::unexpected(StateError::from_message(
          "grab_node_unused returned INVALID on a freshly-allocated block"));
    }
    return id;
  }
}

void give_slot_back(const RevisionState& state, const Repository& repository, std::uint32_t id) {
  auto block = ensure_state_block_loaded(state, repository, node_block_index(id));
  if (!block) {
    log_record(base::kLogError, "vorn_revision::state",
               fmt::format("Node {}, slot lost: its block could not be read back", id));
    return;
  }
  auto permit = acquire_node_allocation_permit(state);
  bool was_clear;
  {
    auto g = (*block)->write();
    free_node_slot(*g, node_block_index(id), node_slot(id));
    was_clear = g->mark_modified();
  }
  if (was_clear) state_track_handle(state, *block, node_block_index(id));
}

std::expected<void, StateError> clear_file_metadata(const RevisionState& state,
                                                    const Repository& repository,
                                                    std::uint32_t id) {
  const std::uint32_t k = node_block_index(id);
  FileMetadataBlockHandle block;
  {
    auto c = state.contents.read();
    if (k < c->file_metadata_blocks.size()) block = c->file_metadata_blocks[k].lock();
  }
  if (!block) {
    auto tree = read_state_tree(state, repository);
    if (!tree) return std::unexpected(std::move(tree.error()));
    if (k >= tree->block_count())
      return std::unexpected(StateError::from_string("Invalid block index: " + std::to_string(k)));
    if (storage::is_zero_hash(tree->file_metadata_list())) return {};
    {
      auto c = state.contents.read();
      const auto& list = c->file_metadata_block_list;
      if (list.size() / 32 >= std::uint64_t{k} + 1) {
        bool zero = true;
        for (std::size_t i = 0; i < 32; ++i) zero &= list[32 * std::size_t{k} + i] == 0;
        if (zero) return {};
      }
    }
    auto loaded = get_file_metadata_block(state, repository, k);
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    block = *loaded;
  }
  bool was_clear = false;
  {
    auto g = block->write();
    auto entry = g->image->entry(node_slot(id));
    bool any = false;
    for (std::size_t i = 0; i < 32; ++i) any |= entry[i] != 0;
    if (!any) return {};
    std::fill(entry.begin(), entry.begin() + 32, 0);
    was_clear = g->mark_dirty();
  }
  if (was_clear) state_insert_block(state, block, k);
  return {};
}

}  // namespace

std::expected<facilities::runtime::SemaphorePermit, StateError> acquire_node_allocation_permit(
    const RevisionState& state) {
  auto permit = state.node_allocation.acquire();
  if (!permit)
    return std::unexpected(StateError::from_message("node allocation semaphore is closed: closed"));
  return std::move(*permit);
}

std::uint32_t allocation_head(const RevisionState& state) {
  auto c = state.contents.read();
  return c->tree_loaded ? c->tree.allocation_head() : kNoNode;
}

std::expected<std::pair<std::uint32_t, NodeBlockHandle>, StateError> allocate_node_block(
    const RevisionState& state, const Repository& repository, std::uint32_t* first_slot) {
  // The new block's index comes from the tree's block count: without the tree, the blocks
  // never loaded would count as none and the new block would take the place of block 0.
  if (auto tree = read_state_tree(state, repository); !tree)
    return std::unexpected(std::move(tree.error()));
  auto c = state.contents.write();
  if (!c->tree_loaded) {
    return std::unexpected(
        StateError::from_message("state tree not loaded: no node block can be added"));
  }
  const std::uint64_t n = std::max<std::uint64_t>(c->node_blocks.size(), c->tree.block_count());
  if (n >= kMaxNodeBlocks) {
    return std::unexpected(StateError::from_string("tree block count limit reached: " +
                                                   std::to_string(kMaxNodeBlocks)));
  }
  const auto index = static_cast<std::uint32_t>(n);
  auto block = make_empty_node_block(index == 0);
  c->node_blocks.resize(n);
  c->node_blocks.push_back(block);
  {
    auto g = block->write();
    c->tree.set_block_count(index + 1);
    g->image->header.next_free_block = c->tree.allocation_head();
    c->tree.set_allocation_head(index);
    c->tree.mark_changed();
    g->mark_modified();
    if (first_slot != nullptr) *first_slot = block_take_slot(*g, index == 0, nullptr);
  }
  track_locked(*c, block, index);
  return std::pair{index, block};
}

void push_allocation_block(const RevisionState& state, std::uint32_t index,
                           const NodeBlockHandle& block) {
  auto c = state.contents.write();
  if (!c->tree_loaded || c->tree.allocation_head() == index) return;
  bool was_clear;
  {
    auto g = block->write();
    g->image->header.next_free_block = c->tree.allocation_head();
    was_clear = g->mark_modified();
  }
  c->tree.set_allocation_head(index);
  c->tree.mark_changed();
  if (was_clear) track_locked(*c, block, index);
}

void unlink_full_block(const RevisionState& state, std::uint32_t index,
                       const NodeBlockHandle& block) {
  bool was_clear = false;
  {
    auto c = state.contents.write();
    if (!c->tree_loaded || c->tree.allocation_head() != index) return;
    auto g = block->write();
    if (!block_is_full(g->image->header)) return;
    c->tree.set_allocation_head(g->image->header.next_free_block);
    c->tree.mark_changed();
    g->image->header.next_free_block = kNoNode;
    was_clear = g->mark_modified();
    g.unlock();
    if (was_clear) track_locked(*c, block, index);
  }
  if (was_clear) state_mark_modified(state);
}

std::optional<std::pair<std::uint32_t, NodeBlockHandle>> last_block_with_room(
    const RevisionState& state) {
  auto c = state.contents.read();
  if (c->node_blocks.empty()) return std::nullopt;
  auto block = c->node_blocks.back().lock();
  if (!block) return std::nullopt;
  if (block_is_full(block->read()->image->header)) return std::nullopt;
  return std::pair{static_cast<std::uint32_t>(c->node_blocks.size() - 1), block};
}

std::uint32_t grab_node_unused(const RevisionState& state, const NodeBlockHandle& block,
                               std::uint32_t index) {
  bool was_clear = false;
  std::uint32_t slot;
  {
    auto g = block->write();
    slot = block_take_slot(*g, index == 0, &was_clear);
  }
  if (was_clear) {
    state_track_handle(state, block, index);
    state_mark_modified(state);
  }
  return slot == kNoNode ? kNoNode : node_id(index, slot);
}

void free_node_slot(NodeBlockData& block, std::uint32_t index, std::uint32_t slot) {
  if (index == 0 && slot == 0) return;  // the root is never freed
  block_free_slot(block, slot, index == 0);
}

std::expected<std::uint32_t, StateError> add_child_node(const RevisionState& state,
                                                        const Repository& repository,
                                                        std::uint32_t parent, std::string_view name,
                                                        const StateNode& node) {
  if (auto tree = read_state_tree(state, repository); !tree)
    return std::unexpected(std::move(tree.error()));
  if (parent == kNoNode) return std::unexpected(StateError::from_message("Invalid node"));
  auto parent_block = ensure_state_block_loaded(state, repository, node_block_index(parent));
  if (!parent_block) return std::unexpected(std::move(parent_block.error()));
  if (read_node_record(**parent_block, node_slot(parent)).flags & node_flags::Discarded) {
    return std::unexpected(StateError::from_message("cannot add a child to a discarded node"));
  }
  auto id = allocate_node_id(state, repository);
  if (!id) return id;

  const std::uint32_t index = node_block_index(*id);
  auto block = get_node_block(state, repository, index);
  std::expected<void, StateError> filled;
  if (!block) {
    filled = std::unexpected(std::move(block.error()));
  } else {
    bool was_clear = false;
    {
      auto g = (*block)->write();
      auto stored = store_node_name(*g, name, 0, 0);
      if (!stored) {
        filled = std::unexpected(
            error_with_context<StateError>(std::move(stored.error()), "Storing new node name"));
      } else {
        StateNode& slot = g->image->nodes[node_slot(*id)];
        slot = node;
        slot.parent = parent;
        slot.name_offset = stored->first;
        slot.name_length = stored->second;
        was_clear = g->mark_modified();
      }
    }
    if (was_clear) state_track_handle(state, *block, index);
  }
  if (!filled) {
    give_slot_back(state, repository, *id);
    return std::unexpected(std::move(filled.error()));
  }

  for (;;) {
    const std::uint32_t first = read_node_record(**parent_block, node_slot(parent)).child;
    {
      auto g = (*block)->write();
      g->image->nodes[node_slot(*id)].sibling = first;
      g->mark_modified();
    }
    bool linked = false, was_clear = false;
    {
      auto g = (*parent_block)->write();
      StateNode& p = g->image->nodes[node_slot(parent)];
      if (p.child == first) {
        p.child = *id;
        was_clear = g->mark_modified();
        linked = true;
      }
    }
    if (!linked) continue;
    if (was_clear) state_track_handle(state, *parent_block, node_block_index(parent));
    break;
  }
  if (auto cleared = clear_file_metadata(state, repository, *id); !cleared)
    return std::unexpected(std::move(cleared.error()));
  return *id;
}

}  // namespace vorn::revision
