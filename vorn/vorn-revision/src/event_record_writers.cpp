/*
 * Keeps two process-wide writer pointers, null until installed, each in its own atomic. They are
 * not swapped as a pair, so a read during an install may return one old and one new pointer.
 */
#include "vorn-revision/event_record_writers.hpp"

#include <atomic>

namespace vorn::revision {

namespace {

// Read once per event: plain atomics, no lock.
std::atomic<StatusFileWriter> g_status_file{nullptr};
std::atomic<CommitProgressWriter> g_commit_progress{nullptr};

}  // namespace

void install_event_record_writers(EventRecordWriters writers) {
  g_status_file.store(writers.status_file, std::memory_order_release);
  g_commit_progress.store(writers.commit_progress, std::memory_order_release);
}

EventRecordWriters event_record_writers() {
  return {g_status_file.load(std::memory_order_acquire),
          g_commit_progress.load(std::memory_order_acquire)};
}

}  // namespace vorn::revision
