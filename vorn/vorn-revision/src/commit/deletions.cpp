/*
 * Removes nodes from a revision state's tree by three separate routes. One runs a task for each id
 * in a shared discard list, one goes through a list of staged deletions in order and leaves a
 * delta entry and counts for each, and one goes depth first through dirty nodes, clears their
 * marks and takes out those that should not remain. The two sequential routes stop at the first
 * error, while the task route joins every task before it reports one. In the dirty route a node's
 * own step only answers true, and its parent's step unlinks it.
 */
#include "vorn-revision/commit/deletions.hpp"

#include <fmt/format.h>

#include <optional>
#include <vector>

#include "facilities/runtime/task_set.hpp"
#include "vorn-base/log.hpp"
#include "vorn-error-set/with_context.hpp"
#include "vorn-revision/immutable/record_io.hpp"
#include "vorn-revision/node/node_tree.hpp"
#include "vorn-revision/state/scan/scan.hpp"
#include "vorn-revision/util/task_failure.hpp"

namespace vorn::revision {

namespace es = vorn::error_set;
namespace rt = facilities::runtime;
namespace nf = node_flags;

namespace {

constexpr std::string_view kDeleteContext = "Failed discarding node staged for delete";
constexpr std::string_view kBlockContext = "Failed deserializing state block";
constexpr std::string_view kPatchContext = "Failed patch-discarding dirty node";

// The read guard ends with this statement, so the caller walks a snapshot without holding the
// list's lock.
std::vector<std::uint32_t> copy_of(const NodeIdList& list) { return *list.read(); }

// Returns a copy of the record, so later changes to the block do not show in it. block_out is for
// callers that go on to change the node and is set only on success.
std::expected<StateNode, StateError> read_node(const RevisionState& state,
                                               const Repository& repository, std::uint32_t id,
                                               NodeBlockHandle* block_out = nullptr) {
  auto block = ensure_state_block_loaded(state, repository, node_block_index(id));
  if (!block) return std::unexpected(std::move(block.error()));
  StateNode node = read_node_record(**block, node_slot(id));
  if (block_out != nullptr) *block_out = std::move(*block);
  return node;
}

}  // namespace

// An error that a task returned wins over a task that ended abnormally, and the counts a task
// returns are not used here.
std::expected<void, StateError> discard_listed_nodes(
    const std::shared_ptr<const Repository>& repository, const SharedState& state,
    DiscardedIds& discard_list, const std::shared_ptr<CommitNodeCounters>& counters) {
  std::vector<std::uint32_t> ids;
  {
    // The lock covers just the copy, so ids added after it are not part of this pass.
    std::lock_guard lock(discard_list.lock);
    ids = discard_list.ids;
  }
  using Result = std::expected<DiscardCounts, StateError>;
  rt::TaskSet<Result> tasks;
  for (std::uint32_t id : ids) {
    tasks.spawn([repository, state, counters, id]() -> Result {
      return discard_staged_delete_node(state, repository, counters, id);
    });
  }
  std::optional<StateError> error;
  std::optional<rt::JoinError> abnormal;
  while (auto joined = tasks.join_next()) {
    if (!*joined) {
      abnormal = std::move(joined->error());
    } else if (!**joined) {
      error = std::move((*joined)->error());  // the most recent one is kept
    }
  }
  if (error) return std::unexpected(std::move(*error));
  if (abnormal) {
    return std::unexpected(task_failure<StateError>(*abnormal, "Recursion task failed"));
  }
  return {};
}

std::expected<void, StateError> commit_patched_deletions(
    const std::shared_ptr<const Repository>& repository, const SharedState& state,
    const std::shared_ptr<DeltaBuffer>& delta, const NodeIdList& deletion_list,
    const std::shared_ptr<CommitCounters>& counts) {
  const std::vector<std::uint32_t> ids = copy_of(deletion_list);
  if (ids.empty()) return {};
  if (base::log_level_enabled(base::kLogInfo)) {
    base::vorn_log(base::kLogInfo, "vorn_revision::commit",
                   fmt::format("Committing patched deletions of {} nodes", ids.size()));
  }
  for (std::uint32_t id : ids) {
    // Read before the removal, because the flags are still needed for the delta entry and the
    // counters once the slot is freed.
    auto node = read_node(*state, *repository, id);
    if (!node)
      return std::unexpected(
          error_with_context<StateError>(std::move(node.error()), kDeleteContext));
    // Unlinks under each block's own lock (the chain checked step by step, a loop or a wrong
    // parent is InvalidNodeHierarchy), registers changed blocks after their locks are released,
    // then frees the slot.
    if (auto removed = unlink_and_free_node(repository, state, id); !removed) {
      return std::unexpected(
          error_with_context<StateError>(std::move(removed.error()), kDeleteContext));
    }
    append_delta_entry(delta, id, node->flags);
    if (node->flags & nf::File) {
      counts->file_count.fetch_add(1);
      counts->file_delete_count.fetch_add(1);
    } else {
      counts->directory_count.fetch_add(1);
      counts->directory_delete_count.fetch_add(1);
    }
  }
  return {};
}

namespace {

// One folder of the dirty pass still being worked on.
struct DirtyFrame {
  std::uint32_t id;
  std::optional<ChildCursor> cursor;  // absent for files and links
  // Unlinked only after the cursor has run through all children, so that no slot is freed while
  // the cursor still walks the sibling chain.
  std::vector<std::uint32_t> discards;
};

// Steps 4 and 5 of one node once its children are done; true when its parent takes it out.
std::expected<bool, StateError> finish_dirty_node(
    const SharedState& state, const std::shared_ptr<const Repository>& repository,
    DirtyFrame& frame) {
  for (std::uint32_t child : frame.discards) {
    if (auto removed = unlink_and_free_node(repository, state, child); !removed) {
      return std::unexpected(
          error_with_context<StateError>(std::move(removed.error()), kPatchContext));
    }
  }
  NodeBlockHandle block;
  // Read after the discards, so node->child shows what is left: a folder whose three children were
  // all discarded has an ended chain here.
  auto node = read_node(*state, *repository, frame.id, &block);
  if (!node)
    return std::unexpected(error_with_context<StateError>(std::move(node.error()), kBlockContext));
  const std::uint16_t flags = node->flags;
  const bool root = frame.id == 0;
  // The mask looks at bits 0x40, 0x10 and 0x08 and wants the middle one clear: 0x4A gives 0x48 and
  // is removed, 0x5A gives 0x58 and goes on to the steps below.
  if (!root && (flags & 0x58) == 0x48) return true;  // an unstaged dirty addition
  if (flags & nf::Dirty) {
    bool was_clear;
    {
      auto guard = block->write();
      StateNode& live = guard->image->nodes[node_slot(frame.id)];
      // 0xFFF7 clears bit 0x08 alone and keeps the staged marks, while 0xFC07 clears bits 0x03F8,
      // so 0x0209 becomes 0x0001.
      live.flags &= (live.flags & nf::Staged) ? 0xFFF7 : 0xFC07;
      was_clear = guard->mark_modified();
    }
    // Registered after the write guard is gone, so the block's lock is not held while the state is
    // changed.
    if (was_clear) state_track_handle(*state, block, node_block_index(frame.id));
  }
  if ((flags & nf::Staged) || (flags & (nf::File | nf::Link)) || root || !ends_chain(node->child)) {
    return false;
  }
  return true;  // an unstaged folder left without children
}

}  // namespace

std::expected<bool, StateError> discard_dirty_node(
    const SharedState& state, const std::shared_ptr<const Repository>& repository,
    std::uint32_t start) {
  // Depth first on a stack of our own: a 4,096-deep chain must not grow the thread's stack.
  const std::uint64_t max_depth = state_node_block_count(*state) * kNodesPerBlock + 1;
  std::vector<DirtyFrame> stack;
  auto open = [&](std::uint32_t id) -> std::expected<void, StateError> {
    if (stack.size() > max_depth) {
      return std::unexpected(StateError::make(es::kinds::InvalidNodeHierarchy{id, id, id}));
    }
    auto node = read_node(*state, *repository, id);
    if (!node)
      return std::unexpected(
          error_with_context<StateError>(std::move(node.error()), kBlockContext));
    DirtyFrame frame{id, std::nullopt, {}};
    if ((node->flags & (nf::File | nf::Link)) == 0) {
      auto cursor = ChildCursor::first(*state, *repository, id, *node);
      if (!cursor)
        return std::unexpected(
            error_with_context<StateError>(std::move(cursor.error()), kBlockContext));
      frame.cursor.emplace(std::move(*cursor));
    }
    stack.push_back(std::move(frame));
    return {};
  };
  if (auto ok = open(start); !ok) return std::unexpected(std::move(ok.error()));
  bool answer = false;
  while (!stack.empty()) {
    DirtyFrame& top = stack.back();
    std::optional<ChildCursor::Child> child;
    if (top.cursor) {
      auto next = top.cursor->next();
      if (!next)
        return std::unexpected(
            error_with_context<StateError>(std::move(next.error()), kBlockContext));
      child = std::move(*next);
    }
    if (child) {
      if ((child->node.flags & nf::Dirty) == 0) continue;  // its subtree holds no dirty mark
      // Pushing a frame may move the stack's storage and leave `top` dangling, so the loop starts
      // over with a fresh reference.
      if (auto ok = open(child->id); !ok) return std::unexpected(std::move(ok.error()));
      continue;
    }
    auto done = finish_dirty_node(state, repository, top);
    if (!done) return std::unexpected(std::move(done.error()));
    // Copied first, as the pop destroys the frame behind `top`.
    const std::uint32_t id = top.id;
    stack.pop_back();
    if (stack.empty()) {
      answer = *done;
    } else if (*done) {
      stack.back().discards.push_back(id);
    }
  }
  return answer;
}

// Node 0 is the root, for which finish_dirty_node never answers true, so the answer is dropped.
std::expected<void, StateError> discard_dirty_nodes(
    const SharedState& state, const std::shared_ptr<const Repository>& repository) {
  auto done = discard_dirty_node(state, repository, 0);
  if (!done) return std::unexpected(std::move(done.error()));
  return {};
}

}  // namespace vorn::revision
