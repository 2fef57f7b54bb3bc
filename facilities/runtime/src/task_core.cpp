/*
 * Drives a task from queued through running to done, and lets other threads wait for it or cancel
 * it. Running and cancelling compete for the same state change, so a task's body starts at most
 * once. While the body runs, its token and captured locals are installed on the thread. Every
 * ending goes through complete(), which publishes the state before waking waiters and telling the
 * sink.
 */
#include "facilities/runtime/task_core.hpp"

#include <atomic>
#include <exception>
#include <string>
#include <utility>

#include "facilities/runtime/spawn.hpp"

namespace facilities::runtime {
namespace {

thread_local const CancellationToken* tls_task_token = nullptr;
std::atomic<DetachedPanicHandler> detached_panic_handler{nullptr};

// Marks the calling thread as running a task with `token` for the extent of a scope.
class TokenScope {
 public:
  // The earlier token is kept because tasks nest: wait() can run another task inside the current
  // one.
  explicit TokenScope(const CancellationToken& token) : previous_(tls_task_token) {
    tls_task_token = &token;
  }
  TokenScope(const TokenScope&) = delete;
  TokenScope& operator=(const TokenScope&) = delete;
  ~TokenScope() { tls_task_token = previous_; }

 private:
  const CancellationToken* previous_;
};

}  // namespace

namespace detail {

bool TaskBase::run() noexcept {
  std::uint8_t expected = kQueued;
  if (!state_.compare_exchange_strong(expected, kRunning, std::memory_order_acq_rel)) {
    return false;
  }
  // Cancelled while queued: the body is never invoked, but the task still completes and run()
  // returns true.
  if (token_.is_cancelled()) {
    fail(JoinError{JoinErrorKind::Cancelled, "task cancelled"});
    release();
  } else {
    std::string panic;
    bool panicked = false;
    {
      TokenScope scope(token_);
      with_task_locals(locals_, [&] {
        try {
          invoke();
        } catch (const std::exception& e) {
          panicked = true;
          panic = e.what();
        } catch (...) {
          panicked = true;
          panic = "unknown exception";
        }
      });
    }
    if (panicked) {
      if (detached_.load(std::memory_order_acquire)) {
        // Must precede the fail() below, which moves the message away.
        if (auto handler = detached_panic_handler.load(std::memory_order_acquire)) handler(panic);
      }
      fail(JoinError{JoinErrorKind::Panicked, std::move(panic)});
      release();
    }
  }
  // Dropped before completion is published, so a waiter that returns finds this task's hold on the
  // locals already gone.
  locals_ = TaskLocalSnapshot();
  complete();
  return true;
}

bool TaskBase::cancel_unstarted(std::string_view reason, bool release_body) noexcept {
  std::uint8_t expected = kQueued;
  if (!state_.compare_exchange_strong(expected, kRunning, std::memory_order_acq_rel)) {
    return false;
  }
  fail(JoinError{JoinErrorKind::Cancelled, std::string(reason)});
  if (release_body) release();
  locals_ = TaskLocalSnapshot();
  complete();
  return true;
}

void TaskBase::complete() noexcept {
  state_.store(kDone, std::memory_order_release);
  notify_waiters();
  if (auto sink = sink_.lock()) sink->task_done(this);
}

void TaskBase::cancel() noexcept {
  // The token goes first for a body already running, which can only be asked to stop; an unstarted
  // task is ended by the next call.
  token_.cancel();
  cancel_unstarted("task cancelled");
}

void TaskBase::wait() noexcept {
  if (finished()) return;
  // A fixed pool cannot add threads, so if all of them waited on queued tasks nothing would run;
  // the waiter runs the task itself. If another thread claims it first, run() returns false and
  // the wait goes on.
  if (!started() && on_fixed_pool_thread() && run()) return;
  wait_until_impl(std::nullopt);
}

bool TaskBase::wait_until(Clock::time_point deadline) noexcept {
  if (finished()) return true;
  return wait_until_impl(deadline);
}

bool TaskBase::wait_until_impl(std::optional<Clock::time_point> deadline) noexcept {
  if (!token_.is_cancelled()) {
    const WaitSource token_source = token_.wait_source();
    const WaitState* states[] = {this, token_source.state().get()};
    if (!wait_states(states, deadline)) return finished();
  }
  if (finished()) return true;
  // Cancelled: a task nobody has picked up ends now instead of when a thread reaches it.
  cancel_unstarted("task cancelled");
  // The cancelled token is left out, since it would end this wait at once while the body is still
  // running.
  const WaitState* states[] = {this};
  return wait_states(states, deadline).has_value();
}

}  // namespace detail

CancellationToken current_task_token() {
  if (tls_task_token != nullptr) return *tls_task_token;
  // Outside a task the caller gets a fresh token, unconnected to any task.
  return CancellationToken();
}

TaskTokenScope::TaskTokenScope(CancellationToken token)
    : token_(std::move(token)), previous_(tls_task_token) {
  tls_task_token = &token_;
}

TaskTokenScope::~TaskTokenScope() { tls_task_token = previous_; }

void set_detached_panic_handler(DetachedPanicHandler handler) noexcept {
  detached_panic_handler.store(handler, std::memory_order_release);
}

}  // namespace facilities::runtime
