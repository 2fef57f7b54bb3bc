/*
 * Stores events and wakes waiters under one mutex, so a test can wait for another thread's
 * emissions and then read a copy of them.
 */
#include "testing/recording_app_handle.hpp"

namespace testing_support {

std::expected<void, std::string> RecordingAppHandle::emit(std::string_view name,
                                                          std::string payload) {
  std::lock_guard lock(mu_);
  // A refused emission is not stored and wakes no waiter.
  if (fail_emissions) return std::unexpected(std::string("window gone"));
  events_.push_back({std::string(name), std::move(payload)});
  cv_.notify_all();
  return {};
}

std::vector<EmittedEvent> RecordingAppHandle::events() const {
  std::lock_guard lock(mu_);
  return events_;
}

void RecordingAppHandle::wait_for_events(std::size_t n) const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return events_.size() >= n; });
}

}  // namespace testing_support
