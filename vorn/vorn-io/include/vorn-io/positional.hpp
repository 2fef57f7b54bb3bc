#pragma once

#include <cstddef>
#include <cstdint>

#include "vorn-io/io_error.hpp"

namespace vorn::io {

// One positional read of at most `len` bytes (capped at 4294967295) at `offset` on the
// calling thread; the file position is not used or moved, so concurrent reads and writes of
// one file do not disturb each other. Returns the byte count; 0 at or past the end of the
// file. An interrupted call is repeated.
IoResult<std::size_t> pread_blocking(int fd, std::uint8_t* buf, std::size_t len,
                                     std::uint64_t offset);

// The write counterpart of pread_blocking; returns the byte count accepted.
IoResult<std::size_t> pwrite_blocking(int fd, const std::uint8_t* data, std::size_t len,
                                      std::uint64_t offset);

// Reads exactly `len` bytes at `offset` with repeated positional reads; a read of 0 bytes
// before the end fails with UnexpectedEof and `eof_message`.
IoResult<void> pread_exact_blocking(int fd, std::uint8_t* buf, std::size_t len,
                                    std::uint64_t offset, const char* eof_message);

// Writes all of `data` at `offset`; a write of 0 bytes fails with WriteZero
// "file refused further writes".
IoResult<void> pwrite_all_blocking(int fd, const std::uint8_t* data, std::size_t len,
                                   std::uint64_t offset);

}  // namespace vorn::io
