#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

namespace facilities::runtime {

class CancellationToken;

using Clock = std::chrono::steady_clock;

// Wakes one waiting thread. A thread that waits for several events at once attaches one Waker
// to each of them; whichever fires first wakes it. Internal to the waiting machinery, but
// public so that new kinds of events can be written outside this library.
// Thread-safe: wake() may be called from any thread, wait_until() from the owning thread only.
// REQUIRES: the Waker outlives every wake() call on it; WaitState guarantees this by waking
// under the lock that detach() takes.
class Waker {
 public:
  Waker() = default;
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;

  void wake() noexcept;
  // Blocks until woken or `deadline` passes (none: no deadline). Returns true when woken.
  // Consumes the wake-up.
  bool wait_until(std::optional<Clock::time_point> deadline);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::atomic<bool> woken_{false};
};

namespace detail {

// The readiness side of anything that can be waited for: a token, a timer, a join handle, a
// channel, a one-shot. A subclass calls notify_waiters() after every change that may make
// ready() true (after the change is visible to ready()). ready() must not block on anything
// that could wait for this object's waiters.
class WaitState {
 public:
  WaitState() = default;
  WaitState(const WaitState&) = delete;
  WaitState& operator=(const WaitState&) = delete;
  virtual ~WaitState() = default;

  virtual bool ready() const = 0;
  // A time at which the object becomes ready by itself (timers). Others return nullopt.
  virtual std::optional<Clock::time_point> deadline() const { return std::nullopt; }

  // Overridden by states whose changes are announced by another state (they forward).
  virtual void attach(Waker* waker) const;
  virtual void detach(Waker* waker) const;

 protected:
  void notify_waiters() const noexcept;

 private:
  mutable std::mutex waiters_mu_;
  mutable std::vector<Waker*> waiters_;
  // Lets notify_waiters() skip the lock when nobody waits (the common case).
  mutable std::atomic<std::size_t> waiter_count_{0};
};

// Waits until one of `states` is ready (index) or `deadline` passes (nullopt).
std::optional<std::size_t> wait_states(std::span<const WaitState* const> states,
                                       std::optional<Clock::time_point> deadline);

enum class WaitOutcome { Ready, Cancelled, TimedOut };

// Blocks until `state` is ready, `token` (if any) is cancelled, or `deadline` (if any) passes.
// Readiness wins over the other two when both hold.
WaitOutcome wait_ready(const WaitState& state, const CancellationToken* token,
                       std::optional<Clock::time_point> deadline);

}  // namespace detail

// A type-erased reference to one event that wait_any() can wait for. Obtained from
// `wait_source()` of CancellationToken, Timer, JoinHandle, TaskSet, Receiver, BroadcastReceiver
// and OneshotReceiver. Keeps the event's shared state alive; copyable.
class WaitSource {
 public:
  explicit WaitSource(std::shared_ptr<const detail::WaitState> state) : state_(std::move(state)) {}

  bool ready() const { return state_->ready(); }
  const std::shared_ptr<const detail::WaitState>& state() const { return state_; }

 private:
  std::shared_ptr<const detail::WaitState> state_;
};

// Blocks until at least one of `sources` is ready and returns the index of the first ready one
// (lowest index wins when several are ready). Readiness is level-triggered and not a claim:
// a channel reported ready may be drained by another receiver before the caller's try_recv, so
// callers loop. Timers among the sources bound the wait. REQUIRES: sources not empty.
// This blocks the calling thread; on a fixed pool it does not run other tasks meanwhile.
std::size_t wait_any(std::span<const WaitSource> sources);

// As wait_any, but gives up at `deadline` and returns nullopt.
std::optional<std::size_t> wait_any_until(Clock::time_point deadline,
                                          std::span<const WaitSource> sources);

template <class... Events>
std::size_t wait_any(const Events&... events) {
  const WaitSource sources[] = {events.wait_source()...};
  return wait_any(std::span<const WaitSource>(sources));
}

template <class... Events>
std::optional<std::size_t> wait_any_for(Clock::duration timeout, const Events&... events) {
  const WaitSource sources[] = {events.wait_source()...};
  return wait_any_until(Clock::now() + timeout, std::span<const WaitSource>(sources));
}

}  // namespace facilities::runtime
