#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "facilities/runtime/clock.hpp"
#include "facilities/runtime/thread_pool.hpp"
#include "vorn-error-set/address.hpp"
#include "vorn-error-set/error_sets.hpp"
#include "vorn-revision/progress_reporting.hpp"
#include "vorn-revision/repository.hpp"
#include "vorn-storage/remote_storage.hpp"

// The fragment stage of one revision's push: ask the storage service which fragments it
// lacks, then send them (copies first), with progress events around the upload. Log target
// "vorn_revision::branch::push".
namespace vorn::revision {

using error_set::Address;

template <class T>
using PushResult = std::expected<T, error_set::BranchPushError>;

// What the server must receive (`to_upload`) and what it can duplicate from an association it
// holds (`copyable`); each ascending and without repeats.
struct FragmentQueryResult {
  std::vector<Address> to_upload;
  std::vector<Address> copyable;
};

// The seams of the stage (tests swap them): the clock of the query back-off, its jitter draw
// (a uniform 32-bit value), a hook run at the start of every query and upload task (a throw
// there stands for a task that failed to complete; an upload task runs it holding its share
// of the payload budget), and the upload's payload budget in bytes.
struct FragmentStageSeams {
  facilities::runtime::SleepClock* clock = nullptr;  // null: the system clock
  std::function<std::uint32_t()> jitter;             // empty: a random draw
  std::function<void()> task_hook;
  std::size_t payload_budget = 0;  // 0: 64 MiB
};
void set_fragment_stage_seams(FragmentStageSeams seams);
FragmentStageSeams fragment_stage_seams();

// The pool the upload tasks run on: elastic, up to 64 threads of its own, so the puts in
// flight are bounded by it, the task bound and the payload budget, not by the network
// runtime's workers.
const facilities::runtime::PoolHandle& fragment_upload_pool();

// Addresses in one storage query: the server's `max_query_batch` when set and not 0, else
// 1000; at most 1365 on QUIC (its client refuses more) and 65,536 on gRPC (the 4 MiB message
// limit).
std::size_t query_batch_size(std::optional<std::uint64_t> server_max_query_batch,
                             const storage::StorageEndpoint& endpoint);

// Queries in batches, at most 1000 queries in flight. A batch the service answers SlowDown
// goes back on the pending list; the rounds that put batches back are retried after waits of
// 100 ms doubling to 10 s (10 retries, then "Failed to query server for existing fragments").
// An answer whose length is not its batch's fails the stage ("query: Server returned query
// payload of wrong size, expected {} got {}"): unanswered fragments must not be skipped. Other
// transport errors fail it under "querying server for existing fragments"; a task that did not
// complete fails it with "query task panicked". The first error wins; every running task is
// awaited before the stage returns.
PushResult<FragmentQueryResult> query_existing_fragments(
    std::optional<std::uint64_t> server_max_query_batch, std::vector<Address> addresses,
    const std::shared_ptr<const storage::StorageSession>& sessions);

// Sends `copyable` (copy flag set) then `to_upload`, one task per fragment (push_fragment), at
// most 10,000 tasks in the set, the payloads they hold loaded at once within 64 MiB (a task
// waits for its fragment's stored size in the budget before it loads; a larger one takes the
// whole budget); a zero hash is skipped but counted in `total`. The first error
// in completion order wins, no fragment is handed out after it, running tasks are awaited; a
// task that did not complete is "fragment task panicked".
PushResult<void> upload_fragments(std::vector<Address> to_upload, std::vector<Address> copyable,
                                  const SharedRepository& repository,
                                  const std::shared_ptr<const storage::StorageSession>& sessions,
                                  const std::shared_ptr<PushProgressCounters>& counters);

// The whole stage for one revision: query, "branchPushFragmentBegin", the progress reporter,
// the upload (skipped in a dry run), the final "branchPushFragmentProgress" and
// "branchPushFragmentEnd".
PushResult<void> push_revision_fragments(
    std::optional<std::uint64_t> server_max_query_batch, std::vector<Address> addresses,
    const SharedRepository& repository,
    const std::shared_ptr<const storage::StorageSession>& sessions, bool dry_run);

}  // namespace vorn::revision
