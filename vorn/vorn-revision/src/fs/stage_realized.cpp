/*
 * Brings a staged revision state up to date with a change that has been realized. A move whose
 * source path is known edits nodes already in the state: the node is taken out of its old sibling
 * chain, put at the head of the new parent's chain, renamed if needed and then flagged. Other
 * changes stage a copy of the incoming node at the path, and a link node then gets a link registry
 * entry under the id that staging returned. Node edits made here happen under a block's write lock
 * and mark both the block and the state as modified, and failures come back as StateError with
 * added context.
 */
#include "vorn-revision/fs/stage_realized.hpp"

#include <cstring>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "facilities/text/hex.hpp"
#include "vorn-base/log.hpp"
#include "vorn-error-set/with_context.hpp"
#include "vorn-revision/immutable/record_io.hpp"
#include "vorn-revision/link/link_registry.hpp"
#include "vorn-revision/nametable/name_table.hpp"
#include "vorn-revision/node/node_access.hpp"
#include "vorn-revision/node/node_tree.hpp"
#include "vorn-revision/stage/stage.hpp"

namespace vorn::revision {

namespace es = error_set;

namespace {

constexpr std::string_view kTarget = "vorn_revision::fs::realize";

// The default argument is evaluated where the call is written, so the location passed on is the
// caller's and not this wrapper's.
template <class T, class E>
std::expected<T, StateError> context(std::expected<T, E>&& r, const char* message,
                                     std::source_location site = std::source_location::current()) {
  return es::with_context<StateError>(std::move(r), message, site);
}

// "a/b.txt" gives "b.txt". A path without a slash is returned whole, and one ending in a slash
// gives an empty name.
std::string_view last_component(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// "a/b.txt" gives "a", while "b.txt" gives an empty view, which relocate_move resolves as the
// parent path. The result points into the argument's characters.
std::string_view parent_of(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

// Returns a handle rather than a node copy, so callers can read a record from it and later pass
// the same handle to edit_slot.
std::expected<NodeBlockHandle, StateError> block_of(const RevisionState& state,
                                                    const Repository& repository,
                                                    std::uint32_t id) {
  return context(ensure_state_block_loaded(state, repository, node_block_index(id)),
                 "Failed deserializing state node block");
}

// Changes one slot under its block's write lock and registers the block as modified.
template <class Edit>
void edit_slot(const RevisionState& state, const NodeBlockHandle& block, std::uint32_t id,
               Edit&& edit) {
  {
    // The lock is held while the callback runs, so the callback should touch nothing but its slot.
    // Parent and child may share a block, and a nested edit_slot call would then ask for the same
    // lock twice.
    auto guard = block->write();
    edit(guard->image->nodes[node_slot(id)]);
    if (guard->mark_modified()) {
      state_track_handle(state, block, node_block_index(id));
      state_mark_modified(state);
    }
  }
}

// Takes node `id` out of `parent`'s child chain. A chain that names another parent, loops or
// ends before the node is a broken hierarchy: leaving it and linking the node elsewhere too
// would put one node in two folders.
std::expected<void, StateError> unlink_child(const RevisionState& state,
                                             const Repository& repository, std::uint32_t parent,
                                             std::uint32_t id, std::uint32_t next) {
  auto parent_block = block_of(state, repository, parent);
  if (!parent_block) return std::unexpected(std::move(parent_block.error()));
  const StateNode p = read_node_record(**parent_block, node_slot(parent));
  // The first child has no preceding sibling, so the parent's child field is what must skip it.
  if (p.child == id) {
    edit_slot(state, *parent_block, parent, [&](StateNode& n) { n.child = next; });
    return {};
  }
  // Finds the node that precedes `id`. With the chain 5, 7, 9 and id 7, the walk stops at 5, whose
  // sibling is then set to 9, the value passed as `next`.
  auto walk = WalkCheckState::for_parent(parent);
  std::uint32_t current = p.child;
  for (;;) {
    // Also covers a parent with no children, since the first value tested is the parent's own
    // child field.
    if (ends_chain(current)) {
      return std::unexpected(StateError::from_message("Invalid node hierarchy in revision state"));
    }
    auto node = context(load_state_node(state, repository, current),
                        "Failed deserializing state node block");
    if (!node) return std::unexpected(std::move(node.error()));
    // The node's parent is verified before its sibling is followed or edited, and `walk` carries
    // what the check needs from one step to the next.
    if (auto ok = check_walk_step(node->parent, current, parent, walk); !ok) {
      return std::unexpected(error_with_context<StateError>(
          std::move(ok.error()), "Invalid node hierarchy in revision state"));
    }
    if (node->sibling == id) break;
    current = node->sibling;
  }
  auto before = block_of(state, repository, current);
  if (!before) return std::unexpected(std::move(before.error()));
  edit_slot(state, *before, current, [&](StateNode& n) { n.sibling = next; });
  return {};
}

// The node keeps its id and child field, so a moved folder takes its contents along without edits
// to them. Both paths are resolved and the target is checked ahead of the first edit, so a
// rejected target leaves the chains as they were.
std::expected<void, StateError> relocate_move(const SharedState& staged, const NodeChange& change,
                                              bool mark_merged) {
  const Repository& repository = *change.to.repository;
  const RevisionState& state = *staged;
  const std::string_view from = change.from_path->display();
  const std::string_view to = change.path.display();
  auto found = context(resolve_state_path(from, state, repository), "Failed to stage change");
  if (!found) return std::unexpected(std::move(found.error()));
  // A path through a link ends in another state, whose node ids mean nothing here.
  auto in_this_state = [&](const ResolvedNode& r) -> std::expected<void, StateError> {
    if (r.repository_id == repository.repository_id && r.state == state_address(state)) return {};
    return std::unexpected(StateError::from_message("Invalid node hierarchy in revision state"));
  };
  if (auto ok = in_this_state(*found); !ok) return ok;
  const std::uint32_t m = found->node;
  auto m_block = block_of(state, repository, m);
  if (!m_block) return std::unexpected(std::move(m_block.error()));
  // This copy keeps the old parent and sibling, which unlinking needs and which the relinking
  // below overwrites in the block.
  const StateNode moved = read_node_record(**m_block, node_slot(m));
  auto target_parent =
      context(resolve_state_path(parent_of(to), state, repository), "Failed to stage change");
  if (!target_parent) return std::unexpected(std::move(target_parent.error()));
  if (auto ok = in_this_state(*target_parent); !ok) return ok;
  const std::uint32_t p = target_parent->node;
  // Only a folder takes children: a link's child field names a node of its linked state.
  if (p != 0) {
    auto parent_node =
        context(load_state_node(state, repository, p), "Failed deserializing state node block");
    if (!parent_node) return std::unexpected(std::move(parent_node.error()));
    if (!parent_node->is_directory()) {
      return std::unexpected(StateError::from_message("Invalid node hierarchy in revision state"));
    }
  }

  // A rename within one folder skips this part and keeps its place in the chain.
  if (p != moved.parent) {
    if (auto ok = unlink_child(state, repository, moved.parent, m, moved.sibling); !ok) return ok;
    auto p_block = block_of(state, repository, p);
    if (!p_block) return std::unexpected(std::move(p_block.error()));
    const std::uint32_t first = read_node_record(**p_block, node_slot(p)).child;
    // The node becomes the first child. If p's child was 12 and m is 30, node 30 gets sibling 12
    // and p's child becomes 30. Node m is written first, so a walk from p does not reach it while
    // it still has its old sibling.
    edit_slot(state, *m_block, m, [&](StateNode& n) {
      n.sibling = first;
      n.parent = p;
    });
    edit_slot(state, *p_block, p, [&](StateNode& n) { n.child = m; });
  }

  const std::string_view new_name = last_component(to);
  // The comparison is exact, so a change of case alone, such as Readme to README, still stores a
  // new name.
  if (last_component(from) != new_name) {
    auto named = context(get_node_block(state, repository, node_block_index(m)),
                         "Failed deserializing state node block");
    if (!named) return std::unexpected(std::move(named.error()));
    // Declared outside the lock's scope so that the error is converted after the lock is released.
    std::expected<std::pair<std::uint32_t, std::uint32_t>, es::NodeNameError> stored;
    {
      auto guard = (*named)->write();
      StateNode& slot = guard->image->nodes[node_slot(m)];
      // Storing the name and updating offset, length and hash share one lock, so readers of the
      // block do not see a mix of old and new. On failure the three fields are not assigned.
      stored = store_node_name(*guard, new_name, slot.name_offset, slot.name_length);
      if (stored) {
        slot.name_offset = stored->first;
        slot.name_length = stored->second;
        slot.name_hash = name_hash_lowercase(new_name);
        if (guard->mark_modified()) {
          state_track_handle(state, *named, node_block_index(m));
          state_mark_modified(state);
        }
      }
    }
    if (!stored)
      return std::unexpected(context(std::move(stored), "Failed to store node name").error());
  }

  // Flagging comes last, when the node already has its new parent and name.
  const std::uint16_t flags = node_flags::StagedMove | (mark_merged ? 0x400 : 0);
  return context(propagate_staged_flags(state, repository, m, flags, true),
                 "Failed to stage change");
}

}  // namespace

std::expected<void, StateError> register_staged_link(const SharedState& staged,
                                                     const NodeChange& change,
                                                     const StateNode& link,
                                                     std::uint32_t staged_id) {
  const Repository& repository = *change.to.repository;
  std::array<std::uint8_t, 16> link_id{};
  // The address of a link node holds two values: bytes 0 to 31 are the signature and bytes 32 to
  // 47 the link id.
  std::memcpy(link_id.data(), link.address.data() + 32, 16);
  // An entry already present for this link id and node counts as success, so repeating the call
  // adds no duplicate.
  if (find_state_link(*staged, repository, link_id, staged_id)) return {};
  LinkRecordFields entry;
  entry.link_id = link_id;
  entry.local_node = staged_id;
  std::memcpy(entry.signature.bytes.data(), link.address.data(), 32);
  const std::string id_text = facilities::text::hex_encode(link_id);
  const std::string_view path = change.path.display();
  auto incoming = change.to.state
                      ? find_state_link(*change.to.state, repository, link_id, change.to.node)
                      : std::unexpected(StateError::from_message("no incoming state"));
  // A missing incoming entry is logged but does not fail the change; the new entry then keeps the
  // default branch of LinkRecordFields.
  if (!incoming) {
    base::vorn_log(base::kLogError, std::string(kTarget),
                   fmt::format("Incoming state has no link registry entry for link {} at {}: {}. "
                               "Tracking the parent branch",
                               id_text, path, incoming.error().to_string()));
  } else {
    entry.branch = LinkRecordFields::of(*incoming).branch;
  }
  // The level is tested first to avoid the hex encoding and formatting when the message would be
  // dropped.
  if (base::log_level_enabled(base::kLogInfo)) {
    base::vorn_log(
        base::kLogInfo, std::string(kTarget),
        fmt::format("Adding link {} at {} to the link registry, node {} revision {} "
                    "branch {}",
                    id_text, path, staged_id, facilities::text::hex_encode(entry.signature.bytes),
                    facilities::text::hex_encode(entry.branch)));
  }
  if (auto added = add_link_entry(*staged, repository, entry); !added) {
    return std::unexpected(StateError::with_context(
        std::move(added.error()),
        fmt::format("Failed to add link {} at {} to the link registry", id_text, path)));
  }
  return {};
}

std::expected<void, StateError> stage_realized_change(const SharedState& staged,
                                                      const NodeChange& change,
                                                      const StateNode& incoming, bool mark_merged) {
  // A move without a source path has no node to relocate, so it continues below and is staged from
  // the incoming node.
  if (change.action == ChangeAction::Move && change.from_path)
    return relocate_move(staged, change, mark_merged);
  StateNode copy = incoming;
  if (mark_merged) copy.flags |= node_flags::StagedMerge;
  if (change.action == ChangeAction::Move) {
    // Bits 0x100, 0x40 and 0x10 brought in by the incoming node are cleared before StagedMove is
    // set. The arithmetic is done in int, hence the cast back to 16 bits.
    copy.flags = static_cast<std::uint16_t>((copy.flags & ~0x150) | node_flags::StagedMove);
  }
  StageSharedContext counters;
  // Realized paths are recorded whether the filters leave them out or not.
  auto staged_node = context(
      stage_path_from_node(copy, change.path, change.to.repository, staged, counters, nullptr, 0),
      "Failed to stage change");
  if (!staged_node) return std::unexpected(std::move(staged_node.error()));
  const std::uint32_t id = staged_node->node;
  // The registry entry is keyed by the staged node's id, so it can be added only after staging,
  // and ids 0 and kNoNode get none.
  if ((copy.flags & node_flags::Link) && id != 0 && id != kNoNode)
    return register_staged_link(staged, change, copy, id);
  return {};
}

}  // namespace vorn::revision
