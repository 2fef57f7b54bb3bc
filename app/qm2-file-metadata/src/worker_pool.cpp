/*
 * Runs render jobs on a pool of child processes, sending one JSON line to a worker's stdin and
 * reading one line back from its stdout. run_worker_job() queues the job, acquire() takes an idle
 * worker or spawns one while `live_` is below the limit, and afterwards the worker goes back
 * through release() or is ended by discard(). Two threads run beside this: one ends workers that
 * sat idle too long, the other drops jobs that waited too long. The pending list and the idle list
 * each have their own mutex.
 */
#include "qm2-file-metadata/worker_pool.hpp"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "facilities/json/lossy_dump.hpp"
#include "facilities/process/child.hpp"
#include "facilities/runtime/thread_name.hpp"
#include "facilities/text/utf8_lossy.hpp"

namespace qm2::file_metadata {

namespace rt = facilities::runtime;
namespace proc = facilities::process;
using core::ExtractError;

namespace {

// Writes the whole text to a pipe. A worker that died makes the write fail with EPIPE; the
// SIGPIPE that comes with it is blocked on this thread and consumed, so it cannot end us.
bool write_all(int fd, std::string_view text) {
  sigset_t pipe_set, old;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  bool ok = true;
  for (std::size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      if (errno == EPIPE) {
        const timespec zero{0, 0};
        // Takes the pending SIGPIPE without waiting. It has to happen before the old mask is
        // restored, or the signal would be delivered at that moment.
        sigtimedwait(&pipe_set, nullptr, &zero);
      }
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return ok;
}

}  // namespace

struct ThumbWorkerPool::Worker {
  proc::Child child;
  proc::UniqueFd input;
  proc::UniqueFd output;
  std::string buffered;  // bytes read past the last line
  bool readable = true;  // false once a read failed or timed out
  rt::Clock::time_point last_used;
  std::uint32_t jobs_served = 0;
};

// Returns null if the executable is missing or cannot be checked, so the caller must be ready to
// go without a pool.
std::shared_ptr<ThumbWorkerPool> ThumbWorkerPool::create(WorkerPoolOptions options) {
  std::error_code ec;
  if (!std::filesystem::exists(options.executable, ec) || ec) return nullptr;
  return std::make_shared<ThumbWorkerPool>(std::move(options));
}

// The token is both signal and record: it ends the wait in acquire(), and run_worker_job() reads
// it to see whether the in-flight count was already lowered.
void fail_worker_job(PendingWorkerJob& job) { job.dropped.cancel(); }

std::size_t drop_stale_worker_jobs(PendingWorkerJobs& pending, InFlightJobs& in_flight,
                                   rt::Clock::time_point now, rt::Clock::duration limit) {
  // Removal, count and failure happen under the lock, so a waiter that finds itself gone from
  // the list also finds itself failed and knows the count was lowered for it.
  std::lock_guard lock(pending.mutex);
  // The jobs that stay keep their order. A job that has waited exactly `limit` stays as well.
  auto stale = std::stable_partition(
      pending.jobs.begin(), pending.jobs.end(),
      [&](const std::shared_ptr<PendingWorkerJob>& job) { return now - job->queued_at <= limit; });
  const auto dropped = static_cast<std::size_t>(pending.jobs.end() - stale);
  for (auto it = stale; it != pending.jobs.end(); ++it) {
    in_flight.fetch_sub(1);
    fail_worker_job(**it);
  }
  pending.jobs.erase(stale, pending.jobs.end());
  return dropped;
}

void worker_pool_watchdog(std::shared_ptr<PendingWorkerJobs> pending,
                          std::shared_ptr<InFlightJobs> in_flight, rt::SleepClock& clock,
                          rt::Clock::duration interval, rt::Clock::duration limit,
                          rt::CancellationToken stop) {
  while (clock.sleep_for(interval, stop))
    drop_stale_worker_jobs(*pending, *in_flight, clock.now(), limit);
}

// next_id_ reads options_ because the parameter has been moved from by then, which needs options_
// to be declared before next_id_. With start_reaper off neither thread starts, and idle workers
// and stale jobs are left alone unless the functions are called directly.
ThumbWorkerPool::ThumbWorkerPool(WorkerPoolOptions options)
    : options_(std::move(options)), next_id_(options_.first_request_id) {
  if (options_.start_reaper) {
    reaper_ = std::thread([this] {
      rt::set_current_thread_name("qm-thumb-reaper");
      while (clock().sleep_for(options_.reap_interval, stop_)) reap_idle();
    });
    watchdog_ = std::thread([pending = pending_, in_flight = in_flight_, &clock = clock(),
                             interval = options_.watchdog_interval, limit = options_.pending_limit,
                             stop = stop_] {
      rt::set_current_thread_name("qm-thumb-watch");
      worker_pool_watchdog(pending, in_flight, clock, interval, limit, stop);
    });
  }
}

// The threads are stopped and joined before the idle list is emptied, so the reaper cannot work on
// it at the same time. Workers out on a job are not in that list, so calls to run_worker_job()
// must have returned first.
ThumbWorkerPool::~ThumbWorkerPool() {
  stop_.cancel();
  if (reaper_.joinable()) reaper_.join();
  if (watchdog_.joinable()) watchdog_.join();
  std::vector<std::unique_ptr<Worker>> idle;
  {
    std::lock_guard lock(idle_mutex_);
    idle.swap(idle_);
  }
  for (auto& w : idle) discard(std::move(w));
}

rt::SleepClock& ThumbWorkerPool::clock() const {
  return options_.clock ? *options_.clock : rt::system_clock();
}

std::size_t ThumbWorkerPool::idle_count() const {
  std::lock_guard lock(idle_mutex_);
  return idle_.size();
}

std::size_t ThumbWorkerPool::pending_count() const {
  std::lock_guard lock(pending_->mutex);
  return pending_->jobs.size();
}

// Decides between a waiter and the watchdog, which both remove jobs under the same mutex:
// whichever takes the job out owns its outcome. On false the job has already been failed and
// counted down.
bool ThumbWorkerPool::leave_queue(const PendingWorkerJob& job) {
  std::lock_guard lock(pending_->mutex);
  auto& jobs = pending_->jobs;
  auto it = std::find_if(jobs.begin(), jobs.end(), [&](const auto& j) { return j.get() == &job; });
  if (it == jobs.end()) return false;  // the watchdog dropped it
  jobs.erase(it);
  return true;
}

// For workers already counted in `live_`; lowering it frees a slot for a waiting job.
// spawn_worker() kills its failed children directly instead, because acquire() gives that slot
// back itself.
void ThumbWorkerPool::discard(std::unique_ptr<Worker> worker) {
  if (!worker) return;
  worker->input.reset();
  worker->child.kill_tree();
  live_.fetch_sub(1);
}

void ThumbWorkerPool::release(std::unique_ptr<Worker> worker) {
  worker->jobs_served += 1;
  worker->last_used = clock().now();
  // The job just done is included, so a limit of 1 means a new process for each job.
  if (worker->jobs_served >= options_.retire_after_jobs) {
    discard(std::move(worker));
    return;
  }
  std::lock_guard lock(idle_mutex_);
  idle_.push_back(std::move(worker));
}

void ThumbWorkerPool::reap_idle() {
  std::vector<std::unique_ptr<Worker>> expired;
  {
    std::lock_guard lock(idle_mutex_);
    const auto now = clock().now();
    auto keep =
        std::stable_partition(idle_.begin(), idle_.end(), [&](const std::unique_ptr<Worker>& w) {
          return now - w->last_used <= options_.idle_limit;
        });
    // Expired workers are moved out under the lock but killed after it, so other threads need not
    // wait for the kills to reach the idle list.
    for (auto it = keep; it != idle_.end(); ++it) expired.push_back(std::move(*it));
    idle_.erase(keep, idle_.end());
  }
  for (auto& w : expired) discard(std::move(w));
}

// Returns one line with its newline and keeps what follows in `buffered` for the next call. After
// a failure the worker is marked unreadable and later calls fail at once, since its stream can no
// longer be matched to requests.
core::ExtractResult<std::string> ThumbWorkerPool::read_line(Worker& worker,
                                                            rt::Clock::time_point deadline) {
  if (!worker.readable) return std::unexpected(ExtractError::crashed());
  auto fail = [&] {
    worker.readable = false;
    return std::unexpected(ExtractError::crashed());
  };
  while (true) {
    if (auto nl = worker.buffered.find('\n'); nl != std::string::npos) {
      std::string line = worker.buffered.substr(0, nl + 1);
      worker.buffered.erase(0, nl + 1);
      if (!facilities::text::is_valid_utf8(line)) return fail();
      return line;
    }
    // Bounds what a worker that sends no newline can make us hold: the limit plus at most one
    // chunk of 8192 bytes.
    if (worker.buffered.size() > options_.max_reply_bytes) return fail();
    // The machine's clock waits in poll itself; another clock (a test's) is read between
    // short real waits, so only that clock's time decides the deadline.
    const auto now = clock().now();
    if (now >= deadline) {
      worker.child.kill_tree();
      return fail();
    }
    int wait_ms = 1;
    if (&clock() == &rt::system_clock()) {
      // Rounded up, because 0.4 ms cut down to 0 would make poll return at once and the loop spin
      // until the deadline. The cap keeps the value within int; a longer wait just goes round
      // again.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
      wait_ms = static_cast<int>(std::min<std::int64_t>(left, 60'000));
    }
    pollfd p{worker.output.get(), POLLIN, 0};
    const int ready = ::poll(&p, 1, wait_ms);
    if (ready < 0 && errno != EINTR) return fail();
    if (ready > 0) {
      char chunk[8192];
      const ssize_t n = ::read(worker.output.get(), chunk, sizeof chunk);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) return fail();  // end of stream: the worker closed its output
      worker.buffered.append(chunk, static_cast<std::size_t>(n));
    }
  }
}

// The caller must have reserved a slot in `live_` and gives it back on failure. The new worker has
// to announce itself within ready_timeout before it gets a job.
core::ExtractResult<std::unique_ptr<ThumbWorkerPool::Worker>> ThumbWorkerPool::spawn_worker() {
  proc::Command cmd(options_.executable);
  cmd.stdin_mode = proc::Stdio::Pipe;
  cmd.stdout_mode = proc::Stdio::Pipe;
  cmd.stderr_mode = proc::Stdio::Null;
  auto child = proc::spawn(cmd);
  if (!child)
    return std::unexpected(ExtractError::failed("worker spawn: " + child.error().error.message()));
  auto worker =
      std::make_unique<Worker>(Worker{std::move(*child), {}, {}, {}, true, clock().now(), 0});
  worker->input = worker->child.take_stdin();
  worker->output = worker->child.take_stdout();
  if (!worker->input.valid() || !worker->output.valid()) {
    worker->child.kill_tree();
    return std::unexpected(ExtractError::crashed());
  }
  auto line = read_line(*worker, clock().now() + options_.ready_timeout);
  if (!line) {
    worker->child.kill_tree();
    return std::unexpected(line.error());
  }
  // A plain text match: `"ready": true` with a space would be refused.
  if (line->find("\"ready\":true") == std::string::npos) {
    worker->child.kill_tree();
    return std::unexpected(ExtractError::failed("worker not ready: " + *line));
  }
  return worker;
}

core::ExtractResult<std::unique_ptr<ThumbWorkerPool::Worker>> ThumbWorkerPool::acquire(
    PendingWorkerJob& job, rt::Clock::time_point deadline) {
  const auto dropped = [] {
    return std::unexpected(
        ExtractError::failed("thumbnail worker job waited too long in the queue"));
  };
  while (true) {
    if (job.dropped.is_cancelled()) return dropped();
    std::unique_ptr<Worker> worker;
    {
      std::lock_guard lock(idle_mutex_);
      if (!idle_.empty()) {
        // Takes the worker released last, so surplus ones at the front stay unused and reach the
        // idle limit.
        worker = std::move(idle_.back());
        idle_.pop_back();
      }
    }
    if (worker) {
      // If the watchdog dropped the job in the meantime, the worker must go back to the list;
      // otherwise it would be lost while still filling a slot.
      if (leave_queue(job)) return worker;
      std::lock_guard lock(idle_mutex_);
      idle_.push_back(std::move(worker));
      return dropped();
    }
    unsigned live = live_.load();
    // Reserves the slot before the slow spawn. If two threads both see 3 live workers with a
    // maximum of 4, one exchange succeeds and the other thread waits and tries again.
    if (live < options_.max_workers && live_.compare_exchange_strong(live, live + 1)) {
      if (!leave_queue(job)) {
        live_.fetch_sub(1);
        return dropped();
      }
      auto spawned = spawn_worker();
      if (!spawned) live_.fetch_sub(1);
      return spawned;
    }
    // Checked last, so a late job still gets a worker that is free right now.
    if (clock().now() > deadline) {
      if (!leave_queue(job)) return dropped();
      return std::unexpected(ExtractError::failed("thumbnail workers busy past deadline"));
    }
    // Failing the job wakes this wait at once.
    clock().sleep_for(options_.busy_poll, job.dropped);
  }
}

core::ExtractResult<void> ThumbWorkerPool::run_worker_job(core::Json request,
                                                          const std::filesystem::path& out,
                                                          std::chrono::seconds timeout) {
  const auto deadline = clock().now() + timeout;
  auto job = std::make_shared<PendingWorkerJob>(PendingWorkerJob{clock().now(), {}});
  {
    // Queueing and counting share one lock, so the watchdog cannot drop the job and lower the
    // count before it was raised.
    std::lock_guard lock(pending_->mutex);
    pending_->jobs.push_back(job);
    in_flight_->fetch_add(1);
  }
  // A job the watchdog dropped was counted down by it; every other job counts itself down.
  struct CountDown {
    const PendingWorkerJob& job;
    InFlightJobs& in_flight;
    ~CountDown() {
      if (!job.dropped.is_cancelled()) in_flight.fetch_sub(1);
    }
  } count_down{*job, *in_flight_};
  auto acquired = acquire(*job, deadline);
  if (!acquired) return std::unexpected(acquired.error());
  std::unique_ptr<Worker> worker = std::move(*acquired);

  const std::uint64_t id = next_id_.fetch_add(1);
  request["id"] = id;
  const std::string line = facilities::json::dump_lossy(request) + "\n";
  if (!write_all(worker->input.get(), line)) {
    discard(std::move(worker));
    return std::unexpected(ExtractError::crashed());
  }
  auto reply_line = read_line(*worker, deadline);
  if (!reply_line) {
    discard(std::move(worker));
    return std::unexpected(reply_line.error());
  }
  auto reply = core::Json::parse(*reply_line, nullptr, false);
  if (reply.is_discarded()) {
    discard(std::move(worker));
    return std::unexpected(ExtractError::failed("worker protocol error: " + *reply_line));
  }
  if (!reply.is_object() || !reply.contains("id") || !reply["id"].is_number_unsigned() ||
      reply["id"].get<std::uint64_t>() != id) {
    // A reply to another request means the stream is out of step, so the worker is not reused.
    discard(std::move(worker));
    return std::unexpected(ExtractError::failed("worker reply id mismatch"));
  }
  const bool ok = reply.contains("ok") && reply["ok"].is_boolean() && reply["ok"].get<bool>();
  const bool over_memory = reply.contains("rss") && reply["rss"].is_number_unsigned() &&
                           reply["rss"].get<std::uint64_t>() > options_.rss_limit;
  // Too much memory costs the worker its place but not the job its result. A render that failed
  // within the limit still returns its worker, since the process answered properly.
  if (over_memory) {
    discard(std::move(worker));
  } else {
    release(std::move(worker));
  }
  if (!ok) {
    std::string text = "render failed";
    if (reply.contains("error") && reply["error"].is_string())
      text = reply["error"].get<std::string>();
    return std::unexpected(ExtractError::failed("worker: " + text));
  }
  std::error_code ec;
  // An ok reply is not enough: the output must exist, and a failed check counts as no file.
  if (std::filesystem::exists(out, ec)) return {};
  return std::unexpected(ExtractError::failed("worker reported ok but produced no file"));
}

core::ExtractResult<void> ThumbWorkerPool::render_with_worker(
    const std::filesystem::path& src, const std::filesystem::path& out, std::uint32_t size,
    const std::optional<std::filesystem::path>& hdri) {
  core::Json request = core::Json::object();
  request["src"] = facilities::text::path_to_utf8_lossy(src);
  request["out"] = facilities::text::path_to_utf8_lossy(out);
  request["size"] = size;
  if (hdri) request["hdri"] = facilities::text::path_to_utf8_lossy(*hdri);
  // The 120 seconds start before queueing, so waiting for a worker and starting one use up part of
  // them.
  return run_worker_job(std::move(request), out, std::chrono::seconds(120));
}

}  // namespace qm2::file_metadata
