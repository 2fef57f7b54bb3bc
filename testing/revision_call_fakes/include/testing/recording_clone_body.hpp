#pragma once

#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vorn-revision/clone/clone_options.hpp"

namespace testing_support {

// Installed as the clone body while it lives: keeps every options record it is handed and
// succeeds unless a test asked for a failure.
class RecordingCloneBody {
 public:
  using Result = std::expected<void, vorn::error_set::RepositoryCloneError>;

  RecordingCloneBody() {
    vorn::revision::set_clone_body([this](const vorn::revision::CloneOptions& o) -> Result {
      std::lock_guard lock(mu_);
      calls_.push_back(o);
      if (failure_) {
        return std::unexpected(
            vorn::error_set::traced_error_from_message<vorn::error_set::RepositoryCloneError>(
                *failure_));
      }
      return {};
    });
  }
  ~RecordingCloneBody() { vorn::revision::set_clone_body({}); }
  RecordingCloneBody(const RecordingCloneBody&) = delete;
  RecordingCloneBody& operator=(const RecordingCloneBody&) = delete;

  // Later calls fail with `message`.
  void fail_with(std::string message) {
    std::lock_guard lock(mu_);
    failure_ = std::move(message);
  }
  std::vector<vorn::revision::CloneOptions> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<vorn::revision::CloneOptions> calls_;
  std::optional<std::string> failure_;
};

}  // namespace testing_support
