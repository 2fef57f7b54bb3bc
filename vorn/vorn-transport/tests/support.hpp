#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "facilities/runtime/clock.hpp"
#include "vorn-base/log.hpp"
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

struct LogRecord {
  std::uint32_t level;
  std::string target;
  std::string message;
};

// Collects the library's log records while alive.
class LogCapture {
 public:
  LogCapture() {
    vorn::base::set_max_log_level(vorn::base::kLogInfo);
    vorn::base::set_log_callback(&LogCapture::receive, this);
  }
  ~LogCapture() { vorn::base::set_log_callback(nullptr, nullptr); }
  std::vector<LogRecord> records() const {
    std::lock_guard guard(lock_);
    return records_;
  }
  std::size_t count(std::string_view message) const {
    std::lock_guard guard(lock_);
    std::size_t n = 0;
    for (const auto& r : records_) n += r.message == message;
    return n;
  }
  std::size_t count_prefix(std::string_view prefix) const {
    std::lock_guard guard(lock_);
    std::size_t n = 0;
    for (const auto& r : records_) n += r.message.starts_with(prefix);
    return n;
  }

 private:
  static void receive(std::uint32_t level, std::string_view target, std::string_view message,
                      void* user) {
    auto* self = static_cast<LogCapture*>(user);
    std::lock_guard guard(self->lock_);
    self->records_.push_back({level, std::string(target), std::string(message)});
  }
  mutable std::mutex lock_;
  std::vector<LogRecord> records_;
};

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

}  // namespace vorn::transport::test
