/*
 * Loads a state's tree record, keeps it in the state's contents and changes its root there. The
 * first read decides between a default tree, for a state whose data holds a zero tree hash, and a
 * checked record from the store; later reads return the cached copy. Root changes touch only that
 * copy and mark the state, leaving the store untouched.
 */
#include "vorn-revision/state/state_tree.hpp"

#include <string>

#include "vorn-error-set/with_context.hpp"
#include "vorn-revision/immutable/record_io.hpp"
#include "vorn-revision/state/revision_state.hpp"

namespace vorn::revision {
namespace es = error_set;

StateTree StateTree::default_tree() {
  StateTree tree;
  store_u32(&tree.bytes[0], kMagic);
  store_u32(&tree.bytes[4], kVersion);
  tree.set_block_count(1);
  return tree;
}

namespace {

// Checks magic first, since the version means nothing in a record of another kind. The block count
// is bounded here because callers size whole lists from it.
std::expected<StateTree, es::StateError> read_stored_tree(const Repository& repository,
                                                          const es::Hash& hash) {
  auto record = read_fixed_record<StateTree::kSize>(repository, state_content_address(hash),
                                                    state_block_read_options(repository));
  if (!record) {
    return std::unexpected(error_with_context<es::StateError>(std::move(record.error().error),
                                                              "Failed to deserialize tree"));
  }
  StateTree tree;
  tree.bytes = *record;
  if (tree.magic() != StateTree::kMagic) {
    return std::unexpected(es::StateError::from_message("Tree corrupt header"));
  }
  if (tree.version() != StateTree::kVersion) {
    return std::unexpected(
        es::StateError::from_string("Tree invalid format: " + std::to_string(tree.version())));
  }
  if (tree.block_count() > StateTree::kMaxBlocks) {
    return std::unexpected(
        es::StateError::from_string("tree block count " + std::to_string(tree.block_count()) +
                                    " exceeds limit " + std::to_string(StateTree::kMaxBlocks)));
  }
  return tree;
}

}  // namespace

std::expected<StateTree, es::StateError> read_state_tree(const RevisionState& state,
                                                         const Repository& repository) {
  {
    auto c = state.contents.read();
    if (c->tree_loaded) return c->tree;
  }
  // No contents lock is held from here until the tree is ready, so two callers may both load it.
  // Each therefore tests tree_loaded again under the write lock.
  const es::Hash hash = state.data.read()->tree();
  if (storage::is_zero_hash(hash)) {
    auto c = state.contents.write();
    if (!c->tree_loaded) {
      c->tree = StateTree::default_tree();
      c->tree_loaded = true;
      // The default tree counts one block, so the block vector gets one slot to match it.
      c->node_blocks.emplace_back();
    }
    return c->tree;
  }
  auto tree = read_stored_tree(repository, hash);
  if (!tree) return tree;
  auto c = state.contents.write();
  // If another caller loaded the tree first, its copy wins: replacing it could drop changes
  // already made to it.
  if (!c->tree_loaded) {
    c->tree = *tree;
    c->tree_loaded = true;
  }
  return c->tree;
}

std::expected<void, es::StateError> update_tree_root(const RevisionState& state,
                                                     const Repository& repository,
                                                     const es::Hash& root, std::uint64_t value) {
  // The tree must be loaded before it is changed, or a later load would overwrite the new root.
  auto tree = read_state_tree(state, repository);
  if (!tree) return std::unexpected(std::move(tree.error()));
  bool changed = false;
  {
    auto c = state.contents.write();
    // The value is stored only along with a different root; with an equal root the passed value is
    // ignored.
    if (c->tree.root() != root) {
      c->tree.set_hash_at(StateTree::kRootAt, root);
      store_u64(&c->tree.bytes[StateTree::kRootValueAt], value);
      c->tree.mark_changed();
      changed = true;
    }
  }
  if (changed) state_mark_modified(state);
  return {};
}

}  // namespace vorn::revision
