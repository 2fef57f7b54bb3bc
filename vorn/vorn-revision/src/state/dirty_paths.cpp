/*
 * Walks a state's dirty nodes depth first on an explicit stack, gathers the paths of those that
 * carry an action, and uses such a list to carry staged marks over to a new base state. The anchor
 * rebase drives this: it reads the staged anchor, has the state rebase collect and reapply the
 * paths, then stores or clears the anchor according to the result. One PathPair serves the whole
 * walk, so each name pushed must be popped exactly when its node, or the cursor over its children,
 * is finished.
 */
#include "vorn-revision/state/dirty_paths.hpp"

#include "vorn-error-set/with_context.hpp"
#include "vorn-revision/anchors.hpp"
#include "vorn-revision/execution_context.hpp"
#include "vorn-revision/file/dirty.hpp"
#include "vorn-revision/filters.hpp"
#include "vorn-revision/immutable/record_io.hpp"
#include "vorn-revision/node/node_access.hpp"
#include "vorn-revision/node/node_tree.hpp"
#include "vorn-revision/state/fragment_collection.hpp"

namespace vorn::revision {

namespace {

// One level of the walk: the next child to visit and the parent that child must name. `pushed`
// remembers whether the folder's name went into the shared path, so that dropping the cursor
// removes just what was added.
struct DirtyCursor {
  bool has_next = false;
  std::uint32_t next = kNoNode;
  WalkCheckState walk;
  std::uint32_t parent = 0;
  bool pushed = false;
};

// Files and links give an empty optional, so a link's target is not walked. A folder without
// children still gets a cursor, with `has_next` false; the next turn of the loop drops it together
// with its name.
std::expected<std::optional<DirtyCursor>, StateError> make_child_cursor(
    const RevisionState& state, const Repository& repository, std::uint32_t id, bool pushed) {
  auto node = load_state_node(state, repository, id);
  if (!node) return std::unexpected(std::move(node.error()));
  if (node->flags & (node_flags::File | node_flags::Link)) return std::optional<DirtyCursor>();
  return std::optional<DirtyCursor>(DirtyCursor{!ends_chain(node->child), node->child,
                                                WalkCheckState::for_parent(id), id, pushed});
}

std::expected<void, StateError> store_carried_anchor(const Repository& repository,
                                                     const error_set::Hash& staged) {
  return error_set::with_context<StateError>(store_staged_anchor(repository, staged),
                                             "Failed to serialize staged anchor");
}

}  // namespace

std::expected<void, StateError> collect_dirty_paths(const RevisionState& state,
                                                    const Repository& repository, PathPair& pair,
                                                    std::vector<SharedPath>& out,
                                                    std::uint32_t start, bool force,
                                                    bool skip_staged) {
  std::vector<DirtyCursor> stack;
  stack.reserve(32);
  // The start node's own flags are not tested and its name is not pushed: only nodes below it are
  // collected, under whatever path `pair` holds on entry.
  auto first = make_child_cursor(state, repository, start, false);
  if (!first) return std::unexpected(std::move(first.error()));
  if (!*first) return {};
  stack.push_back(**first);
  NodeBlockCache cache;
  while (!stack.empty()) {
    DirtyCursor& top = stack.back();
    if (!top.has_next) {
      if (top.pushed) pair.pop();
      stack.pop_back();
      continue;
    }
    const std::uint32_t id = top.next;
    auto node = load_node_cached(state, repository, cache, id);
    if (!node) return std::unexpected(std::move(node.error()));
    if (auto ok = check_walk_step(node->parent, id, top.parent, top.walk); !ok) return ok;
    // The cursor moves on before any of the `continue` branches below; a skipped node would
    // otherwise be visited again without end. It must also happen before the push further down,
    // which may reallocate the stack and leave `top` dangling.
    top.has_next = !ends_chain(node->sibling);
    top.next = node->sibling;
    const std::uint16_t f = node->flags;
    // A clean node is skipped with its whole subtree, so a change is found only if each folder
    // between it and the start is marked Dirty too.
    if (!(f & node_flags::Dirty)) continue;
    bool collect = (f & node_flags::ActionBits) != 0;
    // This only keeps a staged node out of the result; a staged folder can still be entered for
    // the sake of its children.
    if (skip_staged && collect) collect = (f & node_flags::Staged) == 0;
    const bool folder = (f & (node_flags::File | node_flags::Link)) == 0;
    // Both masks are compared in full, so sharing only some of their bits does not stop the
    // descent. A folder with a complete delete or move mark is not entered, and its children are
    // not listed.
    const bool descend = folder && (f & node_flags::DirtyDelete) != node_flags::DirtyDelete &&
                         (f & node_flags::DirtyMove) != node_flags::DirtyMove;
    if (!collect && !descend) continue;
    auto name = resolve_node_name(state, repository, id);
    if (!name) return std::unexpected(std::move(name.error()));
    pair.push(*name);
    // An empty name counts as not pushed, so no pop is made for it.
    const bool pushed = !name->empty();
    // An excluded folder takes everything below it out of the walk, even when it carries an action
    // itself.
    if (!force && repository.filters &&
        filters_exclude(*repository.filters, pair.display, pair.lower, folder)) {
      if (pushed) pair.pop();
      continue;
    }
    if (collect) out.push_back(shared_path_new(pair.display, pair.lower));
    if (descend) {
      // With a cursor on the stack the name stays in `pair` until that cursor is dropped. For a
      // dirty folder "a" holding a changed file "b": "a" is pushed, "b" is pushed, collected as
      // "a/b" and popped, then the end of the cursor pops "a".
      auto cursor = make_child_cursor(state, repository, id, pushed);
      if (!cursor) return std::unexpected(std::move(cursor.error()));
      if (*cursor) {
        stack.push_back(**cursor);  // `top` is not used past this point
        continue;
      }
    }
    if (pushed) pair.pop();
  }
  return {};
}

// An empty result means there is nothing to carry: no dirty children, no path left after
// filtering, or marks that leave the base's hash unchanged.
std::expected<std::optional<error_set::Hash>, StateError> rebase_staged_state(
    const Repository& repository, const error_set::Hash& staged, const error_set::Hash& base) {
  auto staged_state = read_state_data(state_content_address(staged), repository);
  if (!staged_state) return std::unexpected(std::move(staged_state.error()));
  auto dirty = has_dirty_children(**staged_state, repository, 0);
  if (!dirty) return std::unexpected(std::move(dirty.error()));
  if (!*dirty) return std::optional<error_set::Hash>();
  auto pair = PathPair::with_capacity(256);
  std::vector<SharedPath> paths;
  const auto [root, force] = with_force_flag(0);
  // `skip_staged` is false because nodes already marked Staged are among those to be carried.
  if (auto ok = collect_dirty_paths(**staged_state, repository, pair, paths, root, force, false);
      !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  if (paths.empty()) return std::optional<error_set::Hash>();
  auto base_state = read_state_data(state_content_address(base), repository);
  if (!base_state) return std::unexpected(std::move(base_state.error()));
  // The new base is both the state the marks are judged against and the one they go into.
  auto applied = apply_dirty_paths(paths, repository, **base_state, **base_state);
  if (!applied) {
    return std::unexpected(error_with_context<StateError>(
        std::move(applied.error()), "Failed to apply dirty paths during staged rebase"));
  }
  if (*applied == base) return std::optional<error_set::Hash>();
  return std::optional<error_set::Hash>(*applied);
}

std::expected<void, StateError> rebase_staged_anchor(const Repository& repository,
                                                     const error_set::Hash& current) {
  auto anchor = load_staged_anchor(repository);
  // A failed load is handled like an absent anchor: the call succeeds and changes nothing.
  if (!anchor || !*anchor) return {};
  const error_set::Hash staged = **anchor;
  if (staged == current) return {};
  // The carried state is made before the anchor changes: a rebase that fails leaves the
  // anchor naming the staged state it could not carry, so nothing staged is lost.
  auto carried = rebase_staged_state(repository, staged, current);
  if (!carried) return std::unexpected(std::move(carried.error()));
  if (*carried) return store_carried_anchor(repository, **carried);
  (void)clear_staged_anchor(repository);  // nothing left to carry
  return {};
}

}  // namespace vorn::revision
