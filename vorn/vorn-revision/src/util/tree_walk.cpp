/*
 * Runs a tree walk with as many helpers as there are permits or slots to be had at once, waiting
 * for none. Both entry points keep what they took in a local, so it is given back after the walk
 * returns.
 */
#include "vorn-revision/util/tree_walk.hpp"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "facilities/runtime/thread_pool.hpp"
#include "vorn-base/processor_count.hpp"

namespace vorn::revision {

namespace rt = facilities::runtime;

namespace {

std::expected<void, rt::JoinError> walk_with(std::size_t helpers, rt::WalkQueue::Job root) {
  // Stays on the pool the caller already runs on; the blocking pool serves callers outside a pool.
  auto current = rt::PoolHandle::current();
  return rt::WalkQueue::run(current ? *current : rt::blocking_pool(), helpers, std::move(root));
}

}  // namespace

std::expected<void, rt::JoinError> run_tree_walk(const rt::Semaphore* permits, std::size_t most,
                                                 rt::WalkQueue::Job root) {
  std::optional<rt::SemaphorePermit> held;
  std::size_t helpers = 0;
  if (permits) {
    helpers = std::min(permits->available_permits(), most);
    if (helpers > 0) {
      if (auto taken = permits->try_acquire(helpers)) {
        held = std::move(*taken);
      } else {
        helpers = 0;  // taken meanwhile: walked here alone
      }
    }
  }
  return walk_with(helpers, std::move(root));
}

std::expected<void, rt::JoinError> run_tree_walk(const TaskBound& bound, rt::WalkQueue::Job root) {
  const auto most = static_cast<std::size_t>(std::max<std::uint64_t>(1, base::processor_count()));
  std::vector<TaskBound::Slot> held;
  // Slots are taken one at a time, so a nearly used-up bound still gives some helpers: with 8
  // processors and 3 slots free, 3.
  while (held.size() < most) {
    auto slot = bound.try_take();
    if (!slot) break;
    held.push_back(std::move(*slot));
  }
  return walk_with(held.size(), std::move(root));
}

}  // namespace vorn::revision
