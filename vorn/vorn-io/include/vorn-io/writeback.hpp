#pragma once

#include <cstdint>

#include "vorn-io/io_file.hpp"

namespace vorn::io {

// Asks the system to start writing `length` bytes of `file` from `offset` to the disk, and
// returns at once: the request is queued for one background thread, which may block while
// the disk's queue is full without holding up the caller. A later sync of the file then finds
// those bytes written, or under way, instead of starting them all at once. Best effort: a
// failure is dropped (the sync that follows reports the disk's errors), and nothing is
// promised about when the bytes reach the disk. Requests for the same file that follow on
// from each other are merged. After every 128 MiB handed on, the thread also asks the disk to
// make durable what it holds, so that a closing sync after a long write waits for the last
// stretch only. Thread-safe.
void io_start_writeback(const IoFile& file, std::uint64_t offset, std::uint64_t length);

// Blocks until every request queued before the call has been handed to the system (tests).
void io_writeback_drain();

}  // namespace vorn::io
