// The burst loop on a held manual clock: the test steps the loop from one wake-up to the next
// and raises the signals at their instants, so every firing time is exact.
#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "qm2-vcs/project_watcher.hpp"

namespace qm2::vcs {
namespace {

namespace rt = facilities::runtime;
using namespace std::chrono_literals;
using Ms = std::chrono::milliseconds;

// Runs debounce_changes on a thread of its own against a held clock and records the instant
// (in ms from the start) of every firing.
class BurstLoop {
 public:
  BurstLoop() {
    thread_ = std::thread([this] {
      debounce_changes(
          signal_,
          [this] {
            std::lock_guard lock(mu_);
            fired_.push_back(elapsed());
          },
          clock_);
      ended_ = true;
    });
    settle();
  }
  ~BurstLoop() {
    signal_.close();
    if (!joined_) thread_.join();
  }

  // Moves the time to `at` ms, waking the loop at each deadline on the way, then raises.
  void signal_at(long at) {
    run_until(at);
    const auto step = Ms(at) - (clock_.now() - start());
    signal_.raise_after([&] { clock_.advance(step); });
    settle();
  }
  void close_at(long at) {
    run_until(at);
    signal_.close();
    thread_.join();
    joined_ = true;
  }
  void run_until(long at) {
    const auto end = start() + Ms(at);
    for (;;) {
      settle();
      const auto wake = clock_.next_wake();
      if (!wake || *wake >= end) break;
      clock_.advance(*wake - clock_.now());
    }
  }
  std::vector<long> fired() {
    std::lock_guard lock(mu_);
    return fired_;
  }
  bool ended() const { return ended_; }

 private:
  static rt::Clock::time_point start() { return rt::Clock::time_point{}; }
  long elapsed() const {
    return static_cast<long>(std::chrono::duration_cast<Ms>(clock_.now() - start()).count());
  }
  // Until the loop is parked: waiting for a first signal, or asleep before its deadline with no
  // raise left to take (or gone).
  void settle() {
    for (;;) {
      if (ended_) return;
      if (!signal_.pending()) {
        if (signal_.untimed_waiters() == 1) return;
        const auto wake = clock_.next_wake();
        if (clock_.sleepers() == 1 && wake && *wake > clock_.now()) return;
      }
      std::this_thread::yield();
    }
  }

  rt::ManualClock clock_{rt::ManualClock::SleepMode::UntilAdvanced};
  ChangeSignal signal_;
  std::mutex mu_;
  std::vector<long> fired_;
  std::atomic<bool> ended_{false};
  bool joined_ = false;
  std::thread thread_;
};

TEST(Debounce, BurstsFireAfterTheQuietPeriodOrAtTheHardDeadline) {
  struct Case {
    const char* name;
    std::vector<long> signals;
    long until;
    std::vector<long> fired;
  };
  std::vector<long> stream;
  for (long t = 0; t < 5000; t += 100) stream.push_back(t);
  std::vector<long> to_deadline;
  for (long t = 0; t <= 2000; t += 100) to_deadline.push_back(t);
  const std::vector<Case> cases = {
      {"one signal", {0}, 3000, {300}},
      {"a signal every 100 ms for 5 s", stream, 8000, {2000, 4100, 5200}},
      {"two signals 250 ms apart", {0, 250}, 3000, {550}},
      {"two signals 350 ms apart", {0, 350}, 3000, {300, 650}},
      {"the last signal exactly at the hard deadline joins its burst", to_deadline, 6000, {2000}},
      {"no signal", {}, 5000, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BurstLoop loop;
    for (long t : c.signals) loop.signal_at(t);
    loop.run_until(c.until);
    EXPECT_EQ(loop.fired(), c.fired);
  }
}

TEST(Debounce, ClosingEndsTheLoopWithoutFiringAPendingBurst) {
  {
    BurstLoop loop;
    loop.signal_at(0);
    loop.signal_at(100);
    loop.close_at(250);
    EXPECT_TRUE(loop.ended());
    EXPECT_TRUE(loop.fired().empty());
  }
  {
    BurstLoop loop;
    loop.signal_at(0);
    loop.run_until(1000);
    loop.close_at(1500);
    EXPECT_TRUE(loop.ended());
    EXPECT_EQ(loop.fired(), (std::vector<long>{300}));
  }
}

}  // namespace
}  // namespace qm2::vcs
