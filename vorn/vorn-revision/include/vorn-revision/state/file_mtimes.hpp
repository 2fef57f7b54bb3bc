#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>

#include "facilities/runtime/clock.hpp"
#include "vorn-error-set/address.hpp"
#include "vorn-revision/repository.hpp"

namespace vorn::revision {

// The modification time a working-tree writer read back for one file it wrote: the key made
// by file_mtime_key from the repository id and the file's path, and the time in ms since
// 1970.
struct FileMtimeRecord {
  error_set::Hash key;
  std::uint64_t mtime = 0;
};

// The mutable-store key of the recorded modification time of `path` (a repository path) in
// `repository`.
error_set::Hash file_mtime_key_of(const Repository& repository, std::string_view path);

// The records of one operation. Any number of writers push at once; one flush drains it.
class FileMtimeQueue {
 public:
  void push(const FileMtimeRecord& record);
  std::optional<FileMtimeRecord> pop();
  std::size_t size() const;

 private:
  mutable std::mutex mu_;
  std::deque<FileMtimeRecord> records_;
};

// Stores the queued records in the mutable store (key kind 0, value: mtime little-endian
// then 24 zero bytes), one task per first key byte, then rewrites the probe file
// "mtime-probe" in the repository folder every 1 ms (on `clock`) until its modification time
// is later than the newest record. Nothing with an empty queue, under dry_run, or without
// write access; no probe without a working tree. A newest record more than 2 s ahead of the
// probe's time is not waited for (a warning instead). Never fails.
void flush_file_mtimes(
    FileMtimeQueue& queue, const Repository& repository,
    facilities::runtime::SleepClock& clock = facilities::runtime::system_clock());

// Whether a registered working copy's path is gone: false for the empty path, true when its
// metadata cannot be read.
bool instance_path_missing(std::string_view path);

}  // namespace vorn::revision
