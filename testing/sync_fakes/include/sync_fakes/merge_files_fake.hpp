#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "vorn-revision/execution_context.hpp"
#include "vorn-revision/revision/sync/sync.hpp"

namespace vorn::revision::test {

// Installs itself as the conflict tasks' body while it lives. Records every task it ran (the
// local path, the call context it ran in, whether it saw a staged state) and fails the pairs
// whose local path is listed in `failing` with "merge failed for <path>".
class RecordingMergeFiles {
 public:
  struct Call {
    std::string path;
    std::shared_ptr<const ExecutionContext> context;
    bool staged = false;
    std::uint8_t conflict_kind = 0;
    bool skip_working_tree_writes = false;
  };

  explicit RecordingMergeFiles(std::set<std::string> failing = {})
      : state_(std::make_shared<State>()) {
    state_->failing = std::move(failing);
    set_merge_files_body([state = state_](const MergeFilesTask& task) -> RealizeResult {
      const std::string path(task.pair.ours.path.display());
      {
        std::lock_guard lock(state->mu);
        state->calls.push_back(Call{path, current_execution_context(), task.staged != nullptr,
                                    task.conflict_kind, task.skip_working_tree_writes});
      }
      if (state->failing.count(path)) {
        return std::unexpected(error_set::RealizeError::from_string("merge failed for " + path));
      }
      return {};
    });
  }
  ~RecordingMergeFiles() { set_merge_files_body(nullptr); }
  RecordingMergeFiles(const RecordingMergeFiles&) = delete;
  RecordingMergeFiles& operator=(const RecordingMergeFiles&) = delete;

  std::vector<Call> calls() const {
    std::lock_guard lock(state_->mu);
    return state_->calls;
  }

 private:
  struct State {
    std::mutex mu;
    std::set<std::string> failing;
    std::vector<Call> calls;
  };
  std::shared_ptr<State> state_;
};

}  // namespace vorn::revision::test
