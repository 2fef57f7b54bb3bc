/*
 * Adds nodes to a revision's state tree: it finds free slots in node blocks, fills them and links
 * them into a parent's child chain. Blocks with room form a chain of their own, from the tree's
 * allocation head through each block's next_free_block. Slots are taken under the block's lock
 * alone, while adds change the chain with the node allocation permit held. Where the contents lock
 * and a block's lock are held together, the contents lock is taken first. The was_clear results
 * tell whether a block was just marked modified and so must be put on the dirty list.
 */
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

// Tries three sources in order: the block at the allocation head, the last block if it is in
// memory and has room, and a new block. The head is only a snapshot, so any change to the chain
// waits for the permit and looks at the head again.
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
      // Unlinking moves the head on to the next block in the chain. Without it the next pass would
      // find the same full block again.
      unlink_full_block(state, head, *block);
      continue;
    }
    auto permit = acquire_node_allocation_permit(state);
    if (!permit) return std::unexpected(std::move(permit.error()));
    // Another add may have changed the head while this one waited for the permit. Going on
    // regardless could append a second block where the first still has room.
    if (allocation_head(state) != head) continue;
    if (auto last = last_block_with_room(state)) {
      std::uint32_t id = grab_node_unused(state, last->second, last->first);
      if (id != kNoNode) {
        // The block joins the chain so that later adds find it at the head and need no permit.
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

// Undoes the taking of a slot whose node could not be filled. It returns nothing: if the block
// cannot be loaded, the loss is logged and the slot stays taken. It locks the block itself, so the
// caller must have released that lock.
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

// Clears the file metadata entries of `ids`, all in node block `k`: the block is found once
// and its entries cleared under one lock (a look-up per node took the state's lock twice).
std::expected<void, StateError> clear_file_metadata(const RevisionState& state,
                                                    const Repository& repository, std::uint32_t k,
                                                    std::span<const std::uint32_t> ids) {
  FileMetadataBlockHandle block;
  {
    auto c = state.contents.read();
    // A block that is no longer in memory leaves the handle null, and the stored list then decides
    // whether there is anything to load.
    if (k < c->file_metadata_blocks.size()) block = c->file_metadata_blocks[k].lock();
  }
  if (!block) {
    auto tree = read_state_tree(state, repository);
    if (!tree) return std::unexpected(std::move(tree.error()));
    if (k >= tree->block_count())
      return std::unexpected(StateError::from_string("Invalid block index: " + std::to_string(k)));
    // A zero hash means that no metadata list is stored, so with no block in memory either there
    // is nothing to clear.
    if (storage::is_zero_hash(tree->file_metadata_list())) return {};
    {
      auto c = state.contents.read();
      const auto& list = c->file_metadata_block_list;
      // The list has 32 bytes for each node block. For k = 2 it must be at least 96 bytes long,
      // and bytes 64 to 95 are the entry; if they are all zero, the block has no stored metadata.
      // A list too short to hold the entry falls through to the load below.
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
    for (const std::uint32_t id : ids) {
      auto entry = g->image->entry(node_slot(id));
      bool any = false;
      for (std::size_t i = 0; i < 32; ++i) any |= entry[i] != 0;
      // An entry that is already zero is left alone, so that the block is not marked dirty without
      // a change.
      if (!any) continue;
      std::fill(entry.begin(), entry.begin() + 32, 0);
      was_clear = g->mark_dirty() || was_clear;
    }
  }
  if (was_clear) state_insert_block(state, block, k);
  return {};
}

}  // namespace

// Fails only when the semaphore is closed. Callers keep the permit in a local variable for as long
// as the steps it covers last.
std::expected<facilities::runtime::SemaphorePermit, StateError> acquire_node_allocation_permit(
    const RevisionState& state) {
  auto permit = state.node_allocation.acquire();
  if (!permit)
    return std::unexpected(StateError::from_message("node allocation semaphore is closed: closed"));
  return std::move(*permit);
}

// Returns kNoNode both for an empty chain and for a tree that is not loaded. The value may be out
// of date as soon as the lock is released, so callers compare it again before they act on it.
std::uint32_t allocation_head(const RevisionState& state) {
  auto c = state.contents.read();
  return c->tree_loaded ? c->tree.allocation_head() : kNoNode;
}

// Appends an empty block and makes it the allocation head. With first_slot given, it also takes a
// slot for the caller before the block's lock is released. Marking the state modified is left to
// the caller.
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
  // The list in memory can be shorter than the tree's count. With 3 handles and a block count of
  // 5, n is 5: the resize adds two empty handles, the new block gets index 5 and the count becomes
  // 6.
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
    // The old head has to be read before the new one is set, or the block would point at itself.
    g->image->header.next_free_block = c->tree.allocation_head();
    c->tree.set_allocation_head(index);
    c->tree.mark_changed();
    g->mark_modified();
    // No was_clear is asked for, because the block is put on the dirty list below in any case.
    if (first_slot != nullptr) *first_slot = block_take_slot(*g, index == 0, nullptr);
  }
  track_locked(*c, block, index);
  return std::pair{index, block};
}

