/*
 * Offers time and cancellable sleep through a shared source: one process-wide instance reads the
 * real clock, while ManualClock keeps an offset from the epoch that sleeps and advance() push
 * forward.
 */
#include "facilities/runtime/clock_source.hpp"

#include "facilities/runtime/timer.hpp"

namespace facilities::runtime {

namespace {
class SystemClockSource final : public ClockSource {
 public:
  Clock::time_point now() const override { return Clock::now(); }
  bool sleep_for(Clock::duration duration, const CancellationToken& token) override {
    return sleep(duration, token);
  }
};
}  // namespace

std::shared_ptr<ClockSource> system_clock_source() {
  static const std::shared_ptr<ClockSource> clock = std::make_shared<SystemClockSource>();
  return clock;
}

Clock::time_point ManualClock::now() const {
  std::lock_guard lock(mu_);
  return Clock::time_point{} + offset_;
}

// Never blocks: the token is consulted only on entry, and the duration is then added to the time
// at once. Unlike advance(), it also counts towards total_slept().
bool ManualClock::sleep_for(Clock::duration duration, const CancellationToken& token) {
  if (token.is_cancelled()) return false;
  std::lock_guard lock(mu_);
  offset_ += duration;
  slept_ += duration;
  sleeps_.fetch_add(1);
  return true;
}

void ManualClock::advance(Clock::duration duration) {
  std::lock_guard lock(mu_);
  offset_ += duration;
}

Clock::duration ManualClock::total_slept() const {
  std::lock_guard lock(mu_);
  return slept_;
}

}  // namespace facilities::runtime
