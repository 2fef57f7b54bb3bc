#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <span>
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
  // Waits `duration` or until one of `sources` is ready (a channel with an item, a token).
  // Returns true when the whole duration passed, false when a source was ready first (at once
  // when one is ready on entry). This default wakes for a source only at the end of the sleep.
  virtual bool sleep_until_ready(Clock::duration duration, std::span<const WaitSource> sources);
};

// The steady clock of the machine; sleeps really sleep.
SleepClock& system_clock();

// A clock that moves only when told to. In the default mode every sleep moves it by the amount
// asked and returns at once (false when the token is already cancelled). With
// `SleepMode::UntilAdvanced` a sleep blocks until advance() has moved the time to its end or its
// token is cancelled, so a test can watch a background loop wait. Completed sleeps are recorded.
class ManualClock final : public SleepClock {
 public:
  enum class SleepMode { Instant, UntilAdvanced };

  explicit ManualClock(SleepMode mode = SleepMode::Instant) : mode_(mode) {}
  Clock::time_point now() const override;
  bool sleep_for(Clock::duration duration, const CancellationToken& token) override;
  bool sleep_until_ready(Clock::duration duration, std::span<const WaitSource> sources) override;

  // Moves the time on and wakes the sleepers whose end it reached.
  void advance(Clock::duration by);
  // Threads blocked in sleep_for right now (always 0 in the default mode).
  std::size_t sleepers() const;
  // The earliest end among the sleeps blocked right now; none without one. A test steps a
  // background loop from one wake-up to the next with it.
  std::optional<Clock::time_point> next_wake() const;
  // The durations of every completed sleep, in order, their count and their sum.
  std::vector<Clock::duration> sleeps() const;
  std::uint64_t sleep_count() const;
  Clock::duration total_slept() const;

 private:
  SleepMode mode_;
  mutable std::mutex mutex_;
  Clock::time_point now_{};
  // Cancelled and replaced by every advance(): what blocked sleepers wait on.
  CancellationToken moved_;
  std::size_t sleepers_ = 0;
  std::multiset<Clock::time_point> ends_;
  std::vector<Clock::duration> sleeps_;
};

}  // namespace facilities::runtime
