#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <vector>

#include "facilities/runtime/channel.hpp"
#include "facilities/runtime/join_handle.hpp"
#include "vorn-error-set/error_sets.hpp"
#include "vorn-revision/diff/revision_diff_task.hpp"
#include "vorn-revision/repository.hpp"
#include "vorn-revision/state/revision_state.hpp"
#include "vorn-revision/util/path/shared_path.hpp"

namespace vorn::revision {

// What a revision diff reports of its tasks, fed in the order they end: the error of the last
// task that returned one, else "revision diff task failed" over the last task that ended
// without returning, else success.
class RevisionDiffOutcome {
 public:
  using TaskResult =
      std::expected<std::expected<void, RevisionDiffError>, facilities::runtime::JoinError>;
  void task_ended(TaskResult result);
  std::expected<void, RevisionDiffError> result() &&;

 private:
  std::optional<RevisionDiffError> task_error_;
  std::optional<RevisionDiffError> task_failed_;
};

// The body of one path's task: sends the path's changes to the sender it is given.
using RevisionDiffPathTask = std::function<std::expected<void, RevisionDiffError>(
    const SharedPath& path, facilities::runtime::Sender<NodeChange> output)>;

// Streams the changes between `from` and `to` below each of `paths` (absent: the whole
// repository) to `output`, one task per path, all started at once on the blocking pool inside
// the caller's call context, each with its own clone of `output` (the channel closes for the
// reader when the last task is done). Every task is awaited, in the order they end. The
// result is the error of the task that ended last with one, else, when a task ended without
// returning (it threw or was cancelled), "revision diff task failed" over that failure, else
// success. An empty list runs nothing and succeeds.
std::expected<void, RevisionDiffError> revision_diff(
    const std::optional<std::vector<SharedPath>>& paths, const SharedRepository& repository,
    const SharedState& from, const SharedState& to, facilities::runtime::Sender<NodeChange> output);

// revision_diff with the per-path body given (the real one is revision_diff_task).
std::expected<void, RevisionDiffError> revision_diff_with(
    const std::optional<std::vector<SharedPath>>& paths, const RevisionDiffPathTask& task,
    facilities::runtime::Sender<NodeChange> output);

// The changes revision_diff sends, as one list: each path's task (revision_diff_task_list)
// gathers its own, and the lists follow each other in the order of `paths`. Errors as
// revision_diff's.
std::expected<std::vector<NodeChange>, RevisionDiffError> revision_diff_list(
    const std::optional<std::vector<SharedPath>>& paths, const SharedRepository& repository,
    const SharedState& from, const SharedState& to);

}  // namespace vorn::revision
