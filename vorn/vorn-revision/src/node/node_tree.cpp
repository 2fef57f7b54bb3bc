/*
 * Reads and marks the node tree of a revision state, where records sit in blocks loaded on demand
 * and are chained by parent, first child and next sibling. Listing and lookup go through one
 * checked chain walk, while the cursor takes the same check one child at a time. A link node holds
 * a target in another state, so code that follows it opens that state and goes on there, counting
 * depth to bound the recursion. Flag changes climb from a node to the top, and block 0 is marked
 * last. Node ids mean something only within their own state, which is why several results carry
 * the repository and state beside the ids.
 */
#include "vorn-revision/node/node_tree.hpp"

#include <cstring>
#include <functional>

#include "vorn-error-set/with_context.hpp"
#include "vorn-revision/immutable/record_io.hpp"
#include "vorn-revision/link/link_registry.hpp"
#include "vorn-revision/state/state_tree.hpp"

namespace vorn::revision {

namespace es = error_set;

namespace {

// Callers that detect a loop or too many links, where no parent mismatch exists, put the node's
// own id in `expected`.
StateError hierarchy_error(std::uint32_t node, std::uint32_t expected, std::uint32_t actual) {
  return StateError::make(es::kinds::InvalidNodeHierarchy{node, expected, actual});
}

// Declared ahead because it and list_link_children call each other, one level deeper for each
// link.
std::expected<std::vector<std::uint32_t>, StateError> list_children_at_depth(
    const RevisionState& state, const Repository& repository, std::uint32_t id, int depth);

// Follows the child chain of `folder` from `first`, checking every step, and hands each child
// to `visit` until it returns true. Sibling runs inside one block are read under one lock;
// `entering`, when given, is told each block's index before the block is read.
template <class Visit>
std::expected<void, StateError> walk_child_chain(
    const RevisionState& state, const Repository& repository, std::uint32_t folder,
    std::uint32_t first, Visit&& visit,
    const std::function<void(std::uint32_t)>* entering = nullptr) {
  // The loop check starts afresh for each chain, so its saved node and counts belong to this
  // folder alone.
  auto walk = WalkCheckState::for_parent(folder);
  std::uint32_t current = first;
  while (!ends_chain(current)) {
    // The read guard of the previous block ended with its loop pass, so this walk holds no block
    // lock while the callback runs or the next block loads.
    if (entering) (*entering)(node_block_index(current));
    auto block = ensure_state_block_loaded(state, repository, node_block_index(current));
    if (!block) return std::unexpected(std::move(block.error()));
    auto g = (*block)->read();
    const std::uint32_t block_index = node_block_index(current);
    do {
      const StateNode& child = g->image->nodes[node_slot(current)];
      // The check comes before the visit, so a visitor does not see a child whose parent field
      // names another folder. Children visited before a broken step have already been handed over,
      // and a caller that collects them must drop them on error.
      if (auto ok = check_walk_step(child.parent, current, folder, walk); !ok) return ok;
      // Stopping early is a success like reaching the end, so a visitor that searches has to
      // record its find itself.
      if (visit(current, child)) return {};
      // `child` points into the locked image, so only the copied sibling id may outlive the guard.
      // With siblings 5, 6 and 900, where 900 lies in another block, 5 and 6 are read under one
      // lock and the outer loop then loads the block of 900.
      current = child.sibling;
    } while (!ends_chain(current) && node_block_index(current) == block_index);
  }
  return {};
}

// Lists the children of the link's target. The ids returned are numbered in the linked state, not
// in the state that holds the link.
std::expected<std::vector<std::uint32_t>, StateError> list_link_children(
    const Repository& repository, const StateNode& link, std::uint32_t id, int depth) {
  // Links can lead back to one another across states, which the sibling check can't notice. The
  // depth starts at 0, so exactly kMaxLinkDepth links are followed and the next one is an error.
  if (depth >= kMaxLinkDepth) return std::unexpected(hierarchy_error(id, id, link.child));
  LinkTarget target = LinkTarget::of(link);
  auto linked = linked_repository_handle(repository, target.repository);
  auto linked_state = read_state_data(state_content_address(target.state_address), *linked);
  if (!linked_state) return std::unexpected(std::move(linked_state.error()));
  return list_children_at_depth(**linked_state, *linked, target.node, depth + 1);
}

std::expected<std::vector<std::uint32_t>, StateError> list_children_at_depth(
    const RevisionState& state, const Repository& repository, std::uint32_t id, int depth) {
  auto node = load_state_node(state, repository, id);
  if (!node) return std::unexpected(std::move(node.error()));
  std::vector<std::uint32_t> out;
  // The link test has to come before the chain walk: the `child` field of a link is a node id in
  // the target state, and walking it here would read unrelated nodes.
  if (node->is_link()) return list_link_children(repository, *node, id, depth);
  // A file gives an empty list, not an error.
  if (node->flags & node_flags::File) return out;
  auto walked = walk_child_chain(state, repository, id, node->child,
                                 [&](std::uint32_t child, const StateNode&) {
                                   out.push_back(child);
                                   // Returning false keeps the walk going, so the whole chain is
                                   // collected.
                                   return false;
                                 });
  if (!walked) return std::unexpected(std::move(walked.error()));
  return out;
}

// Sets the flags of one node and the marker bit of its ancestors.
template <class Update>
std::expected<void, StateError> propagate(const RevisionState& state, const Repository& repository,
                                          std::uint32_t id, std::uint16_t requested, bool force,
                                          std::uint16_t marker, Update update) {
  // The starting node gets `requested`; from its parent upwards only `marker` is asked for.
  std::uint32_t current = id;
  std::uint64_t steps = 0;
  // The bound of a chain that does not loop, read again only once passed (a state only gains
  // blocks meanwhile).
  std::uint64_t bound = 0;
  while (!ends_chain(current)) {
    if (++steps > bound) {
      // A chain without a loop can't be longer than the number of node slots, so 3 blocks allow 3
      // * kNodesPerBlock + 1 steps. The bound starts at 0, which makes the first step read it.
      bound = state_node_block_count(state) * kNodesPerBlock + 1;
      if (steps > bound) return std::unexpected(hierarchy_error(current, current, current));
    }
    auto block = ensure_state_block_loaded(state, repository, node_block_index(current));
    if (!block) return std::unexpected(std::move(block.error()));
    // A status marks every changed file on each run, so most marks find the node and its
    // ancestors marked already: seen under the read lock, the scan's threads do not queue for
    // the write lock of the block that holds the folders. A change, or a block not yet marked
    // modified, takes the write lock and is decided again there.
    {
      auto r = (*block)->read();
      const StateNode& node = r->image->nodes[node_slot(current)];
      const std::uint16_t old = node.flags;
      // When the node already has the requested bits, the whole climb ends, root block included.
      // This relies on the ancestors having been marked when those bits were set. For example,
      // requested 0x20 on old 0x60 leaves no new bit, so the climb stops unless `force` is set.
      if (!force && (requested & ~old) == 0) return {};
      // Both conditions are needed: equal flags in a block not yet marked modified must still
      // reach mark_modified below.
      if (update(old, requested) == old && r->modified) {
        current = node.parent;
        requested = marker;
        force = false;
        continue;
      }
    }
    // The read guard is gone by now and another thread may have changed the node in between, so
    // flags and parent are read again and the early exit is tested again.
    auto g = (*block)->write();
    StateNode& node = g->image->nodes[node_slot(current)];
    const std::uint16_t old = node.flags;
    if (!force && (requested & ~old) == 0) return {};
    node.flags = update(old, requested);
    // Copied out because `node` refers into the locked image and must not be used after the
    // unlock.
    const std::uint32_t parent = node.parent;
    // True only for the call that turns the block from unmodified to modified, so a block already
    // marked is not tracked again by this climb.
    const bool was_clear = g->mark_modified();
    // Released before the state is told, so the state functions run without this block's lock
    // held.
    g.unlock();
    if (was_clear) {
      state_track_handle(state, *block, node_block_index(current));
      state_mark_modified(state);
    }
    current = parent;
    requested = marker;
    // Force covers the starting node alone. If it held for the ancestors too, the climb could not
    // stop at one that is already marked.
    force = false;
  }
  // Reached when the climb runs past the top, and also when `id` ends a chain from the start. The
  // early returns above skip it.
  auto root = ensure_state_block_loaded(state, repository, 0);
  if (!root) return std::unexpected(std::move(root.error()));
  // The write guard is a temporary that ends with the condition, so the lock is released before
  // the body runs.
  if ((*root)->write()->mark_modified()) {
    state_track_handle(state, *root, 0);
    state_mark_modified(state);
  }
  return {};
}

}  // namespace

// Finds loops in a sibling chain with constant memory: one node is remembered, and the distance
// until the next one is remembered doubles. With limit 2 and a loop A, B, C, reaching the limit at
// A saves A and sets the limit to 4; B and C pass, and the second A matches the saved node. A loop
// may be gone round more than once before it is noticed, so visitors can see repeats before the
// error.
std::expected<void, StateError> check_walk_step(std::uint32_t actual_parent, std::uint32_t node,
                                                std::uint32_t expected_parent,
                                                WalkCheckState& walk) {
  // A sibling link that strays into another folder's chain fails here at its first foreign node.
  if (actual_parent != expected_parent)
    return std::unexpected(hierarchy_error(node, expected_parent, actual_parent));
  // Must stay ahead of the save below: in the other order a node just saved would match itself and
  // a sound chain would be reported as a loop.
  if (walk.has_saved == 1 && walk.saved_id == node)
    return std::unexpected(hierarchy_error(node, walk.parent_id, node));
  if (walk.count == walk.limit) {
    walk.has_saved = 1;
    walk.saved_id = node;
    // Doubling a limit with the top bit set would wrap, 0x80000000 becoming 0, so it is pinned to
    // the largest 32-bit value instead.
    walk.limit = static_cast<std::int32_t>(walk.limit) < 0 ? 0xFFFFFFFF : walk.limit * 2;
    // The count restarts at the saved node, so it measures the distance from that node.
    walk.count = 0;
  }
  ++walk.count;
  return {};
}

// Lists in chain order. A link is followed to its target, and a file gives an empty list.
std::expected<std::vector<std::uint32_t>, StateError> list_child_nodes(const RevisionState& state,
                                                                       const Repository& repository,
                                                                       std::uint32_t id) {
  return list_children_at_depth(state, repository, id, 0);
}

// Looks at direct children only. A dirty node deeper down shows here through the marker that
// propagate_dirty_flags puts on its ancestors. Both the listing and the record loads add the same
// context to an error.
std::expected<bool, StateError> has_dirty_children(const RevisionState& state,
                                                   const Repository& repository, std::uint32_t id) {
  auto children =
      es::with_context<StateError>(list_child_nodes(state, repository, id), "Node not found");
  if (!children) return std::unexpected(std::move(children.error()));
  for (std::uint32_t child : *children) {
    auto node =
        es::with_context<StateError>(load_state_node(state, repository, child), "Node not found");
    if (!node) return std::unexpected(std::move(node.error()));
    if (node->flags & node_flags::Dirty) return true;
  }
  return false;
}

// Same scan as has_dirty_children for the staged bits, with errors passed on without added
// context.
std::expected<bool, StateError> has_staged_children(const RevisionState& state,
                                                    const Repository& repository,
                                                    std::uint32_t id) {
  auto children = list_child_nodes(state, repository, id);
  if (!children) return std::unexpected(std::move(children.error()));
  for (std::uint32_t child : *children) {
    auto node = load_state_node(state, repository, child);
    if (!node) return std::unexpected(std::move(node.error()));
    if (node->flags & node_flags::Staged) return true;
  }
  return false;
}

// Searches the tree from node 0 with an explicit stack, so deep folders cost heap memory and not
// call depth. Node 0 itself is not tested, only what lies below it.
std::expected<bool, StateError> has_staged_nodes(const RevisionState& state,
                                                 const Repository& repository) {
  std::vector<std::uint32_t> pending{0};
  while (!pending.empty()) {
    const std::uint32_t folder = pending.back();
    pending.pop_back();
    auto children = list_child_nodes(state, repository, folder);
    if (!children) return std::unexpected(std::move(children.error()));
    for (std::uint32_t child : *children) {
      auto node = load_state_node(state, repository, child);
      if (!node) return std::unexpected(std::move(node.error()));
      // Tested before the kind of node, so a staged file or link counts as well as a staged
      // folder.
      if (node->flags & node_flags::Staged) return true;
      // Links are left off the stack, which keeps the search inside this state.
      if (!(node->flags & (node_flags::File | node_flags::Link))) pending.push_back(child);
    }
  }
  return false;
}

// Gives the same answer as has_staged_children; the difference is the context added to an error.
std::expected<bool, StateError> has_staged_children_early(const RevisionState& state,
                                                          const Repository& repository,
                                                          std::uint32_t id) {
  return es::with_context<StateError>(has_staged_children(state, repository, id), "Node not found");
}

// kNoNode gives a cursor without children and loads nothing; otherwise the parent's record is read
// to find the first child.
std::expected<ChildCursor, StateError> ChildCursor::open(const RevisionState& state,
                                                         const Repository& repository,
                                                         std::uint32_t parent) {
  if (parent == kNoNode) return ChildCursor(state, repository, parent);
  auto node = load_state_node(state, repository, parent);
  if (!node) return std::unexpected(std::move(node.error()));
  return first(state, repository, parent, *node);
}

// For callers that already hold the parent's record. Its `child` is taken as a chain in `state`,
// so the record must not be that of a link, whose `child` belongs to the target state. The first
// child's block is loaded here, so a failure to load it shows before the first call of next().
std::expected<ChildCursor, StateError> ChildCursor::first(const RevisionState& state,
                                                          const Repository& repository,
                                                          std::uint32_t parent,
                                                          const StateNode& parent_node) {
  ChildCursor cursor(state, repository, parent);
  if (ends_chain(parent_node.child)) return cursor;
  auto block = ensure_state_block_loaded(state, repository, node_block_index(parent_node.child));
  if (!block) return std::unexpected(std::move(block.error()));
  cursor.block_ = *block;
  cursor.block_index_ = node_block_index(parent_node.child);
  cursor.has_next_ = true;
  cursor.next_ = parent_node.child;
  return cursor;
}

// Yields an empty optional at the end of the chain. A failed call leaves `next_` and `has_next_`
// as they were, so calling again meets the same child instead of skipping it.
std::expected<std::optional<ChildCursor::Child>, StateError> ChildCursor::next() {
  if (!has_next_) return std::optional<Child>();
  const std::uint32_t id = next_;
  // The block is kept from call to call and replaced only when the chain crosses into another one,
  // so a run of siblings in one block needs a single load.
  if (node_block_index(id) != block_index_ || !block_) {
    auto block = ensure_state_block_loaded(*state_, *repository_, node_block_index(id));
    if (!block) return std::unexpected(std::move(block.error()));
    block_ = *block;
    block_index_ = node_block_index(id);
  }
  // Copied out of the block, so the child handed to the caller does not depend on a lock or on the
  // cursor moving on.
  StateNode node = read_node_record(*block_, node_slot(id));
  if (auto ok = check_walk_step(node.parent, id, parent_, walk_); !ok)
    return std::unexpected(std::move(ok.error()));
  has_next_ = !ends_chain(node.sibling);
  next_ = node.sibling;
  return std::optional<Child>(Child{id, node});
}

namespace {

// Collects name hash and id of each child, together with the repository and state those ids belong
// to. After a followed link these are the linked ones, so callers must read the entries through
// the returned pair and not through their own arguments.
std::expected<ChildList, StateError> list_entries_at_depth(
    const SharedState& state, const std::shared_ptr<const Repository>& repository, std::uint32_t id,
    bool include_staged_deletes, bool follow_links, int depth, const ListingBlockHook* entering) {
  ChildList out{{}, repository, state};
  if (id == kNoNode) return out;
  auto node = load_state_node(*state, *repository, id);
  if (!node) return std::unexpected(std::move(node.error()));
  if (node->flags & node_flags::File) return out;
  if (node->is_link()) {
    // A link that is not to be followed looks like an empty folder.
    if (!follow_links) return out;
    if (depth >= kMaxLinkDepth) return std::unexpected(hierarchy_error(id, id, node->child));
    LinkTarget target = LinkTarget::of(*node);
    auto linked = open_linked_repository(repository, target.repository);
    auto linked_state = read_state_data(state_content_address(target.state_address), *linked);
    if (!linked_state) {
      return std::unexpected(
          error_with_context<StateError>(std::move(linked_state.error()), "Link error"));
    }
    return list_entries_at_depth(*linked_state, linked, target.node, include_staged_deletes,
                                 follow_links, depth + 1, entering);
  }
  std::function<void(std::uint32_t)> told;
  // The walk knows only block indexes, so the wrapper adds the state and repository of this level,
  // which after a link are the linked ones. An empty hook is treated like none.
  if (entering && *entering)
    told = [&](std::uint32_t index) { (*entering)(state, repository, index); };
  auto walked = walk_child_chain(
      *state, *repository, id, node->child,
      [&](std::uint32_t child, const StateNode& n) {
        // Compared with the full mask, so a node that has only part of the StagedDelete bits is
        // still listed.
        const bool staged_delete = (n.flags & node_flags::StagedDelete) == node_flags::StagedDelete;
        if (!staged_delete || include_staged_deletes) out.entries.push_back({n.name_hash, child});
        return false;
      },
      told ? &told : nullptr);
  if (!walked) return std::unexpected(std::move(walked.error()));
  return out;
}

}  // namespace

std::expected<ChildList, StateError> list_child_entries(
    const SharedState& state, const std::shared_ptr<const Repository>& repository, std::uint32_t id,
    bool include_staged_deletes, bool follow_links) {
  return list_entries_at_depth(state, repository, id, include_staged_deletes, follow_links, 0,
                               nullptr);
}

// The hook is told of a block before the block is loaded, while the walk holds no block lock. A
// block is announced again if the chain leaves it and comes back.
std::expected<ChildList, StateError> list_child_entries(
    const SharedState& state, const std::shared_ptr<const Repository>& repository, std::uint32_t id,
    bool include_staged_deletes, bool follow_links, const ListingBlockHook& entering) {
  return list_entries_at_depth(state, repository, id, include_staged_deletes, follow_links, 0,
                               &entering);
}

// Renders the children of `id` as text such as "5 -> 9 -> 12". Load failures become part of the
// text, so it can be used while reporting another error.
std::string describe_node_chain(const RevisionState& state, const Repository& repository,
                                std::uint32_t id) {
  if (id == kNoNode) return "<parent block unreadable>";
  auto block = ensure_state_block_loaded(state, repository, node_block_index(id));
  if (!block) return "<parent block unreadable>";
  std::uint32_t current = read_node_record(**block, node_slot(id)).child;
  if (ends_chain(current)) return "<empty>";
  std::string text;
  for (int count = 0; !ends_chain(current); ++count) {
    // There is no loop check here, so this cap is what ends a chain that runs in circles: 64 ids
    // are written, then the truncation mark.
    if (count == 64) {
      text += " -> \u2026(truncated)";
      break;
    }
    if (count > 0) text += " -> ";
    text += std::to_string(current);
    auto next = ensure_state_block_loaded(state, repository, node_block_index(current));
    if (!next) {
      text += " -> <unreadable>";
      break;
    }
    // The parent field is not compared, so a chain that check_walk_step rejects can still be
    // shown.
    current = read_node_record(**next, node_slot(current)).sibling;
  }
  return text;
}

// Climbs from the node to the top, then joins the names in reverse order. A chain of 9, 4, 0 whose
// names are "a.txt", "src" and empty gives "src/a.txt". Node 0 and kNoNode give an empty path.
std::expected<std::string, StateError> resolve_node_path(const RevisionState& state,
                                                         const Repository& repository,
                                                         std::uint32_t id) {
  if (id == 0 || id == kNoNode) return std::string();
  std::vector<std::uint32_t> chain{id};
  // No loop-free chain has more nodes than there are slots. At least one block is assumed, so a
  // block count of 0 still leaves room to climb.
  const std::uint64_t limit =
      std::max<std::uint64_t>(state_node_block_count(state), 1) * kNodesPerBlock;
  for (;;) {
    auto node = load_state_node(state, repository, chain.back());
    if (!node) return std::unexpected(std::move(node.error()));
    if (ends_chain(node->parent)) break;
    if (chain.size() > limit)
      return std::unexpected(hierarchy_error(chain.back(), chain.back(), node->parent));
    chain.push_back(node->parent);
  }
  std::string path;
  path.reserve(256);
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    auto name = resolve_node_name(state, repository, *it);
    if (!name) return std::unexpected(std::move(name.error()));
    // Skipping a nameless node keeps it from adding a stray separator.
    if (name->empty()) continue;
    // A name that already ends in a slash gets no second one.
    if (!path.empty() && path.back() != '/') path += '/';
    path += *name;
  }
  return path;
}

