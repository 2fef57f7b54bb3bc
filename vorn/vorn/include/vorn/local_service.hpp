#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "vorn-error-set/error_set.hpp"
#include "vorn-io/io_error.hpp"

namespace vorn {

// A connected stream socket to the local Vorn service, owned by the holder and closed with
// it. Move-only; used from one thread at a time.
class LocalSocket {
 public:
  LocalSocket() = default;
  explicit LocalSocket(int fd) : fd_(fd) {}
  LocalSocket(LocalSocket&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  LocalSocket& operator=(LocalSocket&& other) noexcept;
  ~LocalSocket();

  int fd() const { return fd_; }
  bool is_open() const { return fd_ >= 0; }
  void close();

 private:
  int fd_ = -1;
};

// The largest socket path a local-domain address holds: 108 bytes with the NUL.
inline constexpr std::size_t kMaxSocketPathLength = 107;

// The path the service listens on: "vorn_service" in $XDG_RUNTIME_DIR when that is set to an
// absolute folder, else in "vorn-<uid>" below the temporary folder ($TMPDIR or /tmp), a
// folder of this user's own with mode 0700 that is created when missing. A shared temporary
// folder is never used directly, since requests carry the caller's tokens. Fails when the
// fallback folder cannot be made or is not a private folder of this user (a symbolic link,
// another owner, or group or other access).
std::expected<std::string, error_set::TracedInternal> local_service_endpoint();

// Connects to the service at local_service_endpoint(), refusing a peer of another user.
std::expected<LocalSocket, error_set::TracedInternal> connect_local_service();

// Connects a local-domain stream socket to `path` (address length: the whole 110-byte
// address record) and accepts it only when the listening peer runs as `expected_uid`.
// Errors (each a traced Internal made here): a path of 108 bytes or more, before any
// connect; "failed to connect: <errno>"; a peer of another user.
std::expected<LocalSocket, error_set::TracedInternal> connect_local_service_at(
    const std::string& path, uid_t expected_uid);

// Writes all of `bytes`, at most 2^31 - 1 bytes per send, retrying on EINTR and never
// raising SIGPIPE. A failed send gives its system error; a send of zero bytes gives
// WriteZero "failed to write whole buffer". The caller closes the socket after a failure.
io::IoResult<void> write_all_or_error(const LocalSocket& socket,
                                      std::span<const std::uint8_t> bytes);

// As write_all_or_error, waiting for room in the socket at most until `deadline`: a peer that
// has not taken all of `bytes` by then gives TimedOut "the peer did not read in time". Each
// send is non-blocking, so the socket may be in either mode.
io::IoResult<void> write_all_until(const LocalSocket& socket, std::span<const std::uint8_t> bytes,
                                   std::chrono::steady_clock::time_point deadline);

// Closes the socket when `connection` holds one, else releases the error it holds.
void close_socket(std::expected<LocalSocket, error_set::TracedInternal>&& connection);

}  // namespace vorn
