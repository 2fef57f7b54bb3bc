/*
 * Hands out a limited number of slots without waiting and records the highest number held at once.
 * Each slot carries its permit and a shared counter, which its destructor lowers.
 */
#include "vorn-revision/util/task_bound.hpp"

#include <algorithm>

#include "facilities/runtime/thread_pool.hpp"

namespace vorn::revision {

namespace rt = facilities::runtime;

TaskBound::Slot::~Slot() {
  if (in_flight_) in_flight_->fetch_sub(1);
}

std::size_t TaskBound::default_limit() {
  return 4 * std::max<std::size_t>(1, rt::default_pool().max_threads());
}

TaskBound::TaskBound(std::size_t limit)
    : limit_(limit),
      permits_(limit),
      in_flight_(std::make_shared<std::atomic<std::size_t>>(0)),
      peak_(std::make_shared<std::atomic<std::size_t>>(0)) {}

std::optional<TaskBound::Slot> TaskBound::try_take() const {
  auto permit = permits_.try_acquire(1);
  if (!permit) return std::nullopt;
  std::size_t now = in_flight_->fetch_add(1) + 1;
  std::size_t seen = peak_->load();
  // A failed exchange reloads `seen`, so the loop ends once this count is stored or another thread
  // has recorded one at least as high.
  while (now > seen && !peak_->compare_exchange_weak(seen, now)) {
  }
  return Slot(std::move(*permit), in_flight_);
}

}  // namespace vorn::revision
