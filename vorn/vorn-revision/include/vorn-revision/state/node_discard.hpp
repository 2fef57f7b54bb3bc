#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "vorn-revision/node/node_access.hpp"
#include "vorn-revision/util/task_bound.hpp"

namespace vorn::revision {

// Nodes met by one discard: files (File or Link set) and the other nodes.
struct DiscardCounts {
  std::uint64_t files = 0;
  std::uint64_t directories = 0;
  friend bool operator==(const DiscardCounts&, const DiscardCounts&) = default;
};

// Fixed for a whole subtree: visit a folder's children; release each visited node's slot.
struct DiscardOptions {
  bool recursive = false;
  bool free = false;
};

// Called once per finished node (a folder after all of its descendants), from any task.
using DiscardObserver = std::function<void(std::uint32_t id, std::uint16_t flags)>;

// Discards node `id` (and with `recursive` its subtree, walked off an explicit queue by the
// calling thread and helper tasks, one slot of `bound` each): reports every node to `observer`
// (a folder after everything below it), with `free` releases its slot and registers the block.
// Never unlinks a node from its parent. A broken parent link or a looping sibling chain fails
// with InvalidNodeHierarchy before that child is visited; the first error leaves the folders not
// yet visited alone (and the folders above it unreported) and is returned; a job that threw is
// "Discard node task" once all others ended. Nothing is undone on error.
std::expected<DiscardCounts, StateError> discard_node_task(
    const SharedState& state, const std::shared_ptr<const Repository>& repository,
    const DiscardObserver& observer, std::uint32_t id, DiscardOptions options,
    const std::shared_ptr<const TaskBound>& bound = nullptr);

// What the commit keeps of a discard (the commit owns what its six counters stand for).
struct CommitNodeCounters {
  std::array<std::atomic<std::uint64_t>, 6> counters{};
  std::uint64_t at(std::size_t i) const { return counters[i].load(); }
};
struct DiscardedIds {
  std::mutex lock;
  std::vector<std::uint32_t> ids;
};
// The commit's delta record appender for one discarded node.
using DeltaRecorder = std::function<void(std::uint32_t id, std::uint16_t flags)>;

// Releasing observer: a File node adds to counters 2 and 5, any other node to 0 and 4.
DiscardObserver freeing_observer(std::shared_ptr<CommitNodeCounters> counters);
// Recording observer: a delta record, the id in `ids`, then counter 3 (File) or 1.
DiscardObserver recording_observer(DeltaRecorder recorder, std::shared_ptr<DiscardedIds> ids,
                                   std::shared_ptr<CommitNodeCounters> counters);

// One task of the commit's releasing pass: node `id` alone, freed ("Failed discarding node
// staged for delete" on error).
std::expected<DiscardCounts, StateError> discard_staged_delete_node(
    const SharedState& state, const std::shared_ptr<const Repository>& repository,
    std::shared_ptr<CommitNodeCounters> counters, std::uint32_t id);
// Records each child subtree of folder `id` (staged for deletion) without releasing anything,
// children one after another in sibling order.
std::expected<void, StateError> discard_staged_delete_children(
    const std::shared_ptr<const Repository>& repository, const SharedState& state,
    DeltaRecorder recorder, std::shared_ptr<DiscardedIds> ids,
    std::shared_ptr<CommitNodeCounters> counters, std::uint32_t id);

}  // namespace vorn::revision