std::expected<std::vector<LinkRecord>, StateError> get_link_list(const RevisionState& state,
                                                                 const Repository& repository) {
  {
    // The cached list is copied while the guard is held. The guard ends with this scope, so the
    // slower read below runs without the lock.
    auto c = state.contents.read();
    if (c->link_list) return *c->link_list;
  }
  return read_link_list(state, repository);
}

// Compares hashes, not names, and returns the first match in chain order. A file or link as
// `folder` gives NodeNotFound, so a caller that wants to pass through a link must follow it first.
std::expected<std::uint32_t, StateError> find_child_node(const RevisionState& state,
                                                         const Repository& repository,
                                                         std::uint32_t folder,
                                                         std::uint64_t name_hash) {
  auto node = load_state_node(state, repository, folder);
  if (!node) return std::unexpected(std::move(node.error()));
  if (node->flags & (node_flags::File | node_flags::Link))
    return std::unexpected(StateError::make(es::kinds::NodeNotFound{}));
  std::uint32_t found = kNoNode;
  auto walked = walk_child_chain(state, repository, folder, node->child,
                                 [&](std::uint32_t child, const StateNode& n) {
                                   // Stopping at the match means that a break further along the
                                   // chain does not spoil the answer.
                                   if (n.name_hash != name_hash) return false;
                                   found = child;
                                   return true;
                                 });
  if (!walked) return std::unexpected(std::move(walked.error()));
  if (found == kNoNode) return std::unexpected(StateError::make(es::kinds::NodeNotFound{}));
  return found;
}

