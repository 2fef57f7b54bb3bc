/*
 * Reads and writes at explicit offsets, blocking the calling thread and leaving the descriptor's
 * file position alone. The two lower functions make one successful system call and may move fewer
 * bytes than asked. The exact and all variants loop over them, moving buffer and offset forward
 * together until the full length is done. Errors come back as values.
 */
#include "vorn-io/positional.hpp"

#include <unistd.h>

#include <cerrno>

namespace vorn::io {

namespace {
constexpr std::size_t kMaxTransfer = 0xFFFFFFFFu;
}

IoResult<std::size_t> pread_blocking(int fd, std::uint8_t* buf, std::size_t len,
                                     std::uint64_t offset) {
  // A longer request is shortened, not refused, so a caller must use the returned count.
  if (len > kMaxTransfer) len = kMaxTransfer;
  for (;;) {
    ssize_t n = ::pread(fd, buf, len, static_cast<off_t>(offset));
    if (n >= 0) return static_cast<std::size_t>(n);
    // An interrupted call moved no bytes, so the same arguments can be used again.
    if (errno == EINTR) continue;
    return std::unexpected(IoError::from_errno(errno));
  }
}

IoResult<std::size_t> pwrite_blocking(int fd, const std::uint8_t* data, std::size_t len,
                                      std::uint64_t offset) {
  if (len > kMaxTransfer) len = kMaxTransfer;
  for (;;) {
    ssize_t n = ::pwrite(fd, data, len, static_cast<off_t>(offset));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    return std::unexpected(IoError::from_errno(errno));
  }
}

IoResult<void> pread_exact_blocking(int fd, std::uint8_t* buf, std::size_t len,
                                    std::uint64_t offset, const char* eof_message) {
  std::size_t total = 0;
  while (total < len) {
    auto n = pread_blocking(fd, buf + total, len - total, offset + total);
    if (!n) return std::unexpected(n.error());
    // Zero with bytes still wanted means end of file; looping on would never finish. With len 10
    // on a file holding 6 more bytes, the first pass yields 6 and the second fails here, leaving
    // those 6 in buf.
    if (*n == 0)
      return std::unexpected(IoError::with_kind(IoErrorKind::UnexpectedEof, eof_message));
    total += *n;
  }
  return {};
}

IoResult<void> pwrite_all_blocking(int fd, const std::uint8_t* data, std::size_t len,
                                   std::uint64_t offset) {
  std::size_t total = 0;
  while (total < len) {
    auto n = pwrite_blocking(fd, data + total, len - total, offset + total);
    if (!n) return std::unexpected(n.error());
    if (*n == 0)
      return std::unexpected(
          IoError::with_kind(IoErrorKind::WriteZero, "file refused further writes"));
    total += *n;
  }
  return {};
}

}  // namespace vorn::io
