#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <utility>

#include "facilities/runtime/cancellation_token.hpp"
#include "facilities/runtime/join_error.hpp"
#include "facilities/runtime/task_core.hpp"
#include "facilities/runtime/wait_source.hpp"

namespace facilities::runtime {

// The owner's side of a spawned task: its result, its token, and whether it has finished.
// Move-only. Destroying a handle that was neither joined nor detached cancels the task's token
// (a task that has not started then never runs); it does not wait.
// The result of a task that ran to its end is what it returned, even when its token was
// cancelled meanwhile; tasks that want to report cancellation return it in T.
// Not thread-safe: one thread uses a handle at a time (cancel() excepted, see there).
template <class T>
class JoinHandle {
 public:
  using Result = std::expected<T, JoinError>;

  JoinHandle() = default;
  explicit JoinHandle(std::shared_ptr<detail::TaskResult<T>> task) : task_(std::move(task)) {}
  JoinHandle(JoinHandle&&) noexcept = default;
  JoinHandle& operator=(JoinHandle&& other) noexcept {
    if (this != &other) {
      release();
      task_ = std::move(other.task_);
    }
    return *this;
  }
  JoinHandle(const JoinHandle&) = delete;
  JoinHandle& operator=(const JoinHandle&) = delete;
  ~JoinHandle() { release(); }

  // False for a default-constructed, joined or detached handle.
  bool valid() const noexcept { return task_ != nullptr; }

  // Waits for the task and returns its result; the handle becomes empty. On a fixed-pool
  // thread a task that has not started yet is run by the caller (help while waiting), even
  // when it was spawned onto another pool; PoolHandle::current() inside it then names the
  // caller's pool. REQUIRES: valid().
  Result join() {
    task_->wait();
    auto task = std::move(task_);
    return task->take();
  }

  // Waits up to `timeout` (never running the task here). Returns is_finished().
  bool wait_for(Clock::duration timeout) const { return task_->wait_until(Clock::now() + timeout); }
  bool wait_until(Clock::time_point deadline) const { return task_->wait_until(deadline); }

  // The result when the task finishes within `timeout` (the handle then becomes empty),
  // else nullopt with the handle still valid.
  std::optional<Result> join_for(Clock::duration timeout) {
    if (!wait_for(timeout)) return std::nullopt;
    return join();
  }

  // The result when the task has finished, else nullopt. Never blocks.
  std::optional<Result> try_join() {
    if (!task_->finished()) return std::nullopt;
    return join();
  }

  bool is_finished() const noexcept { return task_->finished(); }

  // Cancels the task's token; a task that has not started completes as Cancelled at once.
  // Safe to call concurrently with the task and with token() holders.
  void cancel() const noexcept { task_->cancel(); }

  // Lets the task run on with nobody waiting for it; the handle becomes empty. An exception
  // escaping a detached task goes to the detached-panic handler (see spawn.hpp).
  void detach() noexcept {
    if (!task_) return;
    task_->set_detached();
    task_.reset();
  }

  CancellationToken token() const { return task_->token(); }

  // Ready once the task has finished.
  WaitSource wait_source() const { return WaitSource(task_); }

 private:
  void release() noexcept {
    if (task_) {
      task_->cancel();
      task_.reset();
    }
  }
  std::shared_ptr<detail::TaskResult<T>> task_;
};

}  // namespace facilities::runtime
