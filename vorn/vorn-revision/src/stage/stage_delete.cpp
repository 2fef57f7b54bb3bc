/*
 * Stages changes onto nodes of a revision state, either by marking a whole subtree as deleted or
 * by applying a prepared node to one path. Both routes use the same marking helpers, and both
 * report through the shared counters and, when given, the link map. Placing a node finds its
 * parent, switches to the repository and state that own that parent, then updates the child in
 * place or adds a new one. When the old child is of another kind, the delete walk runs on it first
 * and a fresh node is added afterwards.
 */
#include "vorn-revision/stage/stage_delete.hpp"

#include <algorithm>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "vorn-base/log.hpp"
#include "vorn-error-set/address_text.hpp"
#include "vorn-error-set/with_context.hpp"
#include "vorn-revision/execution_context.hpp"
#include "vorn-revision/nametable/name_table.hpp"
#include "vorn-revision/node/node_add.hpp"
#include "vorn-revision/node/node_tree.hpp"
#include "vorn-revision/stage/stage_internal.hpp"
#include "vorn-revision/state/scan/scan.hpp"

namespace vorn::revision {

namespace es = error_set;

std::expected<void, StateError> mark_node_staged(const RevisionState& state,
                                                 const Repository& repository, std::uint32_t id,
                                                 std::uint16_t flags, bool force) {
  return propagate_staged_flags(state, repository, id, flags, force);
}

std::expected<void, StateError> mark_node_dirty(const RevisionState& state,
                                                const Repository& repository, std::uint32_t id,
                                                std::uint16_t flags, bool force) {
  return propagate_dirty_flags(state, repository, id, flags, force);
}

// A merge gets no dirty mark: when all bits of StagedMerge are set this returns success without
// touching the node. Flags sharing just some of those bits still lead to the mark.
std::expected<void, StateError> mark_staged_node_dirty(const Repository& repository,
                                                       const RevisionState& state, std::uint32_t id,
                                                       std::uint16_t dirty_flags,
                                                       std::uint16_t staged_flags) {
  if ((staged_flags & node_flags::StagedMerge) == node_flags::StagedMerge) return {};
  return es::with_context<StateError>(mark_node_dirty(state, repository, id, dirty_flags, true),
                                      "Failed to mark staged node as dirty");
}

// Marks the node first and then its children, depth first, passing the caller's flags down
// unchanged. The first failure ends the walk; marks and counts made before it stay.
std::expected<void, StateError> stage_delete_walk(
    const std::shared_ptr<const Repository>& repository, const SharedState& state,
    StageSharedContext& counters, LinkStateMap* links, std::uint32_t id, std::uint16_t flags) {
  auto block = es::with_context<StateError>(
      ensure_state_block_loaded(*state, *repository, node_block_index(id)),
      "Failed deserializing state node block");
  if (!block) return std::unexpected(std::move(block.error()));
  // This copy is taken before any marking, so the kind and first child used further down are those
  // the node had on entry.
  const StateNode node = read_node_record(**block, node_slot(id));
  // A node already staged for deletion ends its branch here, so it is not counted twice and its
  // children are not visited from it.
  if ((node.flags & node_flags::StagedDelete) == node_flags::StagedDelete) return {};
  log_record(base::kLogInfo, "vorn_revision::stage", "Stage delete of node " + std::to_string(id));
  // Links are tested first and count with the directories, without a file event.
  if (node.is_link()) {
    counters.add(StageSharedContext::LinkDelete);
    counters.add(StageSharedContext::Directories);
  } else if (node.flags & node_flags::File) {
    counters.add(StageSharedContext::FileDelete);
    // A path that cannot be resolved does not stop the deletion; the event then carries an empty
    // path. Action 2 matches the delete slot of the counter tables in stage_node.
    auto path = resolve_node_path(*state, *repository, id);
    stage_detail::emit_stage_file(2, path ? *path : std::string(), std::nullopt);
    counters.add(StageSharedContext::Files);
  } else {
    counters.add(StageSharedContext::DirectoryDelete);
    counters.add(StageSharedContext::Directories);
  }
  if (auto staged = es::with_context<StateError>(
          mark_node_staged(*state, *repository, id, flags | node_flags::StagedDelete, true),
          "Failed to mark node as staged");
      !staged) {
    return staged;
  }
  if (auto dirty = mark_staged_node_dirty(*repository, *state, id, node_flags::DirtyDelete, flags);
      !dirty) {
    return dirty;
  }
  if (links) links->mark_changed(repository->repository_id);
  if (node.flags & (node_flags::File | node_flags::Link)) return {};
  WalkCheckState walk = WalkCheckState::for_parent(id);
  for (std::uint32_t child = node.child; !ends_chain(child);) {
    if (auto below = stage_delete_walk(repository, state, counters, links, child, flags); !below) {
      return below;
    }
    // The child's record is read after its subtree is done, and its sibling is followed only once
    // check_walk_step accepts the step. A child that does not fit under this node ends the walk
    // with an error.
    auto record = es::with_context<StateError>(load_state_node(*state, *repository, child),
                                               "Failed deserializing state node block");
    if (!record) return std::unexpected(std::move(record.error()));
    if (auto step = es::with_context<StateError>(check_walk_step(record->parent, child, id, walk),
                                                 "Invalid node hierarchy in stage delete walk");
        !step) {
      return step;
    }
    child = record->sibling;
  }
  return {};
}

}  // namespace vorn::revision

