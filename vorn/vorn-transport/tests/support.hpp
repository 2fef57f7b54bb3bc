#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "facilities/runtime/clock.hpp"
#include "testing/vorn_log_capture.hpp"
#include "vorn-grpc-server/scripted_server.hpp"
#include "vorn-storage/fragment.hpp"
#include "vorn-transport/seams.hpp"

namespace vorn::transport::test {

// Storage values that differ by seed: a repository (seed, seed+1, ...), a hash of one repeated
// byte, and the address made of both.
inline vorn::storage::Partition repo(std::uint8_t seed) {
  vorn::storage::Partition p{};
  for (int i = 0; i < 16; ++i) p.bytes[i] = static_cast<std::uint8_t>(seed + i);
  return p;
}
inline vorn::storage::Hash filled(std::uint8_t b) {
  vorn::storage::Hash h{};
  h.bytes.fill(b);
  return h;
}
inline vorn::storage::Address address(std::uint8_t seed) {
  return vorn::storage::Address{filled(seed), repo(seed)};
}

// gRPC's shared callback queue goes when its last channel and server go, and a call's last
// steps may still run on its threads after the call reported done: a server kept for the
// whole run keeps the queue from going between tests that stream.
inline void keep_callback_queue_alive() {
  static vorn::testing::ScriptedServer* keeper = new vorn::testing::ScriptedServer();
  (void)keeper;
}

using testing_support::LogCapture;
using testing_support::LogRecord;

// Back-offs on a manual clock with zero jitter; a short connect time-out.
class SeamsFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& seams = transport_seams();
    seams.clock = &clock_;
    seams.jitter = [] { return 0u; };
    seams.connect_timeout = std::chrono::milliseconds(2000);
  }
  void TearDown() override {
    auto& seams = transport_seams();
    seams.clock = &facilities::runtime::system_clock();
    seams.jitter = nullptr;
    seams.connect_timeout = std::chrono::milliseconds(5000);
    seams.stream_reply_limit = TransportSeams{}.stream_reply_limit;
  }
  facilities::runtime::ManualClock clock_;
};

inline std::string bytes_of(std::initializer_list<int> list) {
  std::string out;
  for (int b : list) out += static_cast<char>(b);
  return out;
}

inline std::string range_bytes(int from, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += static_cast<char>(from + i);
  return out;
}

// Runs `call` on a thread and moves `clock` on by `step` each time the call sleeps on it,
// until the call returns. Returns the steps taken; a call still running after `max_steps`
// steps or a minute fails the test and is released with `unblock`. `before_step`, when given,
// runs before each move with the number of moves made so far (to wait for a peer to catch up).
inline int drive(facilities::runtime::ManualClock& clock, facilities::runtime::Clock::duration step,
                 const std::function<void()>& call, const std::function<void()>& unblock,
                 int max_steps = 12, const std::function<void(int)>& before_step = {}) {
  std::atomic<bool> done{false};
  std::thread runner([&] {
    call();
    done = true;
  });
  const auto watchdog = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  int steps = 0;
  while (!done) {
    if (std::chrono::steady_clock::now() > watchdog || steps >= max_steps) {
      ADD_FAILURE() << "the call did not end within " << steps << " steps of its clock";
      unblock();
      break;
    }
    if (clock.sleepers() == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    if (before_step) before_step(steps);
    const auto completed = clock.sleep_count();
    clock.advance(step);
    ++steps;
    while (!done && clock.sleep_count() == completed && std::chrono::steady_clock::now() < watchdog)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  runner.join();
  return steps;
}

}  // namespace vorn::transport::test
