#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "facilities/runtime/cancellation_token.hpp"
#include "facilities/runtime/wait_source.hpp"

namespace facilities::runtime {

// The clock that retry loops, back-offs and throttles wait on. Code that waits takes one of
// these instead of sleeping directly, so tests can hand in a ManualClock and run in
// milliseconds whatever the waits add up to. Implementations are thread-safe.
class ClockSource {
 public:
  virtual ~ClockSource() = default;
  virtual Clock::time_point now() const = 0;
  // Waits for `duration`. Returns false when `token` was cancelled first (or on entry).
  virtual bool sleep_for(Clock::duration duration, const CancellationToken& token) = 0;
};

// The real steady clock; sleep_for sleeps. Shared, never null.
std::shared_ptr<ClockSource> system_clock_source();

// A clock that only moves when something sleeps on it: sleep_for advances the time by the
// duration at once and returns true (false, without advancing, for a cancelled token). It
// counts the sleeps and their total so tests can check what a loop would have waited.
class ManualClock final : public ClockSource {
 public:
  Clock::time_point now() const override;
  bool sleep_for(Clock::duration duration, const CancellationToken& token) override;
  void advance(Clock::duration duration);

  std::uint64_t sleep_count() const { return sleeps_.load(); }
  Clock::duration total_slept() const;

 private:
  mutable std::mutex mu_;
  Clock::duration offset_{};
  Clock::duration slept_{};
  std::atomic<std::uint64_t> sleeps_{0};
};

}  // namespace facilities::runtime
