#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "facilities/runtime/clock.hpp"
#include "facilities/runtime/join_handle.hpp"

#include "facilities/runtime/semaphore.hpp"

namespace vorn::revision {

// The folders one clone or realization has made or found in place, by the XXH3 hash of their
// working-tree path's bytes (clone_folder_key), below `root`: files under a known folder cost
// no folder call. Thread-safe; `root` is set before any task runs.
class CloneFolderSet {
 public:
  bool contains(std::uint64_t key) const {
    std::lock_guard lock(mu_);
    return keys_.contains(key);
  }
  void insert(std::uint64_t key) {
    std::lock_guard lock(mu_);
    keys_.insert(key);
  }
  std::filesystem::path root;
  bool clear_stale_temps = false;  // a folder's library temporaries go when it joins the set
  std::mutex clearing;             // held while they go

 private:
  mutable std::mutex mu_;
  std::unordered_set<std::uint64_t> keys_;
};

// What one clone wrote into the working tree: each file (or link) it wrote, as it left it, and
// each folder it made, in the order made. A cancelled clone takes back exactly these
// (take_back_clone_writes), never what stood there before or came later. Thread-safe.
class CloneWrites {
 public:
  struct Written {
    std::filesystem::path path;
    std::uint64_t size = 0;
    std::int64_t modified_ns = 0;
    std::uint64_t volume = 0;
    std::uint64_t index = 0;  // inode number
  };
  void wrote(Written file) {
    std::lock_guard lock(mu_);
    files_.push_back(std::move(file));
  }
  void made(std::filesystem::path folder) {
    std::lock_guard lock(mu_);
    folders_.push_back(std::move(folder));
  }
  // Both lists, emptied.
  std::pair<std::vector<Written>, std::vector<std::filesystem::path>> take() {
    std::lock_guard lock(mu_);
    return {std::exchange(files_, {}), std::exchange(folders_, {})};
  }

