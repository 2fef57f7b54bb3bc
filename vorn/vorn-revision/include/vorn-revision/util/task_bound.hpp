#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>

#include "facilities/runtime/semaphore.hpp"

namespace vorn::revision {

// The bound on the tasks one fan-out operation (a subtree discard, the child scans of a scan)
// keeps in flight. A step that would spawn a child first asks for a slot; when none is free it
// runs the child in its own task, depth first. Nobody ever waits for a slot, so a task holding
// one never blocks on another (no deadlock however deep the tree). Thread-safe; shared by
// every task of the operation.
class TaskBound {
 public:
  // One slot held by a spawned task; released when destroyed.
  class Slot {
   public:
    Slot(Slot&&) noexcept = default;
    Slot& operator=(Slot&&) noexcept = default;
    ~Slot();

   private:
    friend class TaskBound;
    Slot(facilities::runtime::SemaphorePermit permit, std::shared_ptr<std::atomic<std::size_t>> n)
        : permit_(std::move(permit)), in_flight_(std::move(n)) {}
    facilities::runtime::SemaphorePermit permit_;
    std::shared_ptr<std::atomic<std::size_t>> in_flight_;
  };

  // 4 x the worker threads of the default pool.
  static std::size_t default_limit();
  explicit TaskBound(std::size_t limit = default_limit());

  // A slot when one is free now; never waits.
  std::optional<Slot> try_take() const;
  std::size_t limit() const { return limit_; }
  // The most slots held at once so far.
  std::size_t peak() const { return peak_->load(); }

 private:
  std::size_t limit_;
  facilities::runtime::Semaphore permits_;
  std::shared_ptr<std::atomic<std::size_t>> in_flight_;
  std::shared_ptr<std::atomic<std::size_t>> peak_;
};

}  // namespace vorn::revision
