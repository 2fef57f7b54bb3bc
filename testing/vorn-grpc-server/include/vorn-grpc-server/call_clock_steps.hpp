#pragma once

// The transport's call clock in a test's hands, for commands beside a server that does not
// answer (a TcpProxy gone silent): how long a command waits on the server is read on that
// clock, never on the wall. Header only: a test program that uses it links the transport.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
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

// Waits until `ended` holds, or until this process has been still for `still`: next to no
// processor time spent (a tenth of one processor at most: the idle threads of the gRPC server
// and of a proxy stay below) and, with `clock`, the waits on it unchanged. At most `at_most`.
inline void wait_until_still(std::chrono::milliseconds still, std::chrono::milliseconds at_most,
                             const std::function<bool()>& ended,
                             const facilities::runtime::ManualClock* clock = nullptr) {
  using std::chrono::steady_clock;
  constexpr auto kSample = std::chrono::milliseconds(5);
  auto waits = [clock] {
    return clock ? std::make_pair(clock->next_wake(), clock->sleep_count())
                 : std::make_pair(std::optional<facilities::runtime::Clock::time_point>{},
                                  std::uint64_t{0});
  };
  const auto give_up = steady_clock::now() + at_most;
  auto still_since = steady_clock::now();
  auto spent = process_cpu_time();
  auto seen = waits();
  while (!ended() && steady_clock::now() < give_up && steady_clock::now() - still_since < still) {
    std::this_thread::sleep_for(kSample);
    const auto now_spent = process_cpu_time();
    const auto now_seen = waits();
    if (now_spent - spent > kSample / 10 || now_seen != seen) still_since = steady_clock::now();
    spent = now_spent;
    seen = now_seen;
  }
}

// Waits until `ended` holds, or until this process has spent next to no processor time for 5 s
// (a connect's set-up waits on the wall clock, up to what is left of a short bound): an action
// busy with local work, slowly on a loaded machine, is never taken for one that waits. At most
// 30 s.
inline void wait_until_idle(const std::function<bool()>& ended) {
  wait_until_still(std::chrono::seconds(5), std::chrono::seconds(30), ended);
}

// Until the process is still for a moment before `clock` is moved: the waits on it unchanged
// and next to no processor time spent for 40 ms (at most 2 s). A call about to wait then waits
// before time moves, as on a machine that is not loaded.
inline void wait_for_quiet(const facilities::runtime::ManualClock& clock) {
  wait_until_still(
      std::chrono::milliseconds(40), std::chrono::seconds(2), [] { return false; }, &clock);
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