 private:
  std::mutex mu_;
  std::vector<Written> files_;
  std::vector<std::filesystem::path> folders_;
};

// The counters a clone shares with its file tasks and its reporter.
struct CloneCounters {
  std::atomic<std::uint64_t> file_complete{0};
  std::atomic<std::uint64_t> file_retain{0};
  std::atomic<std::uint64_t> file_replace{0};
  std::atomic<std::uint64_t> file_count{0};
  std::atomic<std::uint64_t> file_inflight{0};
  std::atomic<std::uint64_t> bytes_transferred{0};
  std::atomic<std::uint64_t> bytes_total{0};
  std::atomic<std::uint64_t> files_started{0};  // in no snapshot
  std::atomic<bool> discovery_complete{false};
  // The realization walk's bounds: directory tasks alive, and one permit per file task
  // running (100 at once).
  std::atomic<std::uint64_t> directory_tasks{0};
  facilities::runtime::Semaphore file_permits{100};
  CloneFolderSet link_directories;
  CloneWrites writes;
};

struct CloneCountData {
  std::uint64_t file_complete = 0, file_retain = 0, file_replace = 0, file_count = 0,
                file_inflight = 0, fragment_inflight = 0, bytes_transferred = 0, bytes_total = 0;
  bool discovery_complete = false;
  friend bool operator==(const CloneCountData&, const CloneCountData&) = default;
};

// The counters a commit shares with its tree step and its reporter.
struct CommitCounters {
  std::atomic<std::uint64_t> directory_count{0};
  std::atomic<std::uint64_t> directory_total{0};
  std::atomic<std::uint64_t> file_count{0};
  std::atomic<std::uint64_t> file_total{0};
  std::atomic<std::uint64_t> directory_delete_count{0};
  std::atomic<std::uint64_t> file_modify_count{0};
  std::atomic<std::uint64_t> file_delete_count{0};
  std::atomic<std::uint64_t> bytes_transferred{0};
  std::atomic<std::uint64_t> bytes_total{0};
  std::atomic<bool> discovery_complete{false};
  // Files the walk handed to the writers; kept for the driver, never reported.
  std::atomic<std::uint64_t> files_queued{0};
};

struct CommitCountData {
  std::uint64_t directory_count = 0, directory_total = 0, file_count = 0, file_total = 0,
                directory_delete_count = 0, file_modify_count = 0, file_delete_count = 0,
                bytes_transferred = 0, bytes_total = 0;
  bool discovery_complete = false;
  friend bool operator==(const CommitCountData&, const CommitCountData&) = default;
};

// The fragment counters of one revision's push, shared by its upload tasks and its reporter
// (atomic additions; readers may see them at slightly different moments): fragments to send,
// fragments copied or uploaded, payload bytes put, payload bytes loaded for upload.
struct PushProgressCounters {
  std::atomic<std::uint64_t> total{0};
  std::atomic<std::uint64_t> completed{0};
  std::atomic<std::uint64_t> bytes_transferred{0};
  std::atomic<std::uint64_t> bytes_total{0};
};

// Each field read once, in record order, without a lock (not an atomic cut). The clone's
// fragmentInflight is the storage read path's count of fragment fetches in flight.
CloneCountData clone_progress_snapshot(const CloneCounters& counters);
CommitCountData commit_progress_snapshot(std::shared_ptr<const CommitCounters> counters);

// The event payloads: {"count":{...}} with the fields in record order, camelCase.
std::string clone_progress_payload(const CloneCountData& data);
std::string commit_progress_payload(const CommitCountData& data);

// A running reporter: sends a snapshot at once and then every 100 ms of `clock` as
// "repositoryCloneProgress" or "revisionCommitProgress" on the running call's event channel.
// Dropping the handle cancels it and waits, so no event follows the drop.
class ProgressReporter {
 public:
  ProgressReporter() = default;
  explicit ProgressReporter(facilities::runtime::JoinHandle<void> task) : task_(std::move(task)) {}
  ProgressReporter(ProgressReporter&&) noexcept = default;
  ProgressReporter& operator=(ProgressReporter&& other) noexcept;
  ~ProgressReporter();

 private:
  void stop();
  facilities::runtime::JoinHandle<void> task_;
};

ProgressReporter start_clone_progress_reporter(
    std::shared_ptr<const CloneCounters> counters,
    facilities::runtime::SleepClock& clock = facilities::runtime::system_clock());
// "branchPushFragmentProgress" with {"complete","count","bytesTransferred","bytesTotal"}
// (completed, total, bytes transferred, bytes total).
ProgressReporter start_push_fragment_progress_reporter(
    std::shared_ptr<const PushProgressCounters> progress,
    facilities::runtime::SleepClock& clock = facilities::runtime::system_clock());
// Any other progress event: `payload()` sent as `event` at once and every 100 ms of `clock`.
ProgressReporter start_progress_reporter(
    const char* event, std::function<std::string()> payload,
    facilities::runtime::SleepClock& clock = facilities::runtime::system_clock());
ProgressReporter start_commit_progress_reporter(
    std::shared_ptr<const CommitCounters> counters,
    facilities::runtime::SleepClock& clock = facilities::runtime::system_clock());

// One file of a clone: counts it started and in flight, runs `work` to its end (a throw
// too), then lowers the in-flight count, drops the counters and releases the permit, in
// that order, and hands back the work's result unchanged.
template <class Permit, class Work>
auto run_clone_file_task(std::shared_ptr<CloneCounters> counters, Permit permit, Work&& work)
    -> decltype(work()) {
  counters->files_started.fetch_add(1);
  counters->file_inflight.fetch_add(1);
  struct Done {
    std::shared_ptr<CloneCounters>& counters;
    Permit& permit;
    ~Done() {
      counters->file_inflight.fetch_sub(1);
      counters.reset();
      Permit released = std::move(permit);
    }
  } done{counters, permit};
  return work();
}

}  // namespace vorn::revision
