#pragma once

#include <cstddef>
#include <expected>

#include "facilities/runtime/join_error.hpp"
#include "facilities/runtime/semaphore.hpp"
#include "facilities/runtime/walk_queue.hpp"
#include "vorn-revision/util/task_bound.hpp"

namespace vorn::revision {

// Runs a walk on an explicit queue (facilities::runtime::WalkQueue) from the calling thread,
// with helper tasks beside it: as many as `permits` has free now, at most `most` (none when
// `permits` is null or empty; the caller then walks alone). The permits are held until the walk
// ends, so the operations walking at once share the helpers. Helpers run on the pool of the
// calling thread, else on the blocking pool; no job waits on another, so neither pool can be
// exhausted by parents waiting on children. Errors: Panicked when a job threw.
std::expected<void, facilities::runtime::JoinError> run_tree_walk(
    const facilities::runtime::Semaphore* permits, std::size_t most,
    facilities::runtime::WalkQueue::Job root);

// The same with a slot of `bound` held by each helper, at most the processor count of them.
std::expected<void, facilities::runtime::JoinError> run_tree_walk(
    const TaskBound& bound, facilities::runtime::WalkQueue::Job root);

}  // namespace vorn::revision
