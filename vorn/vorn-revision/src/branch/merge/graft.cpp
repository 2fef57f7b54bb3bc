/*
 * Brings a subtree of the staging state into line with the same subtree of another state, the
 * adopted one. The diff between the two is collected first and sorted by path; additions and
 * overwrites then run forwards, and deletions run backwards after them. Each change finds its
 * staging node by path, since node ids belong to one state and the pass itself adds and frees
 * nodes. Blocks are edited under a write lock, and a block that was clean before the edit is
 * registered with the staging state once that lock is released.
 */
#include "vorn-revision/branch/merge/graft.hpp"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "vorn-error-set/with_context.hpp"
#include "vorn-revision/immutable/record_io.hpp"
#include "vorn-revision/node/node_access.hpp"
#include "vorn-revision/node/node_add.hpp"
#include "vorn-revision/node/node_tree.hpp"
#include "vorn-revision/state/file_metadata_block.hpp"

namespace vorn::revision {

namespace es = error_set;
using es::MergeError;

namespace {

// The diff of the adopted subtree applies no filter: the subtree is out of view by definition.
constexpr std::uint16_t kNoDiffFilter = 0;
// The copied value covers bytes 32 to 63 of an entry; the target entry keeps its own first 32
// bytes.
constexpr std::size_t kFileMetadataValueAt = 32;
constexpr std::size_t kFileMetadataValueSize = 32;

// The staging state's node at `path`, if any (a failure counts as none).
std::uint32_t node_at(const RevisionState& state, const Repository& repository,
                      std::string_view path) {
  auto found = resolve_state_path(path, state, repository);
  // A path can resolve into another repository. Its node id would index the wrong state here, so
  // it counts as no node.
  if (!found || found->repository_id != repository.repository_id) return kNoNode;
  return found->node;
}

// The adopted and the staged node have unrelated ids, so block index and slot are worked out
// separately for each side.
std::expected<void, MergeError> copy_file_metadata(const NodeChangeState& adopted,
                                                   const RevisionState& staging,
                                                   const Repository& repository,
                                                   std::uint32_t staged) {
  auto source = es::with_context<MergeError>(
      get_file_metadata_block(*adopted.state, *adopted.repository, node_block_index(adopted.node)),
      "deserializing grafted source metadata block");
  if (!source) return std::unexpected(std::move(source.error()));
  // The value passes through a local buffer so that the read lock ends before the write lock is
  // taken; the two are not held together.
  std::array<std::uint8_t, kFileMetadataValueSize> value{};
  {
    auto g = (*source)->read();
    const auto entry = g->image->entry(node_slot(adopted.node));
    std::memcpy(value.data(), entry.data() + kFileMetadataValueAt, value.size());
  }
  auto target = es::with_context<MergeError>(
      get_file_metadata_block(staging, repository, node_block_index(staged)),
      "deserializing grafted staged metadata block");
  if (!target) return std::unexpected(std::move(target.error()));
  bool was_clear = false;
  {
    auto g = (*target)->write();
    auto entry = g->image->entry(node_slot(staged));
    std::memcpy(entry.data() + kFileMetadataValueAt, value.data(), value.size());
    was_clear = g->mark_dirty();
  }
  if (was_clear) {
    state_insert_block(staging, *target, node_block_index(staged));
    state_mark_modified(staging);
  }
  return {};
}

// Takes node `id` out of its parent's child chain and frees its slot.
std::expected<void, es::StateError> discard_node(const RevisionState& staging,
                                                 const Repository& repository, std::uint32_t id) {
  auto block = ensure_state_block_loaded(staging, repository, node_block_index(id));
  if (!block) return std::unexpected(std::move(block.error()));
  // This copy supplies the parent and sibling links used for unlinking, before the slot is freed.
  // The node's own children are not followed, so a caller has to discard deeper nodes first.
  const StateNode node = read_node_record(**block, node_slot(id));
  auto parent_block = ensure_state_block_loaded(staging, repository, node_block_index(node.parent));
  if (!parent_block) return std::unexpected(std::move(parent_block.error()));
  // Registers a block with the state only when the edit found it clean. It is called after the
  // block's lock is released, so the state is not touched while a block is held.
  auto changed = [&](const NodeBlockHandle& b, std::uint32_t index, bool was_clear) {
    if (!was_clear) return;
    state_track_handle(staging, b, index);
    state_mark_modified(staging);
  };
  bool unlinked = false;
  {
    auto g = (*parent_block)->write();
    StateNode& parent = g->image->nodes[node_slot(node.parent)];
    // The head of the chain is linked from the parent, not from a sibling. With parent.child 5 and
    // node 5 pointing to 7, discarding 5 makes parent.child 7.
    if (parent.child == id) {
      parent.child = node.sibling;
      unlinked = true;
      const bool clear = g->mark_modified();
      g.unlock();
      changed(*parent_block, node_block_index(node.parent), clear);
    }
  }
  if (!unlinked) {
    std::uint32_t at = read_node_record(**parent_block, node_slot(node.parent)).child;
    std::uint64_t steps = 0;
    // A chain without repeats cannot be longer than the number of slots in all node blocks, so
    // this bound ends the walk if damaged links form a loop.
    const std::uint64_t bound = state_node_block_count(staging) * kNodesPerBlock + 1;
    while (!ends_chain(at) && ++steps <= bound) {
      auto b = ensure_state_block_loaded(staging, repository, node_block_index(at));
      if (!b) return std::unexpected(std::move(b.error()));
      auto g = (*b)->write();
      StateNode& sibling = g->image->nodes[node_slot(at)];
      // Splices the node out by letting its predecessor skip it: in the chain 5, 7, 9, discarding
      // 7 makes 5 point to 9.
      if (sibling.sibling == id) {
        sibling.sibling = node.sibling;
        unlinked = true;
        const bool clear = g->mark_modified();
        g.unlock();
        changed(*b, node_block_index(at), clear);
        break;
      }
      at = sibling.sibling;
    }
  }
  // A node missing from its parent's chain is an error, and its slot stays allocated, since some
  // unexpected link may still lead to it.
  if (!unlinked) {
    return std::unexpected(es::StateError::from_message(fmt::format(
        "Discard hierarchy broken: node {} (parent={}, sibling_in_node={}, flags={:#x}) not in "
        "parent.child chain (observed: {})",
        id, node.parent, node.sibling, node.flags,
        describe_node_chain(staging, repository, node.parent))));
  }
  bool clear = false;
  {
    // The slot is freed only after the unlinking, so the chain does not lead into a free slot.
    auto g = (*block)->write();
    free_node_slot(*g, node_block_index(id), node_slot(id));
    clear = g->mark_modified();
  }
  changed(*block, node_block_index(id), clear);
  return {};
}

}  // namespace

// Returns how many nodes were added, overwritten and discarded, taken together. Nothing is rolled
// back: an error part-way leaves the staging state with the edits made up to then.
std::expected<std::uint64_t, MergeError> graft_adopted_nodes(const SharedRepository& repository,
                                                             const SharedState& staging,
                                                             const NodeChange& change) {
  const Repository& repo = *repository;
  const std::string root_path(change.path.display());
  auto root = resolve_state_path(root_path, *staging, repo);
  // Only a failure other than a missing node is passed on with its cause; a missing path gets the
  // plain message below.
  if (!root && root.error().kind() != es::Kind::NodeNotFound) {
    return std::unexpected(
        error_with_context<MergeError>(std::move(root.error()), "resolving graft path"));
  }
  if (!root || root->node == kNoNode)
    return std::unexpected(MergeError::from_message("Invalid graft path"));
  const std::uint32_t graft_root = root->node;

  // The whole diff is gathered before the first edit, so the walk does not see a half-changed
  // staging state.
  std::vector<NodeChange> changes;
  ChangeSink sink(changes);
  if (auto walked = es::with_context<MergeError>(
          walk_state_changes(change.path, repository, staging, change.to.repository,
                             change.to.state, sink, kNoDiffFilter),
          "diffing the adopted subtree");
      !walked)
    return std::unexpected(std::move(walked.error()));
  // Parents before their children (a path before every path it begins).
  std::stable_sort(changes.begin(), changes.end(), [](const NodeChange& a, const NodeChange& b) {
    return a.path.display() < b.path.display();
  });

  std::uint64_t added = 0, overwritten = 0, discarded = 0;
  for (const NodeChange& c : changes) {
    // Deletions wait for the second loop, which needs the opposite order.
    if (c.action == ChangeAction::Delete) continue;
    auto adopted = es::with_context<MergeError>(
        load_state_node(*c.to.state, *c.to.repository, c.to.node), "resolving adopted node");
    if (!adopted) return std::unexpected(std::move(adopted.error()));
    const std::string path(c.path.display());
    std::uint32_t staged = node_at(*staging, repo, path);
    if (staged == kNoNode) {
      // Splits at the last slash: "a/b/c" gives parent "a/b" and name "c", while "c" gives an
      // empty parent path and name "c".
      const std::size_t slash = path.rfind('/');
      const std::string parent_path = slash == std::string::npos ? "" : path.substr(0, slash);
      const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
      auto parent = resolve_state_path(parent_path, *staging, repo);
      if (!parent && parent.error().kind() != es::Kind::NodeNotFound) {
        return std::unexpected(error_with_context<MergeError>(std::move(parent.error()),
                                                              "resolving adopted node parent"));
      }
      // An added parent sorts ahead of its children and is in place by now, so a parent still
      // absent means the change has nowhere to go.
      if (!parent || parent->node == kNoNode)
        return std::unexpected(MergeError::from_message("Invalid adopted node parent"));
      StateNode node;
      // Keeps bits 0 to 2 and bit 15 and drops the rest of the adopted flags; 0x8013, for example,
      // becomes 0x8003.
      node.flags = adopted->flags & 0x8007;
      node.mode = adopted->mode;
      node.name_hash = adopted->name_hash;
      node.size = adopted->size;
      node.address = adopted->address;
      auto made = es::with_context<MergeError>(
          add_child_node(*staging, repo, parent->node, name, node), "adding adopted node");
      if (!made) return std::unexpected(std::move(made.error()));
      staged = *made;
      ++added;
    } else {
      auto block = es::with_context<MergeError>(
          ensure_state_block_loaded(*staging, repo, node_block_index(staged)),
          "loading graft overwrite block");
      if (!block) return std::unexpected(std::move(block.error()));
      bool was_clear = false;
      {
        auto g = (*block)->write();
        StateNode& node = g->image->nodes[node_slot(staged)];
        // Only mode, size and address are replaced. The parent, child and sibling links hold ids
        // of the staging state, so copying the adopted record whole would break the tree.
        node.mode = adopted->mode;
        node.size = adopted->size;
        node.address = adopted->address;
        was_clear = g->mark_modified();
      }
      if (was_clear) {
        state_track_handle(*staging, *block, node_block_index(staged));
        state_mark_modified(*staging);
      }
      if (auto marked = es::with_context<MergeError>(
              propagate_staged_flags(*staging, repo, staged, node_flags::StagedMerge, true),
              "staging grafted node");
          !marked)
        return std::unexpected(std::move(marked.error()));
      ++overwritten;
    }
    // Runs for added and overwritten nodes alike; by now staged holds a valid staging id in both
    // cases.
    if (auto copied = copy_file_metadata(c.to, *staging, repo, staged); !copied)
      return std::unexpected(std::move(copied.error()));
  }
  // Walks the sorted list backwards so that children go before their parents: "a/b" is discarded
  // before "a". In the other order "a/b" would no longer resolve once "a" was unlinked, and its
  // slot would stay in use.
  for (auto it = changes.rbegin(); it != changes.rend(); ++it) {
    if (it->action != ChangeAction::Delete) continue;
    const std::uint32_t id = node_at(*staging, repo, it->path.display());
    // A path that is already absent needs no work and is not counted. Node 0 is never discarded.
    if (id == kNoNode || id == 0) continue;
    if (auto gone = es::with_context<MergeError>(discard_node(*staging, repo, id),
                                                 "discarding adopted node");
        !gone)
      return std::unexpected(std::move(gone.error()));
    ++discarded;
  }
  // The root of the graft is marked even when the diff was empty and the count is 0.
  if (auto marked = es::with_context<MergeError>(
          propagate_staged_flags(*staging, repo, graft_root, node_flags::Staged, false),
          "marking grafted directory");
      !marked)
    return std::unexpected(std::move(marked.error()));
  return added + overwritten + discarded;
}

}  // namespace vorn::revision
