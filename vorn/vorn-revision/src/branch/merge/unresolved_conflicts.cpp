/*
 * Walks a revision's node tree depth first and gathers the paths of files whose merge conflict is
 * still open. Each call loads the block that holds one node and reads its record, then answers for
 * a file or calls itself for each named child with the path extended by the child's name. Results
 * travel up by being moved into the caller's list.
 */
#include "vorn-revision/branch/merge/unresolved_conflicts.hpp"

#include "vorn-error-set/with_context.hpp"
#include "vorn-revision/node/node_access.hpp"
#include "vorn-revision/node/node_tree.hpp"

namespace vorn::revision {

namespace es = error_set;

namespace {
// A mask may hold several bits, and a plain AND test would also pass when just part of them is
// set.
bool all_bits(std::uint16_t flags, std::uint16_t bits) { return (flags & bits) == bits; }
}  // namespace

std::expected<std::vector<SharedPath>, es::MergeError> collect_unresolved_conflicts(
    const RevisionState& state, const Repository& repository, std::uint32_t id,
    const SharedPath& path) {
  auto block = es::with_context<es::MergeError>(
      ensure_state_block_loaded(state, repository, node_block_index(id)), "deserializing block");
  if (!block) return std::unexpected(std::move(block.error()));
  const StateNode node = read_node_record(**block, node_slot(id));
  // Fails the whole collection, not just this subtree, because callers hand a child's error
  // straight up.
  if (node.flags & node_flags::Link) {
    return std::unexpected(es::MergeError::from_message(
        "Conflict resolution inside linked repositories is not yet supported"));
  }
  std::vector<SharedPath> out;
  if (node.flags & node_flags::File) {
    if (all_bits(node.flags, node_flags::StagedMergeConflict) &&
        !all_bits(node.flags, node_flags::StagedMergeResolved)) {
      out.push_back(path);
    }
    return out;
  }
  auto cursor = es::with_context<es::MergeError>(ChildCursor::first(state, repository, id, node),
                                                 "iterating block children");
  if (!cursor) return std::unexpected(std::move(cursor.error()));
  for (;;) {
    auto child = es::with_context<es::MergeError>(cursor->next(), "getting next child");
    if (!child) return std::unexpected(std::move(child.error()));
    if (!*child) return out;
    auto name = resolve_node_name(state, repository, (*child)->id);
    if (!name) continue;
    auto below = collect_unresolved_conflicts(state, repository, (*child)->id, path.join(*name));
    if (!below) return below;
    out.insert(out.end(), std::make_move_iterator(below->begin()),
               std::make_move_iterator(below->end()));
  }
}

}  // namespace vorn::revision
