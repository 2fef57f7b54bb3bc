#pragma once

// The transport's call clock in a test's hands, for commands beside a server that does not
// answer (a TcpProxy gone silent): how long a command waits on the server is read on that
// clock, never on the wall. Header only: a test program that uses it links the transport.

#include <atomic>
#include <chrono>
#include <ctime>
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

// The processor time this process has spent, all its threads together.
inline std::chrono::nanoseconds process_cpu_time() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// How often idleness is sampled; a tenth of one processor over a sample counts as busy (the idle
// threads of the gRPC server and of a proxy stay below).
inline constexpr std::chrono::milliseconds kIdleSample{20};

// Waits until `ended` holds, or until this process has spent next to no processor time for 5 s
// (a connect's set-up waits on the wall clock, up to what is left of a short bound): an action
// busy with local work, slowly on a loaded machine, is never taken for one that waits. At most
// 30 s.
inline void wait_until_idle(const std::function<bool()>& ended) {
  using std::chrono::steady_clock;
  const auto give_up = steady_clock::now() + std::chrono::seconds(30);
  auto quiet_since = steady_clock::now();
  auto spent = process_cpu_time();
  while (!ended() && steady_clock::now() < give_up &&
         steady_clock::now() - quiet_since < std::chrono::seconds(5)) {
    std::this_thread::sleep_for(kIdleSample);
    const auto now_spent = process_cpu_time();
    if (now_spent - spent > kIdleSample / 10) quiet_since = steady_clock::now();
    spent = now_spent;
  }
}

// Until the process is still for a moment before `clock` is moved: the waits on it unchanged
// and next to no processor time spent for 40 ms (at most 2 s). A call about to wait then waits
// before time moves, as on a machine that is not loaded.
inline void wait_for_quiet(const facilities::runtime::ManualClock& clock) {
  using std::chrono::steady_clock;
  const auto give_up = steady_clock::now() + std::chrono::seconds(2);
  auto quiet_since = steady_clock::now();
  auto spent = process_cpu_time();
  auto seen = std::make_pair(clock.next_wake(), clock.sleep_count());
  while (steady_clock::now() < give_up &&
         steady_clock::now() - quiet_since < std::chrono::milliseconds(40)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const auto now_spent = process_cpu_time();
    const auto now_seen = std::make_pair(clock.next_wake(), clock.sleep_count());
    if (now_spent - spent > std::chrono::milliseconds(5) / 10 || now_seen != seen)
      quiet_since = steady_clock::now();
    spent = now_spent;
    seen = now_seen;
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
  // the action has until the process is idle to go on by itself (it may be busy with local
  // work); then the rest of the bound passes at once (for the waits that watch the clock
  // without sleeping on it, a connect), and again. One that waits on past that has waited longer
  // than the bound: `overrun` runs (the server answers again) and the clock is moved on until the
  // action returns. True when it returned within the bound.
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
        wait_for_quiet(clock_);
        if (done || clock_.next_wake() != wake) continue;
        const auto completed = clock_.sleep_count();
        clock_.advance(*wake - clock_.now());
        // A sleep that an answer ended just before the move completes none: the wait for one
        // is bounded, or the next wait on the clock would never be moved to.
        for (int i = 0; i < 1000 && !done && clock_.sleep_count() == completed; ++i)
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        continue;
      }
      wait_until_idle([&] { return done || clock_.next_wake() != wake; });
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
