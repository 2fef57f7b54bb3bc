#pragma once

// The transport's call clock in a test's hands, and the port of a loopback server, for the tests
// that make a server slow or silent.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "facilities/runtime/clock.hpp"
#include "vorn-grpc-server/call_clock_steps.hpp"
#include "vorn-transport/seams.hpp"

namespace qm2::vorn_service::test {

inline int port_of(const std::string& address) {
  return std::stoi(address.substr(address.rfind(':') + 1));
}

using vorn::testing::test_call_clock;

inline void settle_call_clock() { vorn::testing::settle_test_call_clock(); }

// Runs `action` on a thread of its own with the transport on the test's call clock, moving the
// clock to each wake-up of a wait on it, as far as the waits go. Once every wait left ends past
// one short bound from the start, the action has until the process is idle to end on its own
// (it may be busy with local work beside a background wait) before the clock goes past it. The
// number of steps is bounded; `let_go` (a server answering again, say) runs before the clock moves
// past every wait and the action is joined. How far the clock moved before the action ended.
inline facilities::runtime::Clock::duration step_through_waits(
    const std::function<void()>& action, const std::function<void()>& let_go = {}) {
  namespace vt = vorn::transport;
  auto& clock = test_call_clock();
  vt::transport_seams().call_clock = &clock;
  const auto start = clock.now();
  std::atomic<bool> done{false};
  std::thread runner([&] {
    action();
    done = true;
  });
  bool past_bound = false;
  for (int step = 0; !done && step < 20000; ++step) {
    const auto wake = clock.next_wake();
    if (!wake) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    if (!past_bound && *wake > start + vt::kLocalServerWait) {
      vorn::testing::wait_until_idle([&] { return done || clock.next_wake() != wake; });
      if (done || clock.next_wake() != wake) continue;
      past_bound = true;
    }
    vorn::testing::wait_for_quiet(clock);
    if (done || clock.next_wake() != wake) continue;
    const auto completed = clock.sleep_count();
    clock.advance(*wake - clock.now());
    for (int i = 0; i < 1000 && !done && clock.sleep_count() == completed; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(done) << "the action did not end";
  const auto waited = clock.now() - start;
  if (let_go) let_go();
  vt::transport_seams().call_clock = &facilities::runtime::system_clock();
  clock.advance(std::chrono::hours(1));
  runner.join();
  settle_call_clock();
  return waited;
}

}  // namespace qm2::vorn_service::test
