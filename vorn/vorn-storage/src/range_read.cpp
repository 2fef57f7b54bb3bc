/*
 * Reads a byte range of a file on a blocking task and returns it with its file offset, so that
 * callers can later cut windows from it by file position.
 */
#include "vorn-storage/range_read.hpp"

#include "facilities/runtime/spawn.hpp"
#include "vorn-base/fatal.hpp"

namespace vorn::storage {

namespace rt = facilities::runtime;

rt::JoinHandle<io::IoResult<ReadBlock>> spawn_range_read(const io::IoFile& file,
                                                         std::uint64_t offset, std::size_t length) {
  return rt::spawn_blocking([file, offset, length]() -> io::IoResult<ReadBlock> {
    auto bytes = file.read_exact_at(offset, length);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    return ReadBlock{std::move(*bytes), offset};
  });
}

std::span<const std::uint8_t> read_window(const ReadBlock& block, std::uint64_t start,
                                          std::uint64_t end) {
  // With base 100 and 50 bytes, 120 to 130 yields ten bytes from index 20; end may be 150.
  if (start < block.base || end < start || end > block.base + block.bytes.size()) {
    base::fatal_error("read_window outside its block");
  }
  return block.bytes.span().subspan(start - block.base, end - start);
}

}  // namespace vorn::storage