namespace {

// Takes the path one component at a time. "a//b" resolves like "a/b", since empty components are
// skipped, and an empty path gives `start` itself.
std::expected<ResolvedNode, StateError> resolve_at_depth(std::string_view path,
                                                         const RevisionState& state,
                                                         const Repository& repository,
                                                         std::uint32_t start, int depth) {
  std::uint32_t current = start;
  std::size_t at = 0;
  while (at < path.size()) {
    std::size_t slash = path.find('/', at);
    std::string_view component =
        path.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at);
    // Moved past the slash before the component is used, so `at` tells below whether anything of
    // the path is left.
    at = slash == std::string_view::npos ? path.size() : slash + 1;
    if (component.empty()) continue;
    auto child = find_child_node(state, repository, current, name_hash_lowercase(component));
    if (!child) return std::unexpected(std::move(child.error()));
    current = *child;
    // Leaves before the link test, so a path that ends at a link names the link node and not its
    // target.
    if (at >= path.size()) break;
    auto node = load_state_node(state, repository, current);
    if (!node) return std::unexpected(std::move(node.error()));
    if (!node->is_link()) continue;
    if (depth >= kMaxLinkDepth)
      return std::unexpected(hierarchy_error(current, current, node->child));
    LinkTarget target = LinkTarget::of(*node);
    auto linked = linked_repository_handle(repository, target.repository);
    auto linked_state = read_state_data(state_content_address(target.state_address), *linked);
    if (!linked_state) return std::unexpected(std::move(linked_state.error()));
    // The rest of the path restarts at the target node: for "lib/x/y" with `lib` a link, "x/y" is
    // resolved in the linked state. The result then carries that repository and state address, not
    // those of the first call.
    return resolve_at_depth(path.substr(at), **linked_state, *linked, target.node, depth + 1);
  }
  return ResolvedNode{current, repository.repository_id, state_address(state)};
}

}  // namespace

