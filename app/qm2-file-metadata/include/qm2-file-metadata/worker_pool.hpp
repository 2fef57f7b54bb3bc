#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "facilities/runtime/cancellation_token.hpp"
#include "facilities/runtime/clock.hpp"
#include "qm2-core/file_metadata.hpp"

namespace qm2::file_metadata {

// One job waiting for a worker: when it was queued, and the flag its waiter watches. Shared
// by the waiting call and the pending-job list.
struct PendingWorkerJob {
  facilities::runtime::Clock::time_point queued_at;
  facilities::runtime::CancellationToken dropped;
};

// The jobs waiting for a worker, oldest first, behind one mutex; shared by the pool and its
// watchdog.
struct PendingWorkerJobs {
  std::mutex mutex;
  std::vector<std::shared_ptr<PendingWorkerJob>> jobs;
};

// Jobs handed to the pool that have not ended, waiting or running.
using InFlightJobs = std::atomic<std::uint64_t>;

// Completes one pending job as failed: its waiter returns a failure instead of an image.
void fail_worker_job(PendingWorkerJob& job);

// One watchdog pass: removes every job queued more than `limit` before `now` (exactly `limit`
// stays), lowers `in_flight` once for each and fails it; the others keep their order. Returns
// how many were dropped.
std::size_t drop_stale_worker_jobs(PendingWorkerJobs& pending, InFlightJobs& in_flight,
                                   facilities::runtime::Clock::time_point now,
                                   facilities::runtime::Clock::duration limit);

// The watchdog thread's body: every `interval`, one pass with `limit`, until `stop`.
void worker_pool_watchdog(std::shared_ptr<PendingWorkerJobs> pending,
                          std::shared_ptr<InFlightJobs> in_flight,
                          facilities::runtime::SleepClock& clock,
                          facilities::runtime::Clock::duration interval,
                          facilities::runtime::Clock::duration limit,
                          facilities::runtime::CancellationToken stop);

struct WorkerPoolOptions {
  std::filesystem::path executable;
  unsigned max_workers = 2;
  // The id of the pool's first request; each later one takes the next.
  std::uint64_t first_request_id = 1;
  std::uint32_t retire_after_jobs = 200;
  std::uint64_t rss_limit = 1'200'000'000;
  std::chrono::seconds ready_timeout{30};
  std::chrono::seconds idle_limit{90};
  std::chrono::seconds reap_interval{60};
  std::chrono::milliseconds busy_poll{15};
  // A job still waiting for a worker after this long is failed by the watchdog's next pass,
  // so no caller waits on a stuck pool past it by much.
  std::chrono::seconds pending_limit{90};
  std::chrono::seconds watchdog_interval{60};
  // A reply line longer than this ends the worker (ExtractorCrashed): a runaway worker must
  // not grow our memory.
  std::size_t max_reply_bytes = 1024 * 1024;
  // Time and waits; the machine's clock when null. Tests pass a manual clock.
  facilities::runtime::SleepClock* clock = nullptr;
  // Whether the pool runs its reaper and watchdog threads (tests call reap_idle themselves).
  bool start_reaper = true;
};

// At most `max_workers` warm `qm-thumb-worker` processes speaking JSON lines on their
// standard streams, reused for many jobs and retired when they misbehave, grow past the
// memory limit, have served their jobs or sit idle. A crash or hang costs one job and one
// process. Every discarded worker is killed and reaped; the pool's destruction ends the
// idle ones. Safe for concurrent use; calls block.
class ThumbWorkerPool {
 public:
  // None when the executable's metadata cannot be read.
  static std::shared_ptr<ThumbWorkerPool> create(WorkerPoolOptions options);
  explicit ThumbWorkerPool(WorkerPoolOptions options);
  ~ThumbWorkerPool();
  ThumbWorkerPool(const ThumbWorkerPool&) = delete;
  ThumbWorkerPool& operator=(const ThumbWorkerPool&) = delete;

  // Renders `src` into the PNG `out` at `size` (optionally lit by `hdri`), within 120 s.
  core::ExtractResult<void> render_with_worker(const std::filesystem::path& src,
                                               const std::filesystem::path& out, std::uint32_t size,
                                               const std::optional<std::filesystem::path>& hdri);
  // Runs one request object (the pool adds "id") on a pooled worker; success when the worker
  // answers ok and `out` exists.
  core::ExtractResult<void> run_worker_job(core::Json request, const std::filesystem::path& out,
                                           std::chrono::seconds timeout);

  // Ends idle workers unused for more than the idle limit (the reaper's sweep).
  void reap_idle();

  unsigned live_count() const { return live_.load(); }
  std::size_t idle_count() const;
  // Jobs waiting for a worker, and jobs handed in that have not ended.
  std::size_t pending_count() const;
  std::uint64_t in_flight_count() const { return in_flight_->load(); }

 private:
  struct Worker;
  core::ExtractResult<std::unique_ptr<Worker>> spawn_worker();
  core::ExtractResult<std::string> read_line(Worker& worker,
                                             facilities::runtime::Clock::time_point deadline);
  void discard(std::unique_ptr<Worker> worker);
  void release(std::unique_ptr<Worker> worker);
  core::ExtractResult<std::unique_ptr<Worker>> acquire(
      PendingWorkerJob& job, facilities::runtime::Clock::time_point deadline);
  bool leave_queue(const PendingWorkerJob& job);
  facilities::runtime::SleepClock& clock() const;

  WorkerPoolOptions options_;
  mutable std::mutex idle_mutex_;
  std::vector<std::unique_ptr<Worker>> idle_;
  std::atomic<unsigned> live_{0};
  std::atomic<std::uint64_t> next_id_;
  std::shared_ptr<PendingWorkerJobs> pending_ = std::make_shared<PendingWorkerJobs>();
  std::shared_ptr<InFlightJobs> in_flight_ = std::make_shared<InFlightJobs>(0);
  facilities::runtime::CancellationToken stop_;
  std::thread reaper_;
  std::thread watchdog_;
};

}  // namespace qm2::file_metadata