void push_allocation_block(const RevisionState& state, std::uint32_t index,
                           const NodeBlockHandle& block) {
  auto c = state.contents.write();
  // Pushing the block that is already the head would make its next_free_block its own index, and
  // the chain would never end.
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

// Takes a block off the chain only if it is still the head and still full. Both are checked under
// the locks, since another add may have unlinked it, or a slot may have been freed, after the
// caller found it full.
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

// Looks at the last block only, and loads nothing if it is not in memory. The answer is a hint:
// the room can be gone by the time the caller tries to take a slot, so the caller still has to
// check for kNoNode.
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
  // This comes before the result is looked at, because a failed search can change the block too:
  // in block 0 it may use up slot 0 and then find no other.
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

// Places the children in order, links them to the parent in one step and then clears their file
// metadata. It can succeed in part: if a child cannot be placed, those before it are still linked
// and stay in ids, while error tells why the rest are absent. Callers must therefore look at both.
AddedChildNodes add_child_nodes(const RevisionState& state, const Repository& repository,
                                std::uint32_t parent, std::span<const NewChildNode> children) {
  AddedChildNodes out;
  if (children.empty()) return out;
  if (auto tree = read_state_tree(state, repository); !tree) {
    out.error = std::move(tree.error());
    return out;
  }
  if (parent == kNoNode) {
    out.error = StateError::from_message("Invalid node");
    return out;
  }
  auto parent_block = ensure_state_block_loaded(state, repository, node_block_index(parent));
  if (!parent_block) {
    out.error = std::move(parent_block.error());
    return out;
  }
  if (read_node_record(**parent_block, node_slot(parent)).flags & node_flags::Discarded) {
    out.error = StateError::from_message("cannot add a child to a discarded node");
    return out;
  }
  out.ids.reserve(children.size());

  // Stores child `k` in slot `id` of a block locked for writing; each child after the first
  // points at the one before it, the first is linked to the parent's chain at the end.
  auto fill = [&](NodeBlockData& block, std::uint32_t id,
                  std::size_t k) -> std::expected<void, StateError> {
    // Storing the name can fail, so it is done before the slot is written.
    auto stored = store_node_name(block, children[k].name, 0, 0);
    if (!stored) {
      return std::unexpected(
          error_with_context<StateError>(std::move(stored.error()), "Storing new node name"));
    }
    StateNode& slot = block.image->nodes[node_slot(id)];
    // This overwrites the whole slot, so the parent and the name's position must be set after it.
    // The name hash stays as the caller supplied it.
    slot = children[k].node;
    slot.parent = parent;
    slot.name_offset = stored->first;
    slot.name_length = stored->second;
    // With children A, B and C and an old first child X, the finished chain runs from the parent
    // to C, B, A and then X.
    if (k > 0) slot.sibling = out.ids[k - 1];
    return {};
  };

  std::size_t next = 0;
  // On each pass next equals the size of ids, which lets fill find the previous child at ids[k -
  // 1].
  while (next < children.size()) {
    const std::uint32_t head = allocation_head(state);
    if (head != kNoNode && head < state_node_block_count(state)) {
      auto block = get_node_block(state, repository, head);
      if (!block) {
        out.error = std::move(block.error());
        break;
      }
      bool was_clear = false;
      std::uint32_t refused = kNoNode;
      {
        auto g = (*block)->write();
        while (next < children.size()) {
          const std::uint32_t slot = block_take_slot(*g, head == 0, &was_clear);
          if (slot == kNoNode) break;
          const std::uint32_t id = node_id(head, slot);
          if (auto filled = fill(*g, id, next); !filled) {
            refused = id;
            out.error = std::move(filled.error());
            break;
          }
          // mark_modified() stands on the left so that it runs for every child, even once
          // was_clear is true.
          was_clear = g->mark_modified() || was_clear;
          out.ids.push_back(id);
          ++next;
        }
      }
      if (was_clear) {
        state_track_handle(state, *block, head);
        state_mark_modified(state);
      }
      if (refused != kNoNode) {
        // Done only here, after the block's lock is released, because give_slot_back takes that
        // lock again.
        give_slot_back(state, repository, refused);
        break;
      }
      if (next < children.size()) {
        // The block is full: off the chain, as a single add leaves it.
        auto permit = acquire_node_allocation_permit(state);
        if (!permit) {
          out.error = std::move(permit.error());
          break;
        }
        unlink_full_block(state, head, *block);
      }
      continue;
    }
    // No block with room at the head: one slot the way a single add finds one (the last block
    // or a new one, which becomes the head the next ones come from).
    auto id = allocate_node_id(state, repository);
    if (!id) {
      out.error = std::move(id.error());
      break;
    }
    auto block = get_node_block(state, repository, node_block_index(*id));
    std::expected<void, StateError> filled;
    if (!block) {
      filled = std::unexpected(std::move(block.error()));
    } else {
      bool was_clear = false;
      {
        auto g = (*block)->write();
        filled = fill(*g, *id, next);
        if (filled) was_clear = g->mark_modified();
      }
      if (was_clear) state_track_handle(state, *block, node_block_index(*id));
    }
    if (!filled) {
      // allocate_node_id has already reserved the slot, so it is returned whether the block could
      // not be loaded or the fill failed.
      give_slot_back(state, repository, *id);
      out.error = std::move(filled.error());
      break;
    }
    out.ids.push_back(*id);
    ++next;
  }
  if (out.ids.empty()) return out;

  auto first_block =
      ensure_state_block_loaded(state, repository, node_block_index(out.ids.front()));
  if (!first_block) {
    out.ids.clear();
    out.error = std::move(first_block.error());
    return out;
  }
  // The parent and the first child may share a block, so their locks are not held together. The
  // old first child is read, stored as the new chain's tail link, and then compared under the
  // parent's lock. If another add changed it meanwhile, the loop repeats and overwrites the
  // outdated sibling.
  for (;;) {
    const std::uint32_t first = read_node_record(**parent_block, node_slot(parent)).child;
    {
      auto g = (*first_block)->write();
      g->image->nodes[node_slot(out.ids.front())].sibling = first;
      g->mark_modified();
    }
    bool linked = false, was_clear = false;
    {
      auto g = (*parent_block)->write();
      StateNode& p = g->image->nodes[node_slot(parent)];
      if (p.child == first) {
        p.child = out.ids.back();
        was_clear = g->mark_modified();
        linked = true;
      }
    }
    if (!linked) continue;
    if (was_clear) state_track_handle(state, *parent_block, node_block_index(parent));
    break;
  }
  // A reused slot may still have the metadata of its former node. Ids next to each other in the
  // same block are handled as one run: blocks 7, 7, 8 give the runs [0, 2) and [2, 3).
  for (std::size_t k = 0; k < out.ids.size();) {
    const std::uint32_t index = node_block_index(out.ids[k]);
    std::size_t end = k + 1;
    while (end < out.ids.size() && node_block_index(out.ids[end]) == index) ++end;
    const std::span<const std::uint32_t> run(out.ids.data() + k, end - k);
    if (auto cleared = clear_file_metadata(state, repository, index, run); !cleared) {
      // Only the nodes whose runs were finished are reported.
      out.ids.resize(k);
      out.error = std::move(cleared.error());
      break;
    }
    k = end;
  }
  return out;
}

std::expected<std::uint32_t, StateError> add_child_node(const RevisionState& state,
                                                        const Repository& repository,
                                                        std::uint32_t parent, std::string_view name,
                                                        const StateNode& node) {
  const NewChildNode child{name, node};
  AddedChildNodes added = add_child_nodes(state, repository, parent, std::span(&child, 1));
  if (added.error) return std::unexpected(std::move(*added.error));
  // With one child and no error, ids holds exactly one entry.
  return added.ids.front();
}

}  // namespace vorn::revision