std::expected<ResolvedNode, StateError> resolve_state_path(std::string_view path,
                                                           const RevisionState& state,
                                                           const Repository& repository,
                                                           std::uint32_t start) {
  return resolve_at_depth(path, state, repository, start, 0);
}

// The first lookup in a folder reads its whole chain into a map; later ones load no nodes. The map
// is not refreshed here, so children changed after that first lookup are not noticed.
std::expected<std::uint32_t, StateError> StatePathResolver::child(std::uint32_t folder,
                                                                  std::uint64_t name_hash) {
  auto known = folders_.find(folder);
  if (known == folders_.end()) {
    auto node = load_state_node(state_, repository_, folder);
    if (!node) return std::unexpected(std::move(node.error()));
    if (node->flags & (node_flags::File | node_flags::Link))
      return std::unexpected(StateError::make(es::kinds::NodeNotFound{}));
    std::unordered_map<std::uint64_t, std::uint32_t> first;
    auto walked = walk_child_chain(state_, repository_, folder, node->child,
                                   [&](std::uint32_t id, const StateNode& n) {
                                     // emplace keeps the earlier entry when two children share a
                                     // hash, which matches the first-in-chain answer of
                                     // find_child_node.
                                     first.emplace(n.name_hash, id);
                                     return false;
                                   });
    // A chain that breaks past the child sought still answers for that child: asked alone.
    if (!walked) return find_child_node(state_, repository_, folder, name_hash);
    // Stored only after a complete walk, so a partial map can't turn a child that exists into
    // NodeNotFound.
    known = folders_.emplace(folder, std::move(first)).first;
  }
  auto at = known->second.find(name_hash);
  if (at == known->second.end())
    return std::unexpected(StateError::make(es::kinds::NodeNotFound{}));
  return at->second;
}

