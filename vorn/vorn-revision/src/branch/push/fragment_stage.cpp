/*
 * Works out which fragments of a push the server lacks and sends them. Control starts in
 * push_revision_fragments: query_existing_fragments asks in batches and sorts the addresses into a
 * copy list and an upload list, then upload_fragments hands both to push_fragment tasks. Task
 * results are folded on the calling thread, which keeps the first error and joins the tasks still
 * running before it returns. The progress counters are shared by the upload tasks, the reporter
 * and the closing events. Both stages copy the seams once at their start, so a later change does
 * not reach a running stage.
 */
#include "vorn-revision/branch/push/fragment_stage.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <random>

#include "facilities/runtime/semaphore.hpp"
#include "facilities/runtime/task_set.hpp"
#include "push_text.hpp"
#include "vorn-base/log.hpp"
#include "vorn-base/retry_backoff.hpp"
#include "vorn-base/runtime.hpp"
#include "vorn-error-set/with_context.hpp"
#include "vorn-revision/branch/push/push_fragment.hpp"
#include "vorn-revision/execution_context.hpp"
#include "vorn-revision/merge/fragment_batch_query.hpp"
#include "vorn-revision/util/task_failure.hpp"
#include "vorn-transport/grpc_storage_service.hpp"

namespace vorn::revision {

namespace es = vorn::error_set;
namespace rt = facilities::runtime;

namespace {

constexpr std::size_t kDefaultBatch = 1000;
constexpr std::size_t kQuicBatchLimit = 1365;
constexpr std::size_t kGrpcBatchLimit = 65536;
constexpr std::size_t kMaxQueryTasks = 1000;
constexpr std::size_t kMaxUploadTasks = 10000;
// Counted in stored payload bytes (64 MiB), not in fragments: many small uploads can run side by
// side while a few large ones fill it.
constexpr std::size_t kPayloadBudget = 64 * 1024 * 1024;

// Guards the slot below. The slot is handed out by reference, so hold this lock for as long as
// that reference is used.
std::mutex seams_mu;
FragmentStageSeams& seams_slot() {
  static FragmentStageSeams seams;
  return seams;
}

std::uint32_t random_draw() {
  // One engine per thread, seeded on first use, so concurrent callers need no lock.
  thread_local std::mt19937 engine{std::random_device{}()};
  return static_cast<std::uint32_t>(engine());
}

// The pool the stage's query tasks run on: the library's network runtime.
const rt::PoolHandle& task_pool() {
  static const base::RuntimeHandle net = base::net_runtime_handle();
  return net.workers();
}

// Most upload tasks running at once: each waits on its put's reply for the whole round trip.
constexpr std::size_t kUploadThreads = 64;

// The share of the upload's payload budget a task holds while it loads and sends `address`:
// the fragment's stored size (at least 1, at most the whole budget). An entry that cannot be
// read takes 1: the load that follows reports it.
rt::SemaphorePermit payload_share(const Repository& repository, const Address& address,
                                  const rt::Semaphore& budget, std::size_t limit) {
  std::size_t n = 1;
  // The upper clamp keeps a large fragment from asking for more than the semaphore holds: with a
  // 64 MiB limit, a 100 MiB payload takes all 64 MiB and shares the budget with no other upload.
  // The lower clamp makes an empty payload take 1.
  if (auto entry = repository.immutable_store->metadata(repository.partition(), address))
    n = std::clamp<std::size_t>(entry->data.size_payload, 1, limit);
  auto permit = budget.acquire(n);
  return permit ? std::move(*permit) : rt::SemaphorePermit{};
}

}  // namespace

const rt::PoolHandle& fragment_upload_pool() {
  // A put holds its thread until the service answers, so on the network runtime's few workers
  // only that many fragments would be in flight. The uploads get threads of their own: off the
  // shared blocking pool too, since a load or put that hands work to that pool and waits for it
  // must never find every thread taken by uploads. Never shut down: a push may still run while
  // the process ends.
  static const rt::ThreadPool* pool = new rt::ThreadPool(rt::ThreadPool::elastic(
      {"vorn-push-upload", "vorn-push-up", kUploadThreads, std::chrono::seconds(10)}));
  // Static because the function returns a reference to it.
  static const rt::PoolHandle handle = pool->handle();
  return handle;
}

void set_fragment_stage_seams(FragmentStageSeams seams) {
  std::lock_guard g(seams_mu);
  seams_slot() = std::move(seams);
}

FragmentStageSeams fragment_stage_seams() {
  std::lock_guard g(seams_mu);
  return seams_slot();
}

// An absent or zero server limit means the default. A limit of 5000 stays 5000 on gRPC but becomes
// 1365 on any other endpoint; 100000 on gRPC becomes 65536. The minimum is taken in 64 bits,
// before the narrowing cast.
std::size_t query_batch_size(std::optional<std::uint64_t> server_max_query_batch,
                             const storage::StorageEndpoint& endpoint) {
  std::uint64_t batch = kDefaultBatch;
  if (server_max_query_batch && *server_max_query_batch != 0) batch = *server_max_query_batch;
  const bool grpc = dynamic_cast<const transport::GrpcStorageService*>(&endpoint) != nullptr;
  return static_cast<std::size_t>(
      std::min<std::uint64_t>(batch, grpc ? kGrpcBatchLimit : kQuicBatchLimit));
}

// Runs in rounds: send every pending address in batches, join all the tasks, then wait and go
// again with what SlowDown answers put back. Addresses the server already holds appear in neither
// result list. An empty input returns before a session is picked.
PushResult<FragmentQueryResult> query_existing_fragments(
    std::optional<std::uint64_t> server_max_query_batch, std::vector<Address> addresses,
    const std::shared_ptr<const storage::StorageSession>& sessions) {
  FragmentQueryResult result;
  if (addresses.empty()) return result;
  const FragmentStageSeams seams = fragment_stage_seams();
  // One picked endpoint sets the batch size for the whole stage, though each batch picks its own
  // session.
  const std::size_t batch_size =
      query_batch_size(server_max_query_batch, *sessions->pick()->endpoint);
  const std::size_t received = addresses.size();
  std::vector<Address> pending = std::move(addresses);
  std::optional<es::BranchPushError> error;
  base::RetryBackoff backoff{100, 10000, 0, 10, 0.1f};
  rt::TaskSet<FragmentBatchAnswer> tasks(task_pool());

  // Runs on the calling thread alone, so `pending`, `result` and `error` need no lock. There are
  // three layers to open: no task left to join, a task that failed to finish, and the server's own
  // answer. After the first error, later results are dropped.
  auto merge = [&](std::optional<rt::TaskSet<FragmentBatchAnswer>::Result> done) {
    if (!done || error) return;
    if (!*done) {
      error = task_failure<es::BranchPushError>(done->error(), "query task panicked");
      return;
    }
    FragmentBatchAnswer& out = **done;
    if (!out.answer) {
      if (out.answer.error().kind() == es::Kind::SlowDown) {
        // The task hands its batch back beside the answer, which is what lets the whole batch be
        // queued again here.
        pending.insert(pending.end(), out.batch.begin(), out.batch.end());
        return;
      }
      error =
          es::with_context<es::BranchPushError>(std::expected<void, es::TransportError>(
                                                    std::unexpected(std::move(out.answer.error()))),
                                                "querying server for existing fragments")
              .error();
      return;
    }
    const auto& answer = *out.answer;
    // Answers are matched to addresses by position alone, so a length mismatch must be caught
    // before the loop below indexes both.
    if (answer.size() != out.batch.size()) {
      error = es::traced_error_from_string<es::BranchPushError>(
          "query: Server returned query payload of wrong size, expected " +
          std::to_string(out.batch.size()) + " got " + std::to_string(answer.size()));
      return;
    }
    for (std::size_t i = 0; i < out.batch.size(); ++i) {
      // 0 drops the address as needing no work, 1 means the server can copy it, and any other
      // value means upload.
      if (answer[i] == 0) continue;
      (answer[i] == 1 ? result.copyable : result.to_upload).push_back(out.batch[i]);
    }
  };

  for (;;) {
    while (!pending.empty() && !error) {
      const std::size_t take = std::min(batch_size, pending.size());
      // Batches come off the back, so the erase moves no other element: 2500 pending with a batch
      // size of 1000 go out as 1000, 1000 and 500.
      std::vector<Address> batch(pending.end() - static_cast<std::ptrdiff_t>(take), pending.end());
      pending.erase(pending.end() - static_cast<std::ptrdiff_t>(take), pending.end());
      // Once the spawn takes the set above kMaxQueryTasks, the loop after it joins results until
      // the set is back at the bound or an error is found.
      tasks.spawn(
          [batch = std::move(batch), session = sessions->pick(), hook = seams.task_hook]() mutable {
            if (hook) hook();
            return query_fragment_batch(std::move(batch), session);
          });
      while (!error && tasks.size() > kMaxQueryTasks) merge(tasks.join_next());
    }
    while (auto done = tasks.join_next()) merge(std::move(done));
    // Checked before `pending`, since an error stops the batching loop with addresses still
    // unsent.
    if (error) return std::unexpected(std::move(*error));
    if (pending.empty()) break;
    rt::SleepClock& clock = seams.clock ? *seams.clock : rt::system_clock();
    const std::uint32_t draw = seams.jitter ? seams.jitter() : random_draw();
    // The backoff lives outside the loop, so its state carries over from round to round. A false
    // return ends the stage with an error, whatever earlier rounds found.
    if (!base::backoff_wait(backoff, clock, draw, rt::CancellationToken())) {
      return std::unexpected(es::traced_error_from_message<es::BranchPushError>(
          "Failed to query server for existing fragments"));
    }
  }
  for (auto* list : {&result.to_upload, &result.copyable}) {
    // Answers arrive in completion order. Sorting makes the lists independent of it and puts equal
    // addresses side by side, which std::unique needs.
    std::sort(list->begin(), list->end(), storage::address_less);
    list->erase(std::unique(list->begin(), list->end()), list->end());
  }
  push_text::info([&] {
    return "Queried " + std::to_string(received) + " fragments, " +
           std::to_string(result.to_upload.size()) + " to upload, " +
           std::to_string(result.copyable.size()) + " the peer can duplicate an association for";
  });
  return result;
}

// Returns only after every spawned task has been joined. An error stops new spawns, but uploads
// already started run on and may still mark fragments as pushed.
PushResult<void> upload_fragments(std::vector<Address> to_upload, std::vector<Address> copyable,
                                  const SharedRepository& repository,
                                  const std::shared_ptr<const storage::StorageSession>& sessions,
                                  const std::shared_ptr<PushProgressCounters>& counters) {
  const std::uint64_t total = to_upload.size() + copyable.size();
  if (total == 0) return {};
  counters->total.store(total);
  const FragmentStageSeams seams = fragment_stage_seams();
  // A seam value of 0 means no override.
  const std::size_t budget_bytes = seams.payload_budget ? seams.payload_budget : kPayloadBudget;
  const rt::Semaphore budget(budget_bytes);
  rt::TaskSet<PushResult<void>> tasks(fragment_upload_pool());
  std::optional<es::BranchPushError> error;
  // The task's own failure is checked before the result inside it, which exists only if the task
  // finished.
  auto fold = [&](rt::TaskSet<PushResult<void>>::Result done) {
    if (error) return;
    if (!done) {
      error = task_failure<es::BranchPushError>(done.error(), "fragment task panicked");
      return;
    }
    if (!*done) error = std::move(done->error());
  };
  auto hand_out = [&](const std::vector<Address>& list, bool copy) {
    for (const Address& address : list) {
      if (error) return;
      if (storage::is_zero_hash(address.hash)) continue;
      // Room is made before the spawn, so the set never holds more than the bound.
      while (auto done = tasks.try_join_next()) fold(std::move(*done));
      while (!error && tasks.size() >= kMaxUploadTasks) {
        if (auto done = tasks.join_next()) fold(std::move(*done));
      }
      if (error) return;
      // Captured by value, so a task does not depend on the loop variable or on locals of this
      // function. The session is picked per fragment on the calling thread.
      tasks.spawn([repository, session = sessions->pick(), counters, address, copy,
                   hook = seams.task_hook, budget, budget_bytes]() -> PushResult<void> {
        // Held until the task returns, so the bytes count against the budget through both load and
        // send. Acquiring it here makes an upload thread wait for room, not the thread that
        // spawns.
        const rt::SemaphorePermit share = payload_share(*repository, address, budget, budget_bytes);
        if (hook) hook();
        return push_fragment(*repository, session, address, copy, *counters);
      });
    }
  };
  hand_out(copyable, true);
  hand_out(to_upload, false);
  while (auto done = tasks.join_next()) fold(std::move(*done));
  if (error) return std::unexpected(std::move(*error));
  push_text::info([&] { return "Pushed " + std::to_string(total) + " fragments"; });
  return {};
}

// With `dry_run` the query still runs and the events are still emitted, but nothing is uploaded,
// so the counters stay as created. A failed upload returns after the begin event, with no progress
// or end event.
PushResult<void> push_revision_fragments(
    std::optional<std::uint64_t> server_max_query_batch, std::vector<Address> addresses,
    const SharedRepository& repository,
    const std::shared_ptr<const storage::StorageSession>& sessions, bool dry_run) {
  auto counters = std::make_shared<PushProgressCounters>();
  auto queried = query_existing_fragments(server_max_query_batch, std::move(addresses), sessions);
  if (!queried) return std::unexpected(std::move(queried.error()));
  const std::uint64_t fragments = queried->to_upload.size() + queried->copyable.size();
  // bytesTotal is 0 here because payload sizes are added only as push_fragment loads each
  // fragment.
  emit_context_event("branchPushFragmentBegin",
                     "{\"fragments\":" + std::to_string(fragments) + ",\"bytesTotal\":0}");
  {
    // The block ends the reporter's life before the closing events below are emitted.
    ProgressReporter reporter = start_push_fragment_progress_reporter(counters);
    if (!dry_run) {
      auto sent = upload_fragments(std::move(queried->to_upload), std::move(queried->copyable),
                                   repository, sessions, counters);
      if (!sent) return std::unexpected(std::move(sent.error()));
    }
  }
  emit_context_event(
      "branchPushFragmentProgress",
      "{\"complete\":" + std::to_string(counters->completed.load()) +
          ",\"count\":" + std::to_string(counters->total.load()) +
          ",\"bytesTransferred\":" + std::to_string(counters->bytes_transferred.load()) +
          ",\"bytesTotal\":" + std::to_string(counters->bytes_total.load()) + "}");
  emit_context_event(
      "branchPushFragmentEnd",
      "{\"fragments\":" + std::to_string(counters->completed.load()) +
          ",\"bytesTransferred\":" + std::to_string(counters->bytes_transferred.load()) + "}");
  return {};
}

}  // namespace vorn::revision
