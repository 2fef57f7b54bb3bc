#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>

#include "vorn-io/io_bytes.hpp"
#include "vorn-io/io_error.hpp"
#include "vorn-io/io_file.hpp"
#include "vorn-io/io_metadata.hpp"

namespace vorn::io {

// Whole-file reads and writes are for small files (configuration records, headers); larger
// contents go through IoFile and positional reads and writes.
inline constexpr std::uint64_t kWholeFileLimit = 8388608;

// Passes when `length` is at most kWholeFileLimit, else fails with InvalidInput
// "<length> bytes exceeds the 8388608 byte whole-file limit; open the file and use
// read_exact_at or write_all_at".
IoResult<void> whole_file_limit_check(std::uint64_t length);

// The whole file, read in one pool job. Files above the whole-file limit are refused; a
// file that shrinks while being read fails with UnexpectedEof "file shrank while reading";
// growth after the length was taken is not seen.
IoResult<IoBytes> io_read_file(const std::filesystem::path& path);

// The whole file, or its first `limit` bytes when it is longer; no whole-file limit.
IoResult<IoBytes> io_read_whole_file(const std::filesystem::path& path,
                                     std::optional<std::uint64_t> limit = std::nullopt);

struct IoHead {
  IoBytes bytes;       // the first min(size, limit) bytes
  std::uint64_t size;  // the file's length
};

// The first bytes of a file up to `limit`, with the file's size. Open failures keep their
// kind (NotFound included).
IoResult<IoHead> io_read_head(const std::filesystem::path& path, std::uint64_t limit);

// Creates or truncates `path`, writes `data`, flushes it to stable storage when `flush`,
// and returns the written file's metadata. Data above the whole-file limit is refused
// before any file is touched. A failed write can leave the file partly written; callers
// that need all-or-nothing use io_replace_file (a flushed write followed by io_rename is
// not durable: the folder is never flushed).
IoResult<IoMetadata> io_write_file(const std::filesystem::path& path,
                                   std::span<const std::uint8_t> data, bool flush = false);

// Opens `path` with `options` and writes the segments one after another from offset 0,
// flushing when `flush`. Segments must stay valid until the call returns.
IoResult<void> io_write_segmented_file(const std::filesystem::path& path,
                                       const IoOpenOptions& options,
                                       std::span<const std::span<const std::uint8_t>> segments,
                                       bool flush);

// The durable replace: writes the segments to `new_path`, flushes and closes it, renames it
// over `final_path` and flushes the folder of `final_path` (and of `new_path` when it is
// another), so a reader sees the old file or the whole new one, after a power loss too. A
// failure before the rename leaves `final_path` untouched (the new file stays; removing it
// is the caller's choice). Segments must stay valid until the call returns.
IoResult<void> io_replace_segmented_file(const std::filesystem::path& new_path,
                                         const IoOpenOptions& options,
                                         std::span<const std::span<const std::uint8_t>> segments,
                                         const std::filesystem::path& final_path);

// io_replace_segmented_file with one block of data, `new_path` created or truncated (the
// usual `new_path` is `final_path` with ".tmp" appended). Data above the whole-file limit
// is refused before any file is touched.
IoResult<void> io_replace_file(const std::filesystem::path& new_path,
                               std::span<const std::uint8_t> data,
                               const std::filesystem::path& final_path);

}  // namespace vorn::io
