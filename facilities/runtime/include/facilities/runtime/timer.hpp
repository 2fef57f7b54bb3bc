#pragma once

#include <chrono>
#include <memory>

#include "facilities/runtime/cancellation_token.hpp"
#include "facilities/runtime/wait_source.hpp"

namespace facilities::runtime {

namespace detail {
class TimerState;
}

// A deadline that can be waited for alone or raced against other events with wait_any().
// Copies share the deadline. There is no timer thread: waits sleep until the deadline.
// Thread-safe.
class Timer {
 public:
  static Timer after(Clock::duration delay);
  static Timer at(Clock::time_point deadline);

  Clock::time_point deadline() const;
  bool expired() const;
  // Moves the deadline; waits in progress follow it.
  void reset(Clock::time_point deadline);

  // Blocks until the deadline.
  void wait() const;
  // Blocks until the deadline or cancellation. Returns true when the deadline was reached,
  // false when `token` was cancelled first.
  bool wait(const CancellationToken& token) const;

  // Ready once the deadline has passed.
  WaitSource wait_source() const;

 private:
  explicit Timer(std::shared_ptr<detail::TimerState> state);
  std::shared_ptr<detail::TimerState> state_;
};

// Sleeps for `duration`, returning early when `token` is cancelled.
// Returns true when the whole duration elapsed, false when cancelled (also when the token was
// already cancelled on entry, in which case it returns at once).
bool sleep(Clock::duration duration, const CancellationToken& token);

// Sleeps for `duration` without a way to interrupt it.
void sleep(Clock::duration duration);

}  // namespace facilities::runtime
