/*
 * Holds the process-wide limits on memory, open files, background writes and compression as
 * semaphores whose permits are kept while the resource is in use. Each is built on first use and
 * then keeps its size, so the file setting must be stored before anyone asks for a file permit.
 * Memory is counted in permits of 1024 bytes. Two of the waits also accept a reserve semaphore,
 * which lets a caller go on when the main one is exhausted.
 */
#include "vorn-storage/concurrency.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <sys/resource.h>

#include "vorn-base/log.hpp"
#include "vorn-base/processor_count.hpp"

namespace vorn::storage {

namespace rt = facilities::runtime;

namespace {
std::atomic<std::uint64_t> g_file_parallel_setting{0};

struct FileLimit {
  std::uint64_t count;
  rt::Semaphore semaphore;
};

// Count and semaphore are created together, so the reported count matches the permits. A setting
// of 0 means 10000.
const FileLimit& file_limit() {
  static const FileLimit* limit = [] {
    std::uint64_t n = g_file_parallel_setting.load();
    if (n == 0) n = 10000;
    if (base::log_level_enabled(base::kLogInfo)) {
      base::vorn_log(base::kLogInfo, "vorn_storage::concurrency",
                     "File parallel count limit set to " + std::to_string(n));
    }
    return new FileLimit{n, rt::Semaphore(n)};
  }();
  return *limit;
}
}  // namespace

// Raises the soft limit to the hard one once, then asks again on each call, so a refused raise
// still yields the limit in force. Gives 1024 when the query fails and 1048576 when there is no
// limit.
std::uint64_t open_file_limit() {
  static const bool raised = [] {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
    if (limit.rlim_cur < limit.rlim_max) {
      limit.rlim_cur = limit.rlim_max;
      (void)::setrlimit(RLIMIT_NOFILE, &limit);
    }
    return true;
  }();
  (void)raised;
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  return limit.rlim_cur == RLIM_INFINITY ? std::uint64_t{1} << 20 : limit.rlim_cur;
}

// Rounds up to whole KiB with a floor of 4: 100 bytes take 4 permits, 5000 take 5. The cap at the
// full budget lets an oversized request be granted once the budget is free; without it the request
// could never be met.
std::uint32_t memory_permit_count(std::uint64_t bytes) {
  std::uint64_t p = bytes / 1024 + (bytes % 1024 != 0 ? 1 : 0);
  if (p < 4) p = 4;
  if (p > kMemoryBudgetPermits) p = kMemoryBudgetPermits;
  return static_cast<std::uint32_t>(p);
}

const rt::Semaphore& memory_budget() {
  static const rt::Semaphore* budget = new rt::Semaphore(kMemoryBudgetPermits);
  return *budget;
}

MemoryPermit acquire_memory(std::uint64_t bytes) {
  // The budget is never closed and no token is passed, so the wait cannot fail.
  return std::move(*memory_budget().acquire(memory_permit_count(bytes)));
}

// Takes the permits out of `held` when it has enough. Otherwise `held` stays untouched and the
// full amount is acquired anew.
MemoryPermit split_or_acquire_memory(std::optional<MemoryPermit>& held, std::uint64_t bytes) {
  const std::uint32_t p = memory_permit_count(bytes);
  if (held && held->count() >= p) {
    if (auto part = held->split(p)) return std::move(*part);
  }
  return acquire_memory(bytes);
}

namespace {
// `n` permits of `main`, or the one permit of `reserve`, whichever comes first. Neither
// semaphore offers a wait on "either", so the two are polled in turn; each turn waits briefly
// on `main` (keeping its place in its queue that long).
rt::SemaphorePermit acquire_or_reserve(const rt::Semaphore& main, std::uint32_t n,
                                       const rt::Semaphore& reserve) {
  if (auto m = main.try_acquire(n)) return std::move(*m);
  for (;;) {
    if (auto r = reserve.try_acquire(1)) return std::move(*r);
    if (auto m = main.acquire_until(n, rt::Clock::now() + std::chrono::milliseconds(2))) {
      return std::move(*m);
    }
  }
}
}  // namespace

// A permit from `reserve` is a single one whatever `bytes` is, so the size is not charged to the
// budget in that case.
MemoryPermit acquire_store_task_permit(std::uint64_t bytes, const rt::Semaphore& reserve) {
  return acquire_or_reserve(memory_budget(), memory_permit_count(bytes), reserve);
}

std::size_t background_write_window_size() {
  static const std::size_t size =
      std::max<std::size_t>(8, static_cast<std::size_t>(std::thread::hardware_concurrency()));
  return size;
}

const rt::Semaphore& background_write_window() {
  static const rt::Semaphore* window = new rt::Semaphore(background_write_window_size());
  return *window;
}

rt::SemaphorePermit acquire_window_or_reserve(const rt::Semaphore& window,
                                              const rt::Semaphore& reserve) {
  return acquire_or_reserve(window, 1, reserve);
}

const rt::Semaphore& compression_slots() {
  static const rt::Semaphore* slots = new rt::Semaphore(
      static_cast<std::size_t>(std::max<std::uint64_t>(1, base::processor_count())));
  return *slots;
}

void set_file_parallel_count_setting(std::uint64_t count) { g_file_parallel_setting = count; }

const rt::Semaphore& file_parallel_limit() { return file_limit().semaphore; }
std::uint64_t file_parallel_limit_count() { return file_limit().count; }

std::expected<MemoryPermit, error_set::StorageError> acquire_file_permit() {
  auto p = file_parallel_limit().acquire(1);
  if (!p) {
    return std::unexpected(
        error_set::StorageError::from_message("Failed to acquire file limit permit"));
  }
  return std::move(*p);
}

}  // namespace vorn::storage
