#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <vector>

#include "facilities/runtime/rw_lock.hpp"
#include "vorn-revision/commit/delta_block.hpp"
#include "vorn-revision/node/node_access.hpp"
#include "vorn-revision/progress_reporting.hpp"
#include "vorn-revision/state/node_discard.hpp"

namespace vorn::revision {

// A list of node ids the walk fills and a later step works through (a copy of it).
using NodeIdList = facilities::runtime::RwLock<std::vector<std::uint32_t>>;

// Frees every node on the discard list (each alone; the walk's subtree discards listed the
// whole subtrees), one task per id. Every task runs to its end; the most recent error wins
// ("Failed discarding node staged for delete"), a task ending abnormally is "Recursion task
// failed" when none returned an error.
std::expected<void, StateError> discard_listed_nodes(
    const std::shared_ptr<const Repository>& repository, const SharedState& state,
    DiscardedIds& discard_list, const std::shared_ptr<CommitNodeCounters>& counters);

// Takes every node on the deletion list out of its parent's chain, one after another,
// records it in the delta buffer, counts it (a File under the file counts, links and folders
// under the directory counts) and frees its slot. The first failure ends the step under
// "Failed discarding node staged for delete"; the ids after it stay in the tree.
std::expected<void, StateError> commit_patched_deletions(
    const std::shared_ptr<const Repository>& repository, const SharedState& state,
    const std::shared_ptr<DeltaBuffer>& delta, const NodeIdList& deletion_list,
    const std::shared_ptr<CommitCounters>& counts);

// Strips the dirty marks from the tree before a commit: only dirty children are followed;
// unstaged dirty additions leave the tree (slots freed), and unstaged folders that end up
// empty go with them; the root always stays. A damaged chain (a loop, a wrong parent) fails
// with InvalidNodeHierarchy instead of walking forever.
std::expected<void, StateError> discard_dirty_nodes(
    const SharedState& state, const std::shared_ptr<const Repository>& repository);

// One node of that pass: true when the caller is to take the node out.
std::expected<bool, StateError> discard_dirty_node(
    const SharedState& state, const std::shared_ptr<const Repository>& repository,
    std::uint32_t id);

}  // namespace vorn::revision
