/*
 * Supplies the time and interruptible sleeps, from the real clock or from one driven by hand. The
 * real clock blocks the thread. ManualClock either adds the duration to its own time at once, or
 * blocks until advance() carries that time to the sleeper's end. A sleep returns true when it ran
 * its course and false when a token or source ended it.
 */
#include "facilities/runtime/clock.hpp"

#include <thread>

namespace facilities::runtime {

namespace {

bool any_ready(std::span<const WaitSource> sources) {
  for (const auto& s : sources)
    if (s.ready()) return true;
  return false;
}

class SystemClock final : public SleepClock {
 public:
  Clock::time_point now() const override { return Clock::now(); }
  bool sleep_for(Clock::duration duration, const CancellationToken& token) override {
    if (token.is_cancelled()) return false;
    return !token.wait_for(duration);
  }
  bool sleep_until_ready(Clock::duration duration, std::span<const WaitSource> sources) override {
    if (any_ready(sources)) return false;
    if (sources.empty()) {
      std::this_thread::sleep_for(duration);
      return true;
    }
    return !wait_any_until(Clock::now() + duration, sources).has_value();
  }
};

}  // namespace

// Fallback built on sleep_for: the sources are checked before and after, so one that turns ready
// midway does not shorten the sleep.
bool SleepClock::sleep_until_ready(Clock::duration duration, std::span<const WaitSource> sources) {
  if (any_ready(sources)) return false;
  (void)sleep_for(duration, CancellationToken{});
  return !any_ready(sources);
}

SleepClock& system_clock() {
  static SystemClock clock;
  return clock;
}

Clock::time_point ManualClock::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

bool ManualClock::sleep_for(Clock::duration duration, const CancellationToken& token) {
  const WaitSource sources[] = {token.wait_source()};
  return sleep_until_ready(duration, sources);
}

bool ManualClock::sleep_until_ready(Clock::duration duration, std::span<const WaitSource> sources) {
  if (any_ready(sources)) return false;
  std::unique_lock lock(mutex_);
  if (mode_ == SleepMode::Instant) {
    now_ += duration;
    sleeps_.push_back(duration);
    return true;
  }
  const auto end = now_ + duration;
  ++sleepers_;
  const auto slot = ends_.insert(end);
  std::vector<WaitSource> waited(sources.begin(), sources.end());
  waited.push_back(moved_.wait_source());
  // From time 10, a sleep of 5 ends at 15: advance(3) wakes it at 13 to wait again, and advance(2)
  // lets it finish.
  while (now_ < end) {
    // advance() replaces the token it cancels, so each round must wait on the current one, read
    // under the lock so that no move is missed.
    waited.back() = moved_.wait_source();
    lock.unlock();
    wait_any(std::span<const WaitSource>(waited));
    lock.lock();
    // A ready source wins even if the end was reached too, and the interrupted sleep is not
    // recorded in sleeps_.
    if (any_ready(sources)) {
      --sleepers_;
      ends_.erase(slot);
      return false;
    }
  }
  --sleepers_;
  ends_.erase(slot);
  sleeps_.push_back(duration);
  return true;
}

void ManualClock::advance(Clock::duration by) {
  CancellationToken moved;
  {
    std::lock_guard lock(mutex_);
    now_ += by;
    std::swap(moved, moved_);
  }
  // Cancelled after unlocking, since the sleepers this wakes need mutex_ to read the new time.
  moved.cancel();
}

std::size_t ManualClock::sleepers() const {
  std::lock_guard lock(mutex_);
  return sleepers_;
}

std::optional<Clock::time_point> ManualClock::next_wake() const {
  std::lock_guard lock(mutex_);
  if (ends_.empty()) return std::nullopt;
  return *ends_.begin();
}

std::vector<Clock::duration> ManualClock::sleeps() const {
  std::lock_guard lock(mutex_);
  return sleeps_;
}

std::uint64_t ManualClock::sleep_count() const {
  std::lock_guard lock(mutex_);
  return sleeps_.size();
}

Clock::duration ManualClock::total_slept() const {
  std::lock_guard lock(mutex_);
  Clock::duration total{};
  for (auto d : sleeps_) total += d;
  return total;
}

}  // namespace facilities::runtime
