#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "facilities/runtime/clock.hpp"
#include "vorn-revision/file/reset.hpp"

namespace reset_fakes {

// Registers a per-path reset and a consumer that record what they were given. The per-path
// reset queues one Keep item per path, counts it as a reset file, advances `clock` by `step`
// (so a test sees how long the loop ran) and fails for the path named in `fail_at`. The
// consumer takes every item, counts nothing more, and fails when `consumer_error` is set.
class RecordingReset {
 public:
  struct Call {
    std::string path;
    bool purge = false;
    bool second = false;
  };

  explicit RecordingReset(facilities::runtime::ManualClock* clock = nullptr,
                          facilities::runtime::Clock::duration step = {})
      : clock_(clock), step_(step) {
    vorn::revision::ResetServices s;
    s.reset_path = [this](const vorn::revision::SharedRepository&,
                          const vorn::revision::SharedState&,
                          const vorn::revision::SharedState& staged,
                          const std::shared_ptr<vorn::revision::ResetCounters>& tracker,
                          facilities::runtime::Sender<vorn::revision::FileResetJob> work,
                          bool purge, bool second, const vorn::revision::SharedPath& path)
        -> std::expected<void, vorn::error_set::StateError> {
      {
        std::lock_guard lock(mu_);
        calls_.push_back({std::string(path.display()), purge, second});
      }
      if (clock_) clock_->advance(step_);
      if (touch_staged) vorn::revision::state_mark_modified(*staged);
      if (path.display() == fail_at) {
        return std::unexpected(vorn::error_set::StateError::from_message("refused by the test"));
      }
      vorn::revision::FileResetJob item;
      item.path = path;
      if (!work.send(std::move(item))) {
        return std::unexpected(vorn::error_set::StateError::from_message("channel closed"));
      }
      tracker->restored_count += 1;
      return {};
    };
    s.reset_file_consumer = [this](facilities::runtime::Receiver<vorn::revision::FileResetJob> rx,
                                   std::shared_ptr<vorn::revision::ResetCounters>,
                                   std::shared_ptr<vorn::revision::FileMtimeQueue>)
        -> std::expected<void, vorn::error_set::StateError> {
      while (auto item = rx.recv()) {
        std::lock_guard lock(mu_);
        consumed_.push_back(std::string(item->path.display()));
      }
      if (!consumer_error.empty()) {
        return std::unexpected(vorn::error_set::StateError::from_string(consumer_error));
      }
      return {};
    };
    vorn::revision::set_reset_services(std::move(s));
  }
  ~RecordingReset() { vorn::revision::set_reset_services({}); }

  std::vector<Call> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::vector<std::string> consumed() const {
    std::lock_guard lock(mu_);
    return consumed_;
  }

  std::string fail_at = "\x01";  // a path no test resets
  std::string consumer_error;
  bool touch_staged = false;  // report the staged state as changed

 private:
  facilities::runtime::ManualClock* clock_;
  facilities::runtime::Clock::duration step_;
  mutable std::mutex mu_;
  std::vector<Call> calls_;
  std::vector<std::string> consumed_;
};

}  // namespace reset_fakes
