#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "qm2-operations/app_handle.hpp"

namespace testing_support {

struct EmittedEvent {
  std::string name;
  std::string payload;
};

// Keeps every emitted event in order; can be told to fail emissions. Thread-safe.
class RecordingAppHandle final : public qm2::operations::AppHandle {
 public:
  std::expected<void, std::string> emit(std::string_view name, std::string payload) override;
  std::optional<std::filesystem::path> resource_dir() const override { return resource_dir_; }

  std::vector<EmittedEvent> events() const;
  // Blocks until at least `n` events were emitted.
  void wait_for_events(std::size_t n) const;

  std::optional<std::filesystem::path> resource_dir_;
  bool fail_emissions = false;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<EmittedEvent> events_;
};

}  // namespace testing_support
