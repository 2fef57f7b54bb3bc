#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <vector>

#include "facilities/runtime/cancellation_token.hpp"
#include "facilities/runtime/wait_source.hpp"

namespace facilities::runtime {

// The seam through which retries, back-offs, refreshes and deadlines read the time and wait.
// Production code takes a SleepClock& (defaulting to system_clock()); tests pass a ManualClock
// so that a back-off of minutes runs in microseconds and its waits can be read back.
// Thread-safe.
class SleepClock {
 public:
  virtual ~SleepClock() = default;
  virtual Clock::time_point now() const = 0;
  // Waits `duration` or until `token` is cancelled. Returns true when the whole duration
  // passed, false when cancelled (at once when the token was cancelled on entry).
  virtual bool sleep_for(Clock::duration duration, const CancellationToken& token) = 0;
};

// The steady clock of the machine; sleeps really sleep.
SleepClock& system_clock();

// A clock that moves only when told to, or by the amount each sleep asks for. Every sleep
// returns at once (false when the token is already cancelled) and is recorded.
class ManualClock final : public SleepClock {
 public:
  ManualClock() = default;
  Clock::time_point now() const override;
  bool sleep_for(Clock::duration duration, const CancellationToken& token) override;

  void advance(Clock::duration by);
  // The durations of every completed sleep, in order, their count and their sum.
  std::vector<Clock::duration> sleeps() const;
  std::uint64_t sleep_count() const;
  Clock::duration total_slept() const;

 private:
  mutable std::mutex mutex_;
  Clock::time_point now_{};
  std::vector<Clock::duration> sleeps_;
};

}  // namespace facilities::runtime
