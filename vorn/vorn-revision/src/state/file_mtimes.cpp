#include "vorn-revision/state/file_mtimes.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "facilities/runtime/task_set.hpp"
#include "vorn-base/log.hpp"
#include "vorn-io/file_ops.hpp"
#include "vorn-io/whole_file.hpp"
#include "vorn-revision/execution_context.hpp"
#include "vorn-storage/metadata_keys.hpp"

namespace vorn::revision {
namespace es = error_set;
namespace rt = facilities::runtime;

namespace {
constexpr const char* kTarget = "vorn_revision::state";
constexpr std::uint64_t kMostAheadMs = 2000;

// Every record of the queue, records pushed meanwhile included, and the newest time among
// them (an untrusted record names no time).
std::vector<FileMtimeRecord> drain(FileMtimeQueue& queue, std::uint64_t& newest) {
  std::vector<FileMtimeRecord> records;
  records.reserve(queue.size());
  newest = 0;
  while (auto r = queue.pop()) {
    if (r->mtime != kUntrustedFileTime) newest = std::max(newest, r->mtime);
    records.push_back(*r);
  }
  return records;
}

// Puts `records` back on `queue` in their order, each whose time lies in the second of
// `moment_ms` or later marked untrusted.
void mark_from_second(FileMtimeQueue& queue, std::vector<FileMtimeRecord>& records,
                      std::uint64_t moment_ms) {
  const std::uint64_t racy_from = moment_ms / 1000 * 1000;
  for (FileMtimeRecord& r : records) {
    if (r.mtime >= racy_from) r.mtime = kUntrustedFileTime;
    queue.push(r);
  }
}
}  // namespace

es::Hash file_mtime_key_of(const Repository& repository, std::string_view path) {
  storage::Context id;
  std::memcpy(id.bytes.data(), repository.repository_id.data(), 16);
  return storage::file_mtime_key(
      id, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(path.data()),
                                        path.size()));
}

void FileMtimeQueue::push(const FileMtimeRecord& record) {
  std::lock_guard lock(mu_);
  records_.push_back(record);
}

std::optional<FileMtimeRecord> FileMtimeQueue::pop() {
  std::lock_guard lock(mu_);
  if (records_.empty()) return std::nullopt;
  FileMtimeRecord r = records_.front();
  records_.pop_front();
  return r;
}

std::size_t FileMtimeQueue::size() const {
  std::lock_guard lock(mu_);
  return records_.size();
}

void mark_racy_file_mtimes(FileMtimeQueue& queue, std::uint64_t now_ms) {
  std::uint64_t newest = 0;
  std::vector<FileMtimeRecord> records = drain(queue, newest);
  mark_from_second(queue, records, std::min(newest, now_ms));
}

void mark_racy_file_mtimes(FileMtimeQueue& queue) {
  mark_racy_file_mtimes(queue, file_mtime_clock_ms());
}

void mark_racy_file_mtimes_since(FileMtimeQueue& queue, std::uint64_t read_from_ms) {
  std::uint64_t newest = 0;
  std::vector<FileMtimeRecord> records = drain(queue, newest);
  mark_from_second(queue, records, read_from_ms);
}

std::uint64_t file_mtime_clock_ms() {
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  return now > 0 ? static_cast<std::uint64_t>(now) : 0;
}

void flush_file_mtimes(FileMtimeQueue& queue, const Repository& repository, rt::SleepClock& clock) {
  std::uint64_t newest = 0;
  std::vector<FileMtimeRecord> records = drain(queue, newest);
  if (records.empty()) return;
  auto context = current_execution_context();
  if (context && context->globals.dry_run) return;
  if (!repository.write_token || !repository.mutable_store) return;

  // Shards by first key byte, each stored in queue order by one thread. A few threads take the
  // shards in turn: a task per shard on the elastic blocking pool was a thread per shard, 256
  // of them at a big commit's end, each with its stack and allocator heap.
  auto shards = std::make_shared<std::array<std::vector<FileMtimeRecord>, 256>>();
  for (const auto& r : records) (*shards)[r.key.bytes[0]].push_back(r);
  std::size_t filled = 0;
  for (const auto& shard : *shards) filled += shard.empty() ? 0 : 1;
  auto next = std::make_shared<std::atomic<std::size_t>>(0);
  const std::size_t threads =
      std::min(filled, std::max<std::size_t>(4, std::thread::hardware_concurrency()));
  rt::TaskSet<bool> tasks;
  const auto store = repository.mutable_store;
  const storage::Partition partition = repository.partition();
  for (std::size_t t = 0; t < threads; ++t) {
    tasks.spawn([store, partition, shards, next] {
      for (std::size_t i; (i = next->fetch_add(1)) < shards->size();) {
        for (const auto& r : (*shards)[i]) {
          es::Hash value;
          std::memcpy(value.bytes.data(), &r.mtime, 8);
          (void)store->store(partition, r.key, value, 0);
        }
      }
      return true;
    });
  }
  while (tasks.join_next()) {
  }

  if (repository.worktree.empty()) return;
  const auto probe = repository.repository_folder() / "mtime-probe";
  const std::uint8_t zero = 0;
  for (;;) {
    auto written = io::io_write_file(probe, std::span<const std::uint8_t>(&zero, 1));
    if (!written) return;
    const std::int64_t ns = written->modified_ns;
    const std::uint64_t t = ns > 0 ? static_cast<std::uint64_t>(ns) / 1000000 : 0;
    if (newest < t) return;
    if (newest - t > kMostAheadMs) {
      // A clock that far behind the recorded times is not caught up by waiting.
      if (base::log_level_enabled(base::kLogWarn)) {
        base::vorn_log(base::kLogWarn, kTarget,
                       "File modification times lie " + std::to_string(newest - t) +
                           " ms ahead of the file system clock; not waiting for it");
      }
      return;
    }
    clock.sleep_for(std::chrono::milliseconds(1), rt::CancellationToken());
  }
}

bool instance_path_missing(std::string_view path) {
  if (path.empty()) return false;
  return !io::io_file_metadata(std::filesystem::path(path)).has_value();
}

}  // namespace vorn::revision
