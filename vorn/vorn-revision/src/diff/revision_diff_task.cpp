/*
 * Diffs one path between two states by running a walker in a task of its own, under the caller's
 * call context. The streaming form relays changes from a private bounded channel to the caller's
 * sender, while the list form lets the walker fill a vector directly. In both, the walker's error
 * is reported once its task has been joined. The `_with` functions take the walker as an argument,
 * and the other two supply one that compares states.
 */
#include "vorn-revision/diff/revision_diff_task.hpp"

#include <optional>
#include <utility>

#include "vorn-base/call_context.hpp"
#include "vorn-revision/immutable/record_io.hpp"
#include "vorn-revision/state/diff/state_diff.hpp"
#include "vorn-revision/util/task_failure.hpp"

namespace vorn::revision {

namespace es = error_set;
namespace rt = facilities::runtime;

namespace {

// The walker task's end as the diff reports it.
std::expected<void, RevisionDiffError> walker_outcome(
    std::expected<std::expected<void, StateError>, rt::JoinError> joined) {
  // The join result comes first: the walker's own result exists only if its task ran to the end.
  if (!joined) {
    return std::unexpected(
        task_failure<RevisionDiffError>(joined.error(), "revision diff walker task failed"));
  }
  if (!*joined) {
    return std::unexpected(error_with_context<RevisionDiffError>(std::move(joined->error()),
                                                                 "calculating revision diff"));
  }
  return {};
}

// An empty path is passed on as no path at all. The handles are captured by value because a
// detached walker may outlive the call that started it.
RevisionDiffWalker state_walker(const SharedPath& path, const SharedRepository& repository,
                                const SharedState& from, const SharedState& to) {
  return [path, repository, from, to](ChangeSink& sink) {
    return walk_state_changes(path.empty() ? std::nullopt : std::optional<SharedPath>(path),
                              repository, from, repository, to, sink, diff_filter::View);
  };
}

}  // namespace

std::expected<void, RevisionDiffError> revision_diff_task_with(RevisionDiffWalker walker,
                                                               rt::Sender<NodeChange> output) {
  auto [private_tx, private_rx] = rt::bounded_channel<NodeChange>(kRevisionDiffQueue);
  // A dropped handle detaches: a walker left running ends at its next send into the closed
  // private channel.
  auto handle = base::spawn_in_call_context(
      [walker = std::move(walker),
       tx = std::move(private_tx)]() mutable -> std::expected<void, StateError> {
        std::expected<void, StateError> walked;
        {
          // The sink takes over the private sender and dies with this scope, which closes the
          // channel and lets the reading loop below finish. `walked` is declared outside so that
          // the result outlives it.
          ChangeSink sink(std::move(tx));
          walked = walker(sink);
        }
        return walked;
      });
  // These locals are declared after `handle` and so are destroyed before it. On an early return
  // the private receiver is therefore gone by the time the handle is dropped.
  rt::Sender<NodeChange> out = std::move(output);
  rt::Receiver<NodeChange> in = std::move(private_rx);
  // Reads until the channel is closed and empty. Joining earlier could wait forever on a walker
  // that is itself waiting for room in the queue.
  while (auto change = in.recv()) {
    if (auto sent = out.send(std::move(*change)); !sent)
      return std::unexpected(RevisionDiffError::from_message("revision diff receiver dropped"));
  }
  return walker_outcome(handle.join());
}

std::expected<std::vector<NodeChange>, RevisionDiffError> revision_diff_task_list_with(
    RevisionDiffWalker walker) {
  std::vector<NodeChange> changes;
  auto handle = base::spawn_in_call_context(
      [walker = std::move(walker), &changes]() mutable -> std::expected<void, StateError> {
        ChangeSink sink(changes);
        return walker(sink);
      });
  // The walker writes into `changes`, so it is always waited for.
  if (auto ended = walker_outcome(handle.join()); !ended)
    return std::unexpected(std::move(ended.error()));
  return changes;
}

std::expected<void, RevisionDiffError> revision_diff_task(const SharedPath& path,
                                                          const SharedRepository& repository,
                                                          const SharedState& from,
                                                          const SharedState& to,
                                                          rt::Sender<NodeChange> output) {
  return revision_diff_task_with(state_walker(path, repository, from, to), std::move(output));
}

std::expected<std::vector<NodeChange>, RevisionDiffError> revision_diff_task_list(
    const SharedPath& path, const SharedRepository& repository, const SharedState& from,
    const SharedState& to) {
  return revision_diff_task_list_with(state_walker(path, repository, from, to));
}

}  // namespace vorn::revision
