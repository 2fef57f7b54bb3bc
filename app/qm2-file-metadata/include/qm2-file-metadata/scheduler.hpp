#pragma once

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "qm2-file-metadata/cache_service.hpp"
#include "qm2-file-metadata/extraction_memory.hpp"

namespace qm2::file_metadata {

// One extraction to run, as the request planning produces it.
struct PlannedThumbnailJob {
  ContentRef content;
  std::string extension;  // case kept
  std::string key;        // the caller's identifier of the file, returned in replies
  std::optional<std::filesystem::path> project_root;
  std::optional<std::string> rel_path;
  std::optional<std::filesystem::path> file_path;
  std::optional<OverrideTarget> override_target;
  Resolution resolution;
  ContentLoader loader;
  bool read_only = false;  // answer from the cache only; never load the file
};

struct JobReply {
  std::string key;
  std::optional<std::filesystem::path> image;
  std::optional<std::string> error;
  std::optional<Json> metadata;
  std::uint64_t elapsed_ms = 0;
  bool cancelled = false;
  bool fresh = false;
};

// Called at most once, from any worker or from the submitting thread; should return quickly.
using ReplySink = std::function<void(JobReply)>;

struct SubmittedJob {
  PlannedThumbnailJob job;
  ReplySink sink;  // may be empty
};

// The image of the asset a one-file-per-actor file shows, when its metadata names one.
using ActorThumbnailLookup = std::function<ExtractResult<std::optional<std::filesystem::path>>(
    const Json& metadata, const std::filesystem::path& project_root, const std::string& rel_path,
    const ContentRef& content, const Resolution& resolution, CacheService& cache)>;

struct SchedulerOptions {
  // Worker threads; 0 takes the number of logical processors (4 when unknown).
  unsigned workers = 0;
  ActorThumbnailLookup actor_thumbnail;
  // Bytes that the extractions running at once may hold by their estimate (the file and its
  // decoded pixels, extraction_memory_estimate): a page of large pictures otherwise held as
  // many of them at once as there are workers. A job with a larger estimate runs alone. 0: no
  // bound.
  std::uint64_t extraction_memory = std::uint64_t{128} << 20;
  // The estimate of a job whose file cannot be looked at before it is loaded (content read
  // from a revision).
  std::uint64_t unknown_file_memory = std::uint64_t{32} << 20;
  // Called on the worker after each extraction that loaded its file, once its waiters have
  // their reply: hands what the allocators keep of the extraction's freed blocks back to the
  // system. A pass of pictures otherwise leaves their buffers cached beside the extractions
  // running (90 MiB at the game project's peak). Empty: nothing.
  std::function<void()> give_back_memory;
};

// The one queue of thumbnail and metadata work. Merges jobs of the same content, resolution
// and override scope into one extraction with several waiters; serves higher priorities
// first; a caller's new batch withdraws its earlier one. Every waiter is answered exactly
// once: with the result, or as cancelled. Extractions start as their memory estimates fit
// the options' bound; one whose waiters were all withdrawn while it waited never loads its
// file. Safe for concurrent use.
class ExtractionScheduler {
 public:
  ExtractionScheduler(std::shared_ptr<CacheService> cache, SchedulerOptions options = {});
  // Stops the workers after their current job; queued jobs are dropped unanswered.
  ~ExtractionScheduler();
  ExtractionScheduler(const ExtractionScheduler&) = delete;
  ExtractionScheduler& operator=(const ExtractionScheduler&) = delete;

  // Withdraws `caller`'s earlier work (cancelled replies), then queues each job or joins it
  // to a matching extraction.
  void submit_jobs(const std::string& caller, std::uint8_t priority,
                   std::vector<SubmittedJob> jobs);
  // Withdraws `caller`'s queued and waiting work; its sinks receive cancelled replies.
  void cancel_caller(const std::string& caller);

  unsigned worker_count() const { return worker_count_; }

 private:
  struct JobKey {
    std::string label, content_key, resolution;
    std::optional<std::string> scope;
    friend bool operator==(const JobKey&, const JobKey&) = default;
  };
  struct JobKeyHash {
    std::size_t operator()(const JobKey& k) const;
  };
  struct Waiter {
    std::string caller;
    ReplySink sink;
  };
  struct PendingEntry {
    std::vector<Waiter> waiters;
    std::string key_text;
    std::uint64_t epoch = 0;
    std::uint8_t priority = 0;
  };
  struct ScheduledJob {
    PlannedThumbnailJob job;
    std::string caller;
    std::uint64_t epoch = 0;
    std::uint8_t priority = 0;
  };
  struct Withdrawn {
    ReplySink sink;
    std::string key_text;
  };

  static JobKey key_of(const PlannedThumbnailJob& job);
  void start();
  void withdraw_locked(const std::string& caller, std::vector<Withdrawn>& out);
  // Whether the in-flight table still holds the entry a queued job was made for. REQUIRES: the
  // in-flight lock.
  bool awaited_locked(const ScheduledJob& job) const;
  void answer_cancelled(std::vector<Withdrawn>& withdrawn);
  void worker_loop();
  // Returns the bytes of the memory share the job held.
  std::uint64_t run_job(ScheduledJob job);
  // Makes the job's loader first take its share of the extraction memory into `share`.
  void share_memory(ScheduledJob& scheduled, std::optional<MemoryShare>& share);
  ExtractResult<RenderLookup> cache_task(PlannedThumbnailJob& job);

  std::shared_ptr<CacheService> cache_;
  SchedulerOptions options_;
  unsigned worker_count_;
  std::mutex queue_mutex_;
  std::condition_variable wake_;
  std::vector<ScheduledJob> queue_;  // binary max-heap on priority
  std::mutex pending_mutex_;
  std::unordered_map<JobKey, PendingEntry, JobKeyHash> pending_;
  std::atomic<std::uint64_t> epoch_{0};
  std::once_flag started_;
  bool stopping_ = false;             // guarded by queue_mutex_
  std::atomic<bool> closing_{false};  // stopping_, for the waits on memory
  ExtractionMemory memory_;
  std::vector<std::thread> workers_;
};

}  // namespace qm2::file_metadata
