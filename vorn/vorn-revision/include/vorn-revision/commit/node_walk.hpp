#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "facilities/runtime/semaphore.hpp"
#include "vorn-revision/commit/content_fan_out.hpp"
#include "vorn-revision/commit/deletions.hpp"
#include "vorn-revision/commit/delta_block.hpp"
#include "vorn-revision/progress_reporting.hpp"
#include "vorn-revision/state/node_discard.hpp"

namespace vorn::revision {

// The most helper tasks one commit's walk runs beside the thread that walks it; each holds a
// permit of WalkContext::permits while the walk lasts.
inline constexpr std::size_t kWalkPermits = 64;

struct WalkContext;

// Commits one staged link node (its linked repository first, then the new pin).
using LinkNodeCommit = std::function<std::expected<void, StateError>(
    const WalkContext& parent, std::uint32_t link, const std::filesystem::path& file,
    const SharedPath& path)>;

// What every invocation of the walk shares; each nested walk gets a copy with its own folder.
struct WalkContext {
  std::shared_ptr<const Repository> repository;
  SharedState state;
  std::filesystem::path file;  // the folder on disk
  SharedPath path;             // the folder in the repository
  std::shared_ptr<DeltaBuffer> delta;
  std::shared_ptr<NodeIdList> deletions;
  std::shared_ptr<DiscardedIds> discards;
  std::optional<CommitQueueSender> queue;  // absent: a staged file fails the walk
  std::shared_ptr<CommitCounters> counts;
  std::shared_ptr<CommitNodeCounters> discard_counts;
  RepositoryId branch{};
  std::shared_ptr<const facilities::runtime::Semaphore> permits;
  LinkNodeCommit commit_link;  // empty: staged links fail the walk
  std::uint32_t node = 0;
};

// Walks the staged part of the tree below ctx.node: records each staged folder in the delta
// buffer, queues every staged file for the writers, lists staged deletions (a deleted
// folder's subtree is recorded by a job of its own), commits staged links in jobs and
// descends into staged folders. Folders and jobs go through an explicit queue that this thread
// and the helpers the free permits allow (at most kWalkPermits) work off: no folder waits on
// another, so any width and depth finishes. A child whose name is empty, ".", ".." or holds
// "/", "\" or NUL fails with "invalid path: " before any path is joined. Never returns before
// every job it queued ended; a folder's error: its own loop's first, else the most recent
// error below it; a job that throws fails the walk with "Recursion task failed".
std::expected<void, StateError> commit_node_walk(WalkContext ctx);

// The walk of the root pipeline: then marks discovery complete and sends
// "revisionCommitProgress" with the counts, also after a failed walk.
std::expected<void, StateError> commit_walk_task(WalkContext ctx);

}  // namespace vorn::revision
