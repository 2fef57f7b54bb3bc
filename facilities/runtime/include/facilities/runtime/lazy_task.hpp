#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <utility>

#include "facilities/runtime/cancellation_token.hpp"
#include "facilities/runtime/join_error.hpp"
#include "facilities/runtime/join_handle.hpp"
#include "facilities/runtime/spawn.hpp"

namespace facilities::runtime {

// Work that does not start until it is first waited for (or started), then runs on the
// blocking pool as a task of its own, whose token is current_task_token() inside the body.
// That token is a child of the token of the task that started it: cancelling the task that
// waits for the work cancels the work too.
// Dropping a started task cancels that token and waits until the body has returned, so the
// body may use whatever the task's creator keeps alive for as long as the task; dropping one
// never started runs nothing.
// Move-only. One thread uses a task at a time; cancel() may be called from any thread.
template <class T>
class LazyTask {
 public:
  using Body = std::function<T(const CancellationToken&)>;

  LazyTask() = default;
  explicit LazyTask(Body body) : body_(std::move(body)) {}
  LazyTask(LazyTask&& other) noexcept
      : body_(std::move(other.body_)), running_(std::move(other.running_)) {
    other.body_ = nullptr;
  }
  LazyTask& operator=(LazyTask&& other) noexcept {
    if (this != &other) {
      release();
      body_ = std::exchange(other.body_, nullptr);
      running_ = std::move(other.running_);
    }
    return *this;
  }
  LazyTask(const LazyTask&) = delete;
  LazyTask& operator=(const LazyTask&) = delete;
  ~LazyTask() { release(); }

  // False once the value was taken (and for a default-constructed task).
  bool valid() const { return body_ != nullptr || running_.valid(); }
  bool started() const { return running_.valid(); }

  // Starts the body unless it runs already. REQUIRES: valid().
  void start() {
    if (running_.valid()) return;
    running_ = spawn(blocking_pool(), current_task_token(), std::exchange(body_, nullptr));
  }

  // Starts the body when needed and waits for its value; Cancelled when the task was cancelled
  // before its body ran. The task is empty afterwards. REQUIRES: valid().
  std::expected<T, JoinError> get() {
    start();
    return running_.join();
  }

  // Cancels a started task's token (the body sees it at its next wait); a task not started yet
  // is dropped unrun.
  void cancel() {
    if (running_.valid())
      running_.cancel();
    else
      body_ = nullptr;
  }

 private:
  void release() noexcept {
    body_ = nullptr;
    if (!running_.valid()) return;
    running_.cancel();
    running_.wait_until(Clock::time_point::max());
    running_ = JoinHandle<T>();
  }

  Body body_;
  JoinHandle<T> running_;
};

}  // namespace facilities::runtime
