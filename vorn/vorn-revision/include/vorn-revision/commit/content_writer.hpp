#pragma once

#include <atomic>
#include <expected>
#include <memory>
#include <optional>

#include "facilities/runtime/clock.hpp"
#include "vorn-revision/commit/content_fan_out.hpp"
#include "vorn-revision/commit/delta_block.hpp"
#include "vorn-revision/progress_reporting.hpp"
#include "vorn-revision/state/file_mtimes.hpp"
#include "vorn-storage/write_tracker.hpp"

namespace vorn::revision {

// What every content writer of one commit shares.
struct ContentWriterShared {
  std::shared_ptr<const Repository> repository;
  SharedState state;
  // The state it was staged on (StateCommitInputs::committed); may be null.
  SharedState committed;
  std::shared_ptr<DeltaBuffer> delta;
  std::shared_ptr<CommitCounters> counts;
  // Background writes the fragment engine starts are registered here; the commit joins them.
  std::optional<storage::WriteTracker> tracker;
  // One record per file read, for the refresh after the commit.
  std::shared_ptr<FileMtimeQueue> file_records;
  // The clock the open retries wait on (null: the real one).
  std::shared_ptr<facilities::runtime::SleepClock> clock;
};

// Files up to this size are read whole and written from memory; larger ones stream through
// the content-defined chunker.
inline constexpr std::uint64_t kWholeFileLimit = 262144;

// Commits one staged file: refuses an unsettled merge conflict ("Unable to commit when {} is
// still in conflict", also when a resolved file still holds marker lines; its side files go
// unless the call is a dry run), leaves a file the view filter excludes unread, otherwise
// stores the file's content (kind by a no-follow stat; a regular file's execute bit is read
// from disk into mode bit 0) and rewrites the node with the new address, size and mode,
// clearing its staged and dirty marks. Unchanged content with an unchanged execute bit (against
// the committed node of the same id) only clears the marks, appends no delta entry and counts
// no modification. Opening is retried 10 times with growing waits on the shared clock.
std::expected<void, StateError> commit_file_content(WriteRequest request,
                                                    const ContentWriterShared& shared);

// The soft open-file limit raised to the hard one (once per process) and half of it: the most
// files the content writers hold open at once.
std::uint64_t commit_open_file_cap();

// Content writes of every commit in the process running now, and the most there ever were.
struct ContentWriteGauges {
  std::atomic<std::uint64_t> in_flight{0};
  std::atomic<std::uint64_t> peak{0};
};
const ContentWriteGauges& content_write_gauges();

}  // namespace vorn::revision
