/*
 * Keeps a deadline in shared state that threads can wait on and that can be moved while they wait.
 * A waiter sleeps until the stored deadline inside wait_states(); reset() stores a new one and
 * notifies, and the woken waiter then reads the deadline again instead of trusting the old one.
 */
#include "facilities/runtime/timer.hpp"

#include <atomic>

namespace facilities::runtime {
namespace detail {

class TimerState final : public WaitState {
 public:
  explicit TimerState(Clock::time_point deadline) : ticks_(deadline.time_since_epoch().count()) {}

  bool ready() const override { return Clock::now() >= get(); }
  std::optional<Clock::time_point> deadline() const override { return get(); }

  Clock::time_point get() const {
    return Clock::time_point(Clock::duration(ticks_.load(std::memory_order_acquire)));
  }
  void set(Clock::time_point deadline) {
    // Stored before the notification: a waiter woken first could read the old deadline and sleep
    // on past an earlier new one.
    ticks_.store(deadline.time_since_epoch().count(), std::memory_order_release);
    notify_waiters();
  }

 private:
  // A plain tick count, so waiters read it without a lock while reset() writes it.
  std::atomic<Clock::rep> ticks_;
};

}  // namespace detail

Timer::Timer(std::shared_ptr<detail::TimerState> state) : state_(std::move(state)) {}

Timer Timer::after(Clock::duration delay) { return at(Clock::now() + delay); }

Timer Timer::at(Clock::time_point deadline) {
  return Timer(std::make_shared<detail::TimerState>(deadline));
}

Clock::time_point Timer::deadline() const { return state_->get(); }

bool Timer::expired() const { return state_->ready(); }

void Timer::reset(Clock::time_point deadline) { state_->set(deadline); }

void Timer::wait() const { detail::wait_ready(*state_, nullptr, std::nullopt); }

bool Timer::wait(const CancellationToken& token) const {
  // Without a deadline the outcome is Ready or Cancelled; if both hold at once, the timer is
  // checked first and wins.
  return detail::wait_ready(*state_, &token, std::nullopt) == detail::WaitOutcome::Ready;
}

WaitSource Timer::wait_source() const { return WaitSource(state_); }

bool sleep(Clock::duration duration, const CancellationToken& token) {
  if (token.is_cancelled()) return false;
  return !token.wait_until(Clock::now() + duration);
}

void sleep(Clock::duration duration) { Timer::after(duration).wait(); }

}  // namespace facilities::runtime
