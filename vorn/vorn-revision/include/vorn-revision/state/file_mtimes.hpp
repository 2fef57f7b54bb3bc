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

// A time no file has (no modification time in ms reaches 2^63): the record of a file whose
// time cannot be trusted, so the next comparison reads the file's content.
inline constexpr std::uint64_t kUntrustedFileTime = std::uint64_t{1} << 63;

// The racy-time rule, applied to an operation's records before they are stored: a file whose
// time lies in the same second as the moment the record is taken, or later, may have been
// written again within the clock's resolution without its time moving, so its record gets
// kUntrustedFileTime. That moment is the newest queued time (every file the operation wrote
// has a time at or before the file system's clock), capped at `now_ms` for a file whose time
// lies in the future. Records in an earlier second are kept as they are, in queue order.
void mark_racy_file_mtimes(FileMtimeQueue& queue, std::uint64_t now_ms);
// The same at the wall clock's time.
void mark_racy_file_mtimes(FileMtimeQueue& queue);
// The rule for the records of an operation that read the files rather than wrote them (a
// commit hashes files whose times are their last editor's): a file whose time lies in the
// second in which the reading began (`read_from_ms`), or later, may have been written again
// after it was read without its time moving, so its record gets kUntrustedFileTime. Records
// of earlier seconds are kept as they are, in queue order.
void mark_racy_file_mtimes_since(FileMtimeQueue& queue, std::uint64_t read_from_ms);
// The wall clock in ms since 1970 (0 before it), the moment the rules above compare with.
std::uint64_t file_mtime_clock_ms();

// Stores the queued records in the mutable store (key kind 0, value: mtime little-endian
// then 24 zero bytes), one task per first key byte, then rewrites the probe file
// "mtime-probe" in the repository folder every 1 ms (on `clock`) until its modification time
// is later than the newest record (kUntrustedFileTime is no time to wait for). Nothing with an
// empty queue, under dry_run, or without write access; no probe without a working tree. A newest
// record more than 2 s ahead of the probe's time is not waited for (a warning instead). Never
// fails.
void flush_file_mtimes(
    FileMtimeQueue& queue, const Repository& repository,
    facilities::runtime::SleepClock& clock = facilities::runtime::system_clock());

// Whether a registered working copy's path is gone: false for the empty path, true when its
// metadata cannot be read.
bool instance_path_missing(std::string_view path);

}  // namespace vorn::revision
