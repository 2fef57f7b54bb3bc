#pragma once

// The transport's call clock in a test's hands, and the port of a loopback server, for the tests
// that make a server slow or silent.

#include <chrono>
#include <string>
#include <thread>

#include "facilities/runtime/clock.hpp"
#include "vorn-transport/seams.hpp"

namespace qm2::vorn_service::test {

inline int port_of(const std::string& address) {
  return std::stoi(address.substr(address.rfind(':') + 1));
}

// The call clock of these tests. Calls started in the background under it (a connect the
// command did not wait for) may still sleep on it after their test: it is never destroyed.
inline facilities::runtime::ManualClock& test_call_clock() {
  static auto* clock = new facilities::runtime::ManualClock(
      facilities::runtime::ManualClock::SleepMode::UntilAdvanced);
  return *clock;
}

// The transport back on the system clock; the waits left on the test's clock (background calls)
// end past it.
inline void settle_call_clock() {
  vorn::transport::transport_seams().call_clock = &facilities::runtime::system_clock();
  auto& clock = test_call_clock();
  const auto settle = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
  while (std::chrono::steady_clock::now() < settle) {
    if (clock.sleepers() != 0) clock.advance(std::chrono::hours(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace qm2::vorn_service::test
