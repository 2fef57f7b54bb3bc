/*
 * Runs thumbnail jobs on a fixed set of worker threads, highest priority first, and answers each
 * waiter through its sink. A submitted batch replaces what its caller was waiting for; requests
 * with the same key share one pending entry, and each new key puts one job on the heap. A worker
 * pops the job, passes it to the cache and replies to everyone in the entry. queue_mutex_ guards
 * the heap and the stop flag, pending_mutex_ the entries; where both are held, queue_mutex_ is
 * taken first. Key and epoch together tie a job to its entry. Sinks run with neither lock held.
 */
#include "qm2-file-metadata/scheduler.hpp"

#include <algorithm>
#include <chrono>
#include <fstream>

#include "facilities/runtime/thread_name.hpp"
#include "facilities/runtime/thread_pool.hpp"
#include "qm2-file-metadata/provider.hpp"

namespace qm2::file_metadata {

namespace {

// Gives the standard heap functions a max-heap, so the largest priority number is popped first.
// Jobs of equal priority come out in no particular order.
bool heap_less(const auto& a, const auto& b) { return a.priority < b.priority; }

}  // namespace

// The multipliers keep equal text in two fields from cancelling out under XOR.
std::size_t ExtractionScheduler::JobKeyHash::operator()(const JobKey& k) const {
  std::hash<std::string> h;
  return h(k.label) ^ (h(k.content_key) * 31) ^ (h(k.resolution) * 131) ^
         (k.scope ? h(*k.scope) * 1031 : 0);
}

ExtractionScheduler::ExtractionScheduler(std::shared_ptr<CacheService> cache,
                                         SchedulerOptions options)
    : cache_(std::move(cache)), options_(std::move(options)), memory_(options_.extraction_memory) {
  worker_count_ = options_.workers;
  if (worker_count_ == 0) {
    worker_count_ = std::thread::hardware_concurrency();
    // hardware_concurrency may return 0 when the count is unknown; without this fallback no worker
    // would start and queued jobs would never run.
    if (worker_count_ == 0) worker_count_ = 4;
  }
}

ExtractionScheduler::~ExtractionScheduler() {
  {
    // The flag changes under the mutex so that a worker between testing its wait condition and
    // falling asleep cannot miss the wake-up.
    std::lock_guard lock(queue_mutex_);
    stopping_ = true;
  }
  // A worker waiting for memory checks this flag instead of stopping_, which needs the queue
  // mutex. Both kinds of waiting worker have to be woken, or the joins below would hang.
  closing_.store(true);
  wake_.notify_all();
  memory_.wake_all();
  // A job already running is finished first; jobs still queued are dropped without a reply.
  for (auto& t : workers_) t.join();
}

// Two jobs are the same work when label, content key, resolution and scope agree. The scope keeps
// an override of one working-copy file apart from other uses of the same content: project "P" and
// path "a/b" give "P:a/b".
ExtractionScheduler::JobKey ExtractionScheduler::key_of(const PlannedThumbnailJob& job) {
  auto [label, key] = extraction_key(job.content);
  JobKey out{std::move(label), std::move(key), job.resolution.text(), std::nullopt};
  if (job.override_target)
    out.scope = job.override_target->project_text() + ":" + job.override_target->rel_path;
  return out;
}

void ExtractionScheduler::start() {
  // Threads start with the first submit or cancel. Callers racing here wait until the one that
  // runs the block has created them all.
  std::call_once(started_, [this] {
    workers_.reserve(worker_count_);
    for (unsigned i = 0; i < worker_count_; ++i) {
      workers_.emplace_back([this] {
        facilities::runtime::set_current_thread_name("qm-thumb-sched");
        worker_loop();
      });
    }
  });
}

// Needs both mutexes held. The caller's sinks are moved to `out` instead of being called, so that
// they can be answered once the locks are released.
void ExtractionScheduler::withdraw_locked(const std::string& caller, std::vector<Withdrawn>& out) {
  auto take = [&](PendingEntry& entry) {
    // The partition is stable, so the remaining waiters keep their order of arrival: withdrawing A
    // from A, B, A, C leaves B, C.
    auto it = std::stable_partition(entry.waiters.begin(), entry.waiters.end(),
                                    [&](const Waiter& w) { return w.caller != caller; });
    for (auto w = it; w != entry.waiters.end(); ++w)
      out.push_back({std::move(w->sink), entry.key_text});
    entry.waiters.erase(it, entry.waiters.end());
  };
  for (auto it = pending_.begin(); it != pending_.end();) {
    take(it->second);
    // An entry without waiters goes even if its job is already running; that job then finds no
    // entry of its epoch and replies to nobody.
    it = it->second.waiters.empty() ? pending_.erase(it) : std::next(it);
  }
  // A queued job stays only while somebody still waits for it: the caller that queued it may
  // have withdrawn earlier and left it to a caller that withdraws now.
  std::erase_if(queue_, [&](const ScheduledJob& job) { return !awaited_locked(job); });
  // Removing elements from the middle breaks the heap order, so it is rebuilt.
  std::make_heap(queue_.begin(), queue_.end(), heap_less<ScheduledJob, ScheduledJob>);
}

// Needs pending_mutex_ held. The epoch matters when a key is withdrawn and submitted again: a job
// from epoch 5 is not awaited by an entry made in epoch 6.
bool ExtractionScheduler::awaited_locked(const ScheduledJob& job) const {
  auto entry = pending_.find(key_of(job.job));
  return entry != pending_.end() && entry->second.epoch == job.epoch;
}

// Call it with both mutexes released, since a sink that calls back into the scheduler would block
// on them.
void ExtractionScheduler::answer_cancelled(std::vector<Withdrawn>& withdrawn) {
  for (auto& w : withdrawn) {
    if (!w.sink) continue;
    JobReply reply;
    reply.key = std::move(w.key_text);
    reply.cancelled = true;
    w.sink(std::move(reply));
  }
}

// Withdraws only this caller; a job shared with others stays. An extraction already under way is
// not interrupted, but the caller is told at once that it was cancelled.
void ExtractionScheduler::cancel_caller(const std::string& caller) {
  start();
  epoch_.fetch_add(1);
  std::vector<Withdrawn> withdrawn;
  {
    std::lock_guard queue(queue_mutex_);
    std::lock_guard pending(pending_mutex_);
    withdraw_locked(caller, withdrawn);
  }
  wake_.notify_all();
  memory_.wake_all();
  answer_cancelled(withdrawn);
}

// An empty batch only withdraws the caller's earlier requests. The locks are released between
// withdrawing and queueing, so other callers may get in between.
void ExtractionScheduler::submit_jobs(const std::string& caller, std::uint8_t priority,
                                      std::vector<SubmittedJob> jobs) {
  start();
  // fetch_add returns the old value, so adding 1 gives this batch its own number. Its jobs share
  // that number and are told apart by key.
  const std::uint64_t epoch = epoch_.fetch_add(1) + 1;
  std::vector<Withdrawn> withdrawn;
  {
    std::lock_guard queue(queue_mutex_);
    std::lock_guard pending(pending_mutex_);
    withdraw_locked(caller, withdrawn);
  }
  // A job waiting for memory whose waiters all went gives up its place.
  memory_.wake_all();
  // The withdrawn waiters hear so before any job of the new batch can run.
  answer_cancelled(withdrawn);
  {
    std::lock_guard queue(queue_mutex_);
    std::lock_guard pending(pending_mutex_);
    for (auto& submitted : jobs) {
      auto key = key_of(submitted.job);
      auto it = pending_.find(key);
      if (it != pending_.end()) {
        // A key repeated in the batch or already wanted by another caller adds only a waiter; the
        // first job's loader is the one that runs.
        it->second.waiters.push_back({caller, std::move(submitted.sink)});
        // The shared job is served at the most urgent level of those who wait for it.
        if (priority > it->second.priority) {
          it->second.priority = priority;
          // A job queued at level 1 and joined at level 3 moves to 3, while joining at 0 changes
          // nothing. If the job is already running, the loop finds no match.
          for (auto& queued : queue_) {
            if (queued.epoch == it->second.epoch && key_of(queued.job) == it->first)
              queued.priority = priority;
          }
          std::make_heap(queue_.begin(), queue_.end(), heap_less<ScheduledJob, ScheduledJob>);
        }
        continue;
      }
      PendingEntry entry;
      entry.waiters.push_back({caller, std::move(submitted.sink)});
      entry.key_text = submitted.job.key;
      entry.epoch = epoch;
      entry.priority = priority;
      pending_.emplace(std::move(key), std::move(entry));
      if (submitted.job.read_only) {
        // A read-only job never reads the file: if the cache calls the loader, it gets an
        // unsupported error.
        submitted.job.loader = []() -> ExtractResult<Bytes> {
          return std::unexpected(ExtractError::unsupported());
        };
      }
      queue_.push_back({std::move(submitted.job), caller, epoch, priority});
      std::push_heap(queue_.begin(), queue_.end(), heap_less<ScheduledJob, ScheduledJob>);
    }
  }
  wake_.notify_all();
}

void ExtractionScheduler::worker_loop() {
  while (true) {
    std::optional<ScheduledJob> job;
    {
      std::unique_lock lock(queue_mutex_);
      if (!stopping_ && queue_.empty()) {
        // Out of work: what this thread's heap keeps of the extractions goes back before the
        // wait, which may last until the next page asks (a pass leaves a heap on every worker).
        lock.unlock();
        facilities::runtime::rest_current_thread();
        lock.lock();
      }
      wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      // pop_heap moves the top job to the back, from where it can be taken out.
      std::pop_heap(queue_.begin(), queue_.end(), heap_less<ScheduledJob, ScheduledJob>);
      job.emplace(std::move(queue_.back()));
      queue_.pop_back();
      std::lock_guard pending(pending_mutex_);
      if (!awaited_locked(*job)) continue;
    }
    const std::uint64_t held = run_job(std::move(*job));
    if (held != 0 && options_.give_back_memory) options_.give_back_memory();
  }
}

// A working-copy override image comes first; if there is none or its lookup fails, the normal
// cache path follows. Missing metadata does not hold back an override image. The loader is moved
// out, so a job can go through here once.
ExtractResult<RenderLookup> ExtractionScheduler::cache_task(PlannedThumbnailJob& job) {
  if (job.override_target) {
    auto image = cache_->working_copy_override_image(*job.override_target, job.resolution);
    if (image && *image) {
      std::optional<Json> metadata;
      if (auto map = cache_->metadata_batch({job.content}); map) {
        if (auto it = map->find(job.content); it != map->end()) metadata = it->second;
      }
      return RenderLookup{**image, std::move(metadata), false};
    }
  }
  const std::string path = job.file_path ? job.file_path->string() : std::string();
  return cache_->lookup_or_extract(job.content, job.resolution, std::move(job.loader),
                                   job.extension, path);
}

// The wrapped loader refers to `scheduled` and `share`, so both must outlive the cache task. With
// a limit of 0 the loader stays as it was and no share is taken.
void ExtractionScheduler::share_memory(ScheduledJob& scheduled, std::optional<MemoryShare>& share) {
  PlannedThumbnailJob& job = scheduled.job;
  if (memory_.limit() == 0 || job.read_only) return;
  // The share is taken by the loader, so a job the cache answers takes none; it is held until
  // the cache task is over (the bytes, the decoded picture and the stored image).
  job.loader = [this, &scheduled, &share, inner = std::move(job.loader)]() -> ExtractResult<Bytes> {
    const PlannedThumbnailJob& job = scheduled.job;
    const std::uint64_t estimate =
        job.file_path
            ? extraction_memory_estimate(*job.file_path, job.extension, job.resolution.pixel_size(),
                                         options_.unknown_file_memory)
            : options_.unknown_file_memory;
    // A share left from an earlier call is released first, so the job never waits for memory it
    // holds itself.
    share.reset();
    // The callback tells the wait to give up, on shutdown or once nobody awaits the job. It locks
    // pending_mutex_, so that mutex must not be held here.
    share.emplace(memory_, std::max<std::uint64_t>(estimate, 1), [&] {
      if (closing_.load()) return true;
      std::lock_guard pending(pending_mutex_);
      return !awaited_locked(scheduled);
    });
    if (!share->taken())
      return std::unexpected(ExtractError::failed("withdrawn while it waited for memory"));
    return inner();
  };
}

std::uint64_t ExtractionScheduler::run_job(ScheduledJob scheduled) {
  PlannedThumbnailJob& job = scheduled.job;
  const JobKey key = key_of(job);
  const auto started = std::chrono::steady_clock::now();
  JobReply reply;
  reply.key = job.key;
  std::optional<MemoryShare> share;
  share_memory(scheduled, share);
  std::uint64_t held = 0;
  try {
    auto outcome = cache_task(job);
    // The size is read before the share is released, and the release comes before the optional
    // steps below so that waiting jobs can start sooner.
    if (share) held = share->bytes();
    share.reset();
    if (outcome) {
      reply.image = outcome->image;
      reply.metadata = outcome->metadata;
      reply.fresh = outcome->fresh;
      reply.error = outcome->error;
    } else {
      reply.error = outcome.error().display();
      reply.fresh = true;
    }
  } catch (const std::exception& e) {
    reply.error = std::string("thumbnail task failed: ") + e.what();
    reply.fresh = true;
  } catch (...) {
    reply.error = "thumbnail task failed: unknown exception";
    reply.fresh = true;
  }
  reply.elapsed_ms =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now() - started)
                                     .count());

  // For an external actor without a picture, a thumbnail is looked for through its metadata. A
  // failure leaves the reply without an image.
  if (!reply.image && reply.metadata && job.project_root && job.rel_path &&
      options_.actor_thumbnail && job.rel_path->find("__ExternalActors__") != std::string::npos) {
    try {
      auto found = options_.actor_thumbnail(*reply.metadata, *job.project_root, *job.rel_path,
                                            job.content, job.resolution, *cache_);
      if (found && *found) reply.image = **found;
    } catch (...) {
    }
  }

  // A larger picture also fills an empty low-resolution entry, with the file's bytes as they are.
  // This is best effort and cannot change the reply.
  if (!job.resolution.is_low() && reply.image) {
    try {
      auto has = cache_->has_entries({job.content}, Resolution::low());
      if (has && has->size() == 1 && !(*has)[0]) {
        std::ifstream in(*reply.image, std::ios::binary);
        Bytes bytes((std::istreambuf_iterator<char>(in)), {});
        // A file that could not be opened leaves the stream failed, so its empty bytes are not
        // stored.
        if (in.good() || in.eof())
          (void)cache_->set_override(job.content, Resolution::low(), std::move(bytes),
                                     std::nullopt);
      }
    } catch (...) {
    }
  }

  std::vector<Waiter> waiters;
  {
    // Taking the waiters and erasing the entry under one lock means a new request either joins in
    // time for this reply or queues a job of its own. An entry with another epoch belongs to a
    // later job and is left alone.
    std::lock_guard lock(pending_mutex_);
    auto it = pending_.find(key);
    if (it != pending_.end() && it->second.epoch == scheduled.epoch) {
      waiters = std::move(it->second.waiters);
      pending_.erase(it);
    }
  }
  for (auto& w : waiters) {
    if (w.sink) w.sink(reply);
  }
  return held;
}

}  // namespace qm2::file_metadata