// Splits the path as resolve_at_depth does, but looks children up through the folder maps, which
// pays off when many paths share folders. The search starts at node 0.
std::expected<ResolvedNode, StateError> StatePathResolver::resolve(std::string_view path) {
  std::uint32_t current = 0;
  std::size_t at = 0;
  while (at < path.size()) {
    const std::size_t slash = path.find('/', at);
    const std::string_view component =
        path.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at);
    at = slash == std::string_view::npos ? path.size() : slash + 1;
    if (component.empty()) continue;
    auto found = child(current, name_hash_lowercase(component));
    if (!found) return std::unexpected(std::move(found.error()));
    current = *found;
    if (at >= path.size()) break;
    auto node = load_state_node(state_, repository_, current);
    if (!node) return std::unexpected(std::move(node.error()));
    // A path through a link goes on in the linked state: the plain lookup does that.
    if (node->is_link()) return resolve_state_path(path, state_, repository_);
  }
  return ResolvedNode{current, repository_.repository_id, state_address(state_)};
}

// A link record reuses its fields: `child` is the target node, bytes 0 to 31 of `address` are the
// state address and bytes 32 to 47 the repository id. The result means nothing for a node that is
// not a link.
LinkTarget LinkTarget::of(const StateNode& link) {
  LinkTarget t;
  t.node = link.child;
  std::memcpy(t.state_address.bytes.data(), link.address.data(), 32);
  std::memcpy(t.repository.data(), link.address.data() + 32, 16);
  return t;
}

