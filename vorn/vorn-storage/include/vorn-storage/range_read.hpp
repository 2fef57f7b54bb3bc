#pragma once

#include <cstdint>
#include <span>

#include "facilities/runtime/join_handle.hpp"
#include "vorn-io/io_error.hpp"
#include "vorn-io/io_file.hpp"
#include "vorn-storage/fragment.hpp"

namespace vorn::storage {

// A block of a file read ahead of use: its bytes and the file offset of the first one.
struct ReadBlock {
  IoBytes bytes;
  std::uint64_t base = 0;
};

// Starts reading exactly `length` bytes at `offset` on the blocking pool; joining gives the
// block or the read's error (a file ending early: "file ended before the requested read
// length").
facilities::runtime::JoinHandle<io::IoResult<ReadBlock>> spawn_range_read(const io::IoFile& file,
                                                                          std::uint64_t offset,
                                                                          std::size_t length);

// The bytes [start, end) of the file inside `block`, without copying. REQUIRES:
// block.base <= start <= end <= block.base + block.bytes.size() (a caller defect otherwise).
std::span<const std::uint8_t> read_window(const ReadBlock& block, std::uint64_t start,
                                          std::uint64_t end);

}  // namespace vorn::storage
