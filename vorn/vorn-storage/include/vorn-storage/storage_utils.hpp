#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <vector>

#include "facilities/runtime/clock.hpp"
#include "vorn-error-set/error_sets.hpp"
#include "vorn-io/io_file.hpp"

namespace vorn::storage {

// Opens `path` for reading, retrying a failed open on `clock` (10 ms doubling, 10 retries:
// at most 11 attempts); the last error comes back with the context "open file: " + path.
std::expected<io::IoFile, error_set::StorageError> open_file_with_retry(
    const std::filesystem::path& path, facilities::runtime::SleepClock& clock);

// Creates `folder` and its missing parents, then flushes the parent of each folder it
// created, so the new names survive a power loss.
std::expected<void, io::IoError> create_folder_durable(const std::filesystem::path& folder);

// Removes the temporary file of a write that failed; a removal that fails for another reason
// than a missing file is logged at error level, never reported.
void remove_failed_temporary(const std::filesystem::path& tmp);

// Writes `bytes` under `path` through "<path>.tmp", flushed, and a rename over `path`; with
// `durable` the folder is flushed too. Nothing is left under `path` but the old file or the
// whole new one; a failure removes the temporary (see remove_failed_temporary).
io::IoResult<void> replace_small_file(const std::filesystem::path& path,
                                      std::span<const std::uint8_t> bytes, bool durable);

// Milliseconds since 1970-01-01 UTC (0 for a clock before it).
std::uint64_t unix_time_millis();

// The text of `path` between two byte offsets. REQUIRES: start <= end <= path.size(), both on
// character boundaries (a broken invariant otherwise).
std::string_view path_str_slice(std::string_view path, std::size_t start, std::size_t end);

// The change records the commit building collects: 12 bytes each (node id u32, 4 zero bytes,
// change kind u16, change flags u16), appended under the buffer's lock. Thread-safe.
struct ChangeRecordBuffer {
  std::mutex mu;
  std::vector<std::uint8_t> bytes;
};

// Appends the record of one node: the kind from its flags (StagedDelete 0x90 -> 2, StagedAdd
// 0x50 -> 1, StagedMove 0x110 -> 3, StagedCopy 0x210 -> 4, else 0, tested in that order),
// flag bit 0 for StagedModify (0x30), bit 1 for StagedMerge (0x410).
void append_change_record(const std::shared_ptr<ChangeRecordBuffer>& buffer, std::uint32_t node,
                          std::uint32_t node_flags);

}  // namespace vorn::storage