// A link within the same repository gets the handle already held, so both sides share one object.
std::shared_ptr<const Repository> open_linked_repository(
    const std::shared_ptr<const Repository>& repository, const RepositoryId& id) {
  if (id == repository->repository_id) return repository;
  return linked_repository_handle(*repository, id);
}

// A target without a node, or one that names the very state passed in, returns the given pair
// without reading anything. Both ids must match, because an equal state address in another
// repository still has to be opened through that repository.
std::expected<OpenedState, StateError> open_link_state(
    const std::shared_ptr<const Repository>& repository, const SharedState& state,
    const LinkTarget& target) {
  if (target.node == kNoNode) return OpenedState{repository, state};
  if (target.repository == repository->repository_id &&
      target.state_address == state_address(*state)) {
    return OpenedState{repository, state};
  }
  auto linked = open_linked_repository(repository, target.repository);
  auto opened = read_state_data(state_content_address(target.state_address), *linked);
  if (!opened) return std::unexpected(std::move(opened.error()));
  return OpenedState{linked, *opened};
}

// Keeps the old bits in 0x800F, takes those in 0x7FE0 from the request and sets 0x10. With neither
// merge mask set in `old`, 0x0043 and a request of 0x0020 give 0x0033: 0x0003 stays, 0x0040 is
// replaced. A merge or merge conflict already staged is added to the request first, so a later
// plain request does not take it away.
std::uint16_t staged_flags_after(std::uint16_t old, std::uint16_t requested) {
  if ((old & node_flags::StagedMerge) == node_flags::StagedMerge)
    requested |= node_flags::StagedMerge;
  if ((old & node_flags::StagedMergeConflict) == node_flags::StagedMergeConflict)
    requested |= node_flags::StagedMergeConflict;
  return static_cast<std::uint16_t>((old & 0x800F) | (requested & 0x7FE0) | 0x10);
}

