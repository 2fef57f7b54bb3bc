#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

#include "facilities/runtime/cancellation_token.hpp"
#include "facilities/runtime/join_error.hpp"
#include "facilities/runtime/task_local.hpp"
#include "facilities/runtime/wait_source.hpp"

// The shared record of one spawned task. Used through JoinHandle, TaskSet and spawn().
namespace facilities::runtime::detail {

class TaskBase;

// Told when a task finishes (TaskSet). Called on the finishing thread, without task locks held.
class CompletionSink {
 public:
  virtual ~CompletionSink() = default;
  virtual void task_done(TaskBase* task) noexcept = 0;
};

class TaskBase : public WaitState {
 public:
  TaskBase(CancellationToken token, TaskLocalSnapshot locals)
      : token_(std::move(token)), locals_(std::move(locals)) {}

  // Runs the body on the calling thread if nobody has started it, installing the task's token
  // and task-locals around it; an escaping exception becomes a Panicked result. A task whose
  // token is already cancelled completes as Cancelled without running. Returns false when the
  // task had been taken already.
  bool run() noexcept;
  // Completes a task that has not started as Cancelled. Returns false if it had started.
  // With `release_body`, the body's captures go too (a pool dropping its queue): a body that
  // holds what holds its handle would otherwise keep both alive for good.
  bool cancel_unstarted(std::string_view reason, bool release_body = false) noexcept;

  bool started() const noexcept { return state_.load(std::memory_order_acquire) != kQueued; }
  bool finished() const noexcept { return state_.load(std::memory_order_acquire) == kDone; }

  // Blocks until finished. On a fixed-pool thread a task that has not started is run here.
  // A task still queued when its token is cancelled completes as Cancelled at once.
  void wait() noexcept;
  // As wait(), without running the task here. Returns finished().
  bool wait_until(Clock::time_point deadline) noexcept;

  const CancellationToken& token() const noexcept { return token_; }
  void cancel() noexcept;

  // A detached task reports an escaping exception to the detached-panic handler.
  void set_detached() noexcept { detached_.store(true, std::memory_order_release); }
  // REQUIRES: called before the task is submitted.
  void set_sink(std::weak_ptr<CompletionSink> sink) { sink_ = std::move(sink); }

  bool ready() const override { return finished(); }

 protected:
  // Runs the body and stores its value. May throw.
  virtual void invoke() = 0;
  virtual void fail(JoinError error) noexcept = 0;
  // Lets the body's captures go; the body is not run after this.
  virtual void release() noexcept = 0;

 private:
  enum : std::uint8_t { kQueued, kRunning, kDone };
  void complete() noexcept;
  bool wait_until_impl(std::optional<Clock::time_point> deadline) noexcept;

  std::atomic<std::uint8_t> state_{kQueued};
  std::atomic<bool> detached_{false};
  CancellationToken token_;
  TaskLocalSnapshot locals_;
  std::weak_ptr<CompletionSink> sink_;
};

// True when the calling thread is a worker of a fixed pool (it helps while waiting).
bool on_fixed_pool_thread() noexcept;

template <class T>
class TaskResult : public TaskBase {
 public:
  using TaskBase::TaskBase;
  // REQUIRES: finished(), and called once.
  std::expected<T, JoinError> take() { return std::move(*result_); }

 protected:
  void fail(JoinError error) noexcept override { result_.emplace(std::unexpect, std::move(error)); }
  std::optional<std::expected<T, JoinError>> result_;
};

template <class F>
inline constexpr bool kTakesToken = std::is_invocable_v<F&, const CancellationToken&>;

template <class F>
struct TaskReturn {
  using type = std::invoke_result_t<F&>;
};
template <class F>
requires kTakesToken<F>
struct TaskReturn<F> {
  using type = std::invoke_result_t<F&, const CancellationToken&>;
};

template <class F>
using task_return_t = typename TaskReturn<std::decay_t<F>>::type;

template <class T, class F>
class TaskImpl final : public TaskResult<T> {
 public:
  TaskImpl(F fn, CancellationToken token, TaskLocalSnapshot locals)
      : TaskResult<T>(std::move(token), std::move(locals)), fn_(std::move(fn)) {}

 private:
  void invoke() override {
    if constexpr (std::is_void_v<T>) {
      call();
      this->result_.emplace();
    } else {
      this->result_.emplace(call());
    }
    // The body's captures go now rather than when the last handle lets go.
    fn_.reset();
  }
  void release() noexcept override { fn_.reset(); }
  decltype(auto) call() {
    if constexpr (kTakesToken<F>) {
      return (*fn_)(this->token());
    } else {
      return (*fn_)();
    }
  }
  std::optional<F> fn_;
};

template <class F>
auto make_task(F&& fn, CancellationToken token) {
  using Fn = std::decay_t<F>;
  using T = task_return_t<Fn>;
  return std::make_shared<TaskImpl<T, Fn>>(Fn(std::forward<F>(fn)), std::move(token),
                                           capture_task_locals());
}

}  // namespace facilities::runtime::detail
