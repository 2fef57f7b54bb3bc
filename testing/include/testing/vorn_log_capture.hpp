/*
 * Keeps log messages in memory so a test can ask what was logged. The constructor registers a
 * static function with the object's address as its user pointer; each call appends one record
 * under the lock the queries also take, so a test may read while other threads log.
 */
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "vorn-base/log.hpp"

// For tests of code that logs through the Vorn library's log hook; the test links vorn-base.
namespace testing_support {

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
    // Counts whole-message matches: with "ab" and "abc" stored, count("ab") gives 1 and
    // count_prefix("ab") gives 2.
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

}  // namespace testing_support
