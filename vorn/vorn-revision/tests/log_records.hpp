/*
 * Captures log output for tests by registering itself as the library's log callback for its
 * lifetime and keeping a copy of each message. Records may arrive from several threads, so a mutex
 * guards the list, and readers get copies.
 */
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "vorn-base/log.hpp"

namespace vorn::revision::test {

// Collects the library's log records while it lives (one at a time per process).
class LogRecords {
 public:
  struct Record {
    std::uint32_t level;
    std::string target;
    std::string message;
  };
  LogRecords() {
    // Lowers the filter to trace, so that the finest records reach the callback too.
    base::set_max_log_level(base::kLogTrace);
    base::set_log_callback(&LogRecords::receive, this);
  }
  ~LogRecords() {
    // Unregisters first, since the callback holds a raw pointer to this object.
    base::set_log_callback(nullptr, nullptr);
    base::set_max_log_level(base::kLogInfo);
  }
  std::vector<Record> all() const {
    std::lock_guard lock(mu_);
    return records_;
  }
  void clear() {
    std::lock_guard lock(mu_);
    records_.clear();
  }
  // Records whose message contains `part`.
  std::vector<Record> with(std::string_view part) const {
    std::vector<Record> out;
    // Searches a copy, so the lock is not held while matching.
    for (auto& r : all()) {
      if (r.message.find(part) != std::string::npos) out.push_back(r);
    }
    return out;
  }

 private:
  static void receive(std::uint32_t level, std::string_view target, std::string_view message,
                      void* user) {
    auto* self = static_cast<LogRecords*>(user);
    std::lock_guard lock(self->mu_);
    self->records_.push_back({level, std::string(target), std::string(message)});
  }
  mutable std::mutex mu_;
  std::vector<Record> records_;
};

}  // namespace vorn::revision::test
