#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <vector>

#include "facilities/runtime/channel.hpp"
#include "vorn-error-set/error_sets.hpp"
#include "vorn-revision/repository.hpp"
#include "vorn-revision/state/revision_state.hpp"
#include "vorn-revision/state/sink/change_sink.hpp"
#include "vorn-revision/util/path/shared_path.hpp"

namespace vorn::revision {

using error_set::RevisionDiffError;

// Capacity of the channel between a revision diff's walker and its forwarder: with the output
// channel's it bounds the records a slow consumer leaves waiting.
inline constexpr std::size_t kRevisionDiffQueue = 256;

// Streams the changes between two states of one repository below `path` (empty: the whole
// tree) to `output`, while they are found: a walker task runs the state change walk (view
// filter applied) into a private channel of kRevisionDiffQueue records, and this call, on the
// calling thread, forwards each record to `output`, waiting while it is full. Run it on the
// caller's thread or the blocking pool, never behind diff tasks on the workers.
//
// Errors (trace message, then the source): "revision diff receiver dropped" when `output`'s
// receiver is gone (the walker then ends at its next send; it is not waited for); "calculating
// revision diff" with the walk's error, after every record sent before it was forwarded;
// "revision diff walker task failed" with the join failure when the walker threw or was
// cancelled. Records already forwarded stay with the consumer. The output sender is released
// when the call returns.
std::expected<void, RevisionDiffError> revision_diff_task(
    const SharedPath& path, const SharedRepository& repository, const SharedState& from,
    const SharedState& to, facilities::runtime::Sender<NodeChange> output);

// The walker's body: the walk that feeds the private channel's sink.
using RevisionDiffWalker = std::function<std::expected<void, StateError>(ChangeSink& sink)>;
// revision_diff_task with the walk given (the real one is walk_state_changes).
std::expected<void, RevisionDiffError> revision_diff_task_with(
    RevisionDiffWalker walker, facilities::runtime::Sender<NodeChange> output);

// The changes revision_diff_task streams, gathered into a list instead, in the walk's order,
// for a caller that takes them all before it uses any: no channel and no forwarding, and the
// walk runs without waiting for a reader. The walker is always awaited. Errors: "calculating
// revision diff" and "revision diff walker task failed", as revision_diff_task's.
std::expected<std::vector<NodeChange>, RevisionDiffError> revision_diff_task_list(
    const SharedPath& path, const SharedRepository& repository, const SharedState& from,
    const SharedState& to);
// revision_diff_task_list with the walk given.
std::expected<std::vector<NodeChange>, RevisionDiffError> revision_diff_task_list_with(
    RevisionDiffWalker walker);

}  // namespace vorn::revision