// The two masks are complements: bits in 0x3E8 come from the request, the rest stay. Old 0x0230
// with a request of 0x0008 gives 0x0018. No bit is set on its own here, so a request without 0x8
// clears it.
std::uint16_t dirty_flags_after(std::uint16_t old, std::uint16_t requested) {
  return static_cast<std::uint16_t>((old & 0xFC17) | (requested & 0x3E8));
}

// The node gets `requested` and its ancestors the Staged marker, which is what lets
// has_staged_children answer from direct children.
std::expected<void, StateError> propagate_staged_flags(const RevisionState& state,
                                                       const Repository& repository,
                                                       std::uint32_t id, std::uint16_t requested,
                                                       bool force) {
  return propagate(state, repository, id, requested, force, node_flags::Staged, staged_flags_after);
}

// Without `force`, a request whose bits are all set already changes nothing, even if other bits
// should go. Old 0x60 with a request of 0x20 stays 0x60, while with `force` it becomes 0x20.
std::expected<void, StateError> propagate_dirty_flags(const RevisionState& state,
                                                      const Repository& repository,
                                                      std::uint32_t id, std::uint16_t requested,
                                                      bool force) {
  return propagate(state, repository, id, requested, force, node_flags::Dirty, dirty_flags_after);
}

}  // namespace vorn::revision
