/*
 * Runs one diff task for each requested path on the blocking pool and folds their endings into a
 * single result. The streaming form gives the tasks senders into the caller's channel; the list
 * form gathers one list per path and joins them in path order. Both wait for all their tasks
 * before they return, even after one has failed.
 */
#include "vorn-revision/diff/revision_diff.hpp"

#include <iterator>

#include "facilities/runtime/spawn.hpp"
#include "facilities/runtime/task_set.hpp"
#include "vorn-revision/util/task_failure.hpp"

namespace vorn::revision {

namespace rt = facilities::runtime;

// Keeps an error returned by a task apart from a failure of the task itself. Within each kind the
// one joined last replaces the earlier one.
void RevisionDiffOutcome::task_ended(TaskResult result) {
  if (!result) {
    task_failed_ = task_failure<RevisionDiffError>(result.error(), "revision diff task failed");
  } else if (!*result) {
    task_error_ = std::move(result->error());
  }
}

// Moves the stored error out, so it is called once, after the last join. A returned error wins
// over a failed task.
std::expected<void, RevisionDiffError> RevisionDiffOutcome::result() && {
  if (task_error_) return std::unexpected(std::move(*task_error_));
  if (task_failed_) return std::unexpected(std::move(*task_failed_));
  return {};
}

std::expected<void, RevisionDiffError> revision_diff_with(
    const std::optional<std::vector<SharedPath>>& paths, const RevisionDiffPathTask& task,
    rt::Sender<NodeChange> output) {
  // No list means one empty path, which stands for the whole tree. A list that is present but
  // empty starts no task and succeeds.
  const std::vector<SharedPath> list = paths ? *paths : std::vector<SharedPath>{SharedPath()};
  // Each task forwards its changes while the caller reads them, so they wait on the channel:
  // the blocking pool, never the workers.
  rt::TaskSet<std::expected<void, RevisionDiffError>> tasks(rt::blocking_pool());
  for (const auto& path : list) {
    // Tasks run side by side, so changes of different paths may arrive mixed.
    tasks.spawn([task, path, out = output]() mutable { return task(path, std::move(out)); });
  }
  // Only the tasks' senders keep the reader's channel open now.
  { rt::Sender<NodeChange> dropped = std::move(output); }

  RevisionDiffOutcome outcome;
  while (auto joined = tasks.join_next()) outcome.task_ended(std::move(*joined));
  return std::move(outcome).result();
}

std::expected<std::vector<NodeChange>, RevisionDiffError> revision_diff_list(
    const std::optional<std::vector<SharedPath>>& paths, const SharedRepository& repository,
    const SharedState& from, const SharedState& to) {
  const std::vector<SharedPath> list = paths ? *paths : std::vector<SharedPath>{SharedPath()};
  // Sized before a task starts and not resized after, so task `i` can write slot `i` without a
  // lock.
  std::vector<std::vector<NodeChange>> found(list.size());
  rt::TaskSet<std::expected<void, RevisionDiffError>> tasks(rt::blocking_pool());
  for (std::size_t i = 0; i < list.size(); ++i) {
    tasks.spawn([&found, i, path = list[i], repository, from,
                 to]() -> std::expected<void, RevisionDiffError> {
      auto changes = revision_diff_task_list(path, repository, from, to);
      if (!changes) return std::unexpected(std::move(changes.error()));
      found[i] = std::move(*changes);
      return {};
    });
  }
  // Every task is awaited before `found` goes.
  RevisionDiffOutcome outcome;
  while (auto joined = tasks.join_next()) outcome.task_ended(std::move(*joined));
  if (auto ended = std::move(outcome).result(); !ended)
    return std::unexpected(std::move(ended.error()));
  std::vector<NodeChange> out;
  if (found.size() == 1) return std::move(found.front());
  // Joined by position, not by finishing time: parts of 2, 0 and 3 changes give 5, in the order of
  // the paths. Changes found under two overlapping paths are not merged.
  for (auto& part : found) std::move(part.begin(), part.end(), std::back_inserter(out));
  return out;
}

std::expected<void, RevisionDiffError> revision_diff(
    const std::optional<std::vector<SharedPath>>& paths, const SharedRepository& repository,
    const SharedState& from, const SharedState& to, rt::Sender<NodeChange> output) {
  return revision_diff_with(
      paths,
      [repository, from, to](const SharedPath& path, rt::Sender<NodeChange> out) {
        return revision_diff_task(path, repository, from, to, std::move(out));
      },
      std::move(output));
}

}  // namespace vorn::revision