namespace vorn::revision {

namespace {

std::string node_debug(const StateNode& n) {
  std::string address = es::address_to_text(node_address(n));
  return fmt::format(
      "Node {{ flags: {}, mode: {}, child: {}, parent: {}, sibling: {}, name_hash: {}, size: {}, "
      "address: {} }}",
      n.flags, n.mode, n.child, n.parent, n.sibling, n.name_hash, n.size, address);
}

// The result indexes kModify and kAdd below, so the order directory 0, file 1, link 2 must match
// theirs. Link is tested first, so flags with both bits set give 2, not 1.
std::size_t kind_index(std::uint16_t flags) {
  if (flags & node_flags::Link) return 2;
  if (flags & node_flags::File) return 1;
  return 0;
}

}  // namespace

// Returns where the node landed, which may be in a linked repository rather than the one passed
// in. An ignored path is no error and gives StateNodeRef::none().
std::expected<StateNodeRef, StateError> stage_path_from_node(
    StateNode node_template, const SharedPath& path,
    const std::shared_ptr<const Repository>& repository, const SharedState& state,
    StageSharedContext& shared, LinkStateMap* links, std::uint16_t ignore_sets) {
  using C = StageSharedContext;
  // Chain values left in the template would tie an added node to nodes that are not its own, so
  // they are cleared. A link keeps its child value, which the delete walk does not follow as a
  // chain.
  if (!(node_template.flags & node_flags::Link)) node_template.child = 0;
  node_template.sibling = 0;
  log_record(base::kLogInfo, "vorn_revision::stage",
             fmt::format("Staging single path from node: {} : {}", path.display(),
                         node_debug(node_template)));
  auto context = current_execution_context();
  const bool force = context && context->globals.force;
  // The rules apply only when the call is not forced and at least one rule set is asked for.
  if (!force && ignore_sets != 0 &&
      check_path_not_ignored(repository->filters.get(), path, node_template.is_directory(),
                             ignore_sets)) {
    return StateNodeRef::none();
  }
  const std::string_view text = path.display();
  // For "art/maps/a.txt" the parent is "art/maps" and the name "a.txt". For "a.txt" no slash is
  // found, so the parent is empty and the name is the whole path.
  const std::size_t slash = text.rfind('/');
  const std::string_view parent_text =
      slash == std::string_view::npos ? std::string_view() : text.substr(0, slash);
  const std::string name(slash == std::string_view::npos ? text : text.substr(slash + 1));
  auto parent = resolve_state_path(parent_text, *state, *repository);
  if (!parent) {
    return std::unexpected(StateError::with_context(std::move(parent.error()),
                                                    fmt::format("Invalid path {}", parent_text)));
  }
  if (parent->node == kNoNode)
    return std::unexpected(StateError::from_string(fmt::format("Invalid path {}", parent_text)));
  node_template.name_hash = name_hash_lowercase(name);

  // The parent may lie behind a link, so the steps from here on must use owner and owner_state:
  // the node ids belong to that state.
  auto opened = stage_detail::open_resolved_owner(repository, state, *parent,
                                                  "Failed to resolve node path in state");
  if (!opened) return std::unexpected(std::move(opened.error()));
  const std::shared_ptr<const Repository> owner = opened->repository;
  const SharedState owner_state = opened->state;
  const Repository& repo = *owner;
  const RevisionState& st = *owner_state;
  const std::size_t kind = kind_index(node_template.flags);

  auto found = find_child_node(st, repo, parent->node, node_template.name_hash);
  if (found) {
    auto block =
        es::with_context<StateError>(ensure_state_block_loaded(st, repo, node_block_index(*found)),
                                     "Failed deserializing state node block");
    if (!block) return std::unexpected(std::move(block.error()));
    const StateNode existing = read_node_record(**block, node_slot(*found));
    log_record(base::kLogInfo, "vorn_revision::stage",
               fmt::format("Found previous node {} flags 0x{:x}", *found, existing.flags));
    // The XOR leaves a one wherever the two flag sets differ, and the mask looks at the two lowest
    // bits alone. Low bits 01 against 11 give 10, which is not zero, so the old node is staged for
    // deletion and control falls through to the add below.
    if (((node_template.flags ^ existing.flags) & 0x3) != 0) {
      log_record(base::kLogInfo, "vorn_revision::stage",
                 "Directory/file/link different, stage delete of existing node and recreate new "
                 "node");
      if (auto deleted = stage_delete_walk(owner, owner_state, shared, links, *found,
                                           node_template.flags & node_flags::StagedBits);
          !deleted) {
        return std::unexpected(std::move(deleted.error()));
      }
    } else {
      {
        // Only mode, size and address are replaced, so the node keeps its name and its place in
        // the tree. The inner scope ends the write guard before mark_node_staged works on the same
        // node.
        auto guard = (*block)->write();
        StateNode& slot = guard->image->nodes[node_slot(*found)];
        slot.mode = node_template.mode;
        slot.size = node_template.size;
        slot.address = node_template.address;
        if (guard->mark_modified()) {
          state_track_handle(st, *block, node_block_index(*found));
          state_mark_modified(st);
        }
      }
      if (auto s = es::with_context<StateError>(
              mark_node_staged(st, repo, *found, node_template.flags & node_flags::StagedBits,
                               true),
              "Failed to mark node as staged");
          !s) {
        return std::unexpected(std::move(s.error()));
      }
      if (links) links->mark_changed(repo.repository_id);
      static constexpr C::Counter kModify[] = {C::DirectoryModify, C::FileModify, C::LinkModify};
      shared.add(kModify[kind]);
      return StateNodeRef{*found, repo.repository_id, state_address(st)};
    }
  } else if (found.error().kind() != es::Kind::NodeNotFound) {
    // Only NodeNotFound may lead on to the add. After another failure the child might exist
    // unseen, and adding would give the name two nodes.
    return std::unexpected(
        StateError::with_context(std::move(found.error()), "Failed to find subnode"));
  }

  auto added =
      es::with_context<StateError>(add_child_node(st, repo, parent->node, name, node_template),
                                   "Failed to add a node to revision tree");
  if (!added) return std::unexpected(std::move(added.error()));
  // A template staged as a move keeps its flags as given; otherwise StagedAdd joins them.
  const std::uint16_t staged =
      (node_template.flags & node_flags::StagedMove) == node_flags::StagedMove
          ? node_template.flags
          : static_cast<std::uint16_t>(node_template.flags | node_flags::StagedAdd);
  if (auto s = es::with_context<StateError>(mark_node_staged(st, repo, *added, staged, true),
                                            "Failed to mark node as staged");
      !s) {
    return std::unexpected(std::move(s.error()));
  }
  if (links) links->mark_changed(repo.repository_id);
  // The counter is chosen by kind alone, so a moved node counts as an add too.
  static constexpr C::Counter kAdd[] = {C::DirectoryAdd, C::FileAdd, C::LinkAdd};
  shared.add(kAdd[kind]);
  return StateNodeRef{*added, repo.repository_id, state_address(st)};
}

}  // namespace vorn::revision
