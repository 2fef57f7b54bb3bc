#pragma once

// The transport's call clock in a test's hands, for commands beside a server that does not
// answer (a TcpProxy gone silent): how long a command waits on the server is read on that
// clock, never on the wall. Header only: a test program that uses it links the transport.

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "facilities/runtime/clock.hpp"
#include "vorn-transport/seams.hpp"

namespace vorn::testing {

// The manual call clock of a test program. Calls started under it in the background (a connect
// no command waited for) may still sleep on it after their test: it is never destroyed.
inline facilities::runtime::ManualClock& test_call_clock() {
  static auto* clock = new facilities::runtime::ManualClock(
      facilities::runtime::ManualClock::SleepMode::UntilAdvanced);
  return *clock;
}

// The transport back on the system clock; the waits left on the test's clock (background calls)
// end, moved past.
inline void settle_test_call_clock() {
  vorn::transport::transport_seams().call_clock = &facilities::runtime::system_clock();
  auto& clock = test_call_clock();
  const auto settle = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
  while (std::chrono::steady_clock::now() < settle) {
    if (clock.sleepers() != 0) clock.advance(std::chrono::hours(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// While it lives, the transport's calls read time on test_call_clock(). At its end the system
// clock is back and the waits left on the test's clock end (settle_test_call_clock).
class CallClockSteps {
 public:
  CallClockSteps() { vorn::transport::transport_seams().call_clock = &clock_; }
  ~CallClockSteps() { settle_test_call_clock(); }
  CallClockSteps(const CallClockSteps&) = delete;
  CallClockSteps& operator=(const CallClockSteps&) = delete;

  facilities::runtime::ManualClock& clock() { return clock_; }

  // Runs `action` on a thread of its own and moves the clock to each wake-up of a wait on it
  // that ends within one short bound of the action's start; waits that end later (a push's
  // full deadline beside it) are left as they are. Once no wait left ends within the bound,
  // the action has 5 s to go on by itself (it may be busy with local work); then the rest of
  // the bound passes at once (for the waits that watch the clock without sleeping on it, a
  // connect), and again it has 5 s. One that waits on past that has waited longer than the
  // bound: `overrun` runs (the server answers again) and the clock is moved on until the action
  // returns. True when it returned within the bound.
  bool within_one_bound(const std::function<void()>& action,
                        const std::function<void()>& overrun = {}) {
    const auto limit = clock_.now() + vorn::transport::transport_seams().local_server_wait;
    std::atomic<bool> done{false};
    std::thread runner([&] {
      action();
      done = true;
    });
    bool within = true;
    while (!done) {
      const auto wake = clock_.next_wake();
      if (wake && *wake <= limit) {
        const auto completed = clock_.sleep_count();
        clock_.advance(*wake - clock_.now());
        while (!done && clock_.sleep_count() == completed)
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        continue;
      }
      const auto grace = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (!done && std::chrono::steady_clock::now() < grace && clock_.next_wake() == wake)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      if (done || clock_.next_wake() != wake) continue;
      if (clock_.now() < limit) {
        clock_.advance(limit - clock_.now());
        continue;
      }
      within = false;
      if (overrun) overrun();
      while (!done) {
        if (clock_.sleepers() != 0) clock_.advance(std::chrono::hours(1));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    runner.join();
    return within;
  }

 private:
  facilities::runtime::ManualClock& clock_ = test_call_clock();
};

}  // namespace vorn::testing
