/*
 * Finds, opens and writes to a per-user local-domain stream socket. connect_local_service derives
 * the path from the environment and hands it to connect_local_service_at, which connects and
 * compares the peer's user id before it gives the socket out. A LocalSocket owns its descriptor,
 * with -1 for none, and closes it on destruction. The two write functions borrow the socket and
 * leave it open on failure, when part of the bytes may already have been sent.
 */
#include "vorn/local_service.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace vorn {

namespace es = error_set;

namespace {

constexpr const char* kServiceFileName = "vorn_service";

// An unset, empty or relative value comes back as an empty string, so callers have one case to
// test for "not usable".
std::string env_folder(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || value[0] != '/') return {};
  return value;
}

// A connect interrupted by a signal goes on in the background; wait for its outcome.
int finish_interrupted_connect(int fd) {
  pollfd p{fd, POLLOUT, 0};
  while (::poll(&p, 1, -1) < 0) {
    if (errno != EINTR) return errno;
  }
  int error = 0;
  socklen_t length = sizeof(error);
  // SO_ERROR holds the outcome of the finished connect: 0 when it succeeded, else the errno value
  // that connect would have reported.
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) < 0) return errno;
  return error;
}

}  // namespace

LocalSocket& LocalSocket::operator=(LocalSocket&& other) noexcept {
  if (this != &other) {
    // The descriptor held so far is closed first, or it would leak. The source is left at -1, so
    // its destructor closes nothing.
    close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

LocalSocket::~LocalSocket() { close(); }

void LocalSocket::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// XDG_RUNTIME_DIR is used as given; the fallback folder is created and checked here. With no
// runtime folder, TMPDIR=/var/tmp/ and user id 1000, the result is
// /var/tmp/vorn-1000/vorn_service.
std::expected<std::string, es::TracedInternal> local_service_endpoint() {
  std::string folder = env_folder("XDG_RUNTIME_DIR");
  if (folder.empty()) {
    std::string temp = env_folder("TMPDIR");
    if (temp.empty()) temp = "/tmp";
    while (temp.size() > 1 && temp.back() == '/') temp.pop_back();
    folder = temp + "/vorn-" + std::to_string(::geteuid());
    // A folder that already exists is accepted at this step, whoever made it; the lstat below
    // decides whether it may be used.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
      return std::unexpected(es::TracedInternal::from_string("cannot create service folder " +
                                                             folder + ": " + std::strerror(errno)));
    }
    struct stat st {};
    // lstat does not follow a symbolic link, so a link in the folder's place fails S_ISDIR. The
    // mask 077 picks the group and other bits: mode 0750 leaves 050 and is refused, 0700 leaves 0.
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
        (st.st_mode & 077) != 0) {
      return std::unexpected(es::TracedInternal::from_string(
          "service folder " + folder + " is not a private folder of this user"));
    }
  }
  if (folder.back() != '/') folder += '/';
  return folder + kServiceFileName;
}

std::expected<LocalSocket, es::TracedInternal> connect_local_service() {
  auto path = local_service_endpoint();
  if (!path) return std::unexpected(std::move(path.error()));
  return connect_local_service_at(*path, ::geteuid());
}

std::expected<LocalSocket, es::TracedInternal> connect_local_service_at(const std::string& path,
                                                                        uid_t expected_uid) {
  sockaddr_un address{};
  static_assert(sizeof(address) == 110, "local-domain address record");
  // The record's 110 bytes are 2 for the family and 108 for sun_path; one of those holds the
  // terminating null, which leaves 107 for the path.
  if (path.empty() || path.size() > kMaxSocketPathLength) {
    return std::unexpected(es::TracedInternal::from_string(
        "service socket path of " + std::to_string(path.size()) +
        " bytes does not fit a local socket address (at most 107)"));
  }
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);

  LocalSocket socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int error = 0;
  if (!socket.is_open()) {
    error = errno;
  } else if (::connect(socket.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) !=
             0) {
    // Calling connect again after EINTR could report EALREADY or EISCONN, so the pending attempt
    // is waited for instead.
    error = errno == EINTR ? finish_interrupted_connect(socket.fd()) : errno;
  }
  if (error != 0) {
    return std::unexpected(
        es::TracedInternal::from_string("failed to connect: " + std::to_string(error)));
  }

  // The kernel supplies these credentials, not the peer. They are compared before the caller gets
  // the socket, so no request byte goes to a service of another user.
  ucred peer{};
  socklen_t length = sizeof(peer);
  if (::getsockopt(socket.fd(), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) {
    return std::unexpected(es::TracedInternal::from_string(
        "cannot identify the service socket's peer: " + std::to_string(errno)));
  }
  if (peer.uid != expected_uid) {
    return std::unexpected(es::TracedInternal::from_string(
        "refusing the service socket at " + path + ": it is served by another user (uid " +
        std::to_string(peer.uid) + ")"));
  }
  return socket;
}

io::IoResult<void> write_all_or_error(const LocalSocket& socket,
                                      std::span<const std::uint8_t> bytes) {
  constexpr std::size_t kMaxSend = INT_MAX;
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error; without it the process would get
    // SIGPIPE. A send may take fewer bytes than offered, hence the loop.
    ssize_t sent =
        ::send(socket.fd(), bytes.data(), std::min(bytes.size(), kMaxSend), MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io::IoError::from_errno(errno));
    }
    if (sent == 0) {
      return std::unexpected(
          io::IoError::with_kind(io::IoErrorKind::WriteZero, "failed to write whole buffer"));
    }
    bytes = bytes.subspan(static_cast<std::size_t>(sent));
  }
  return {};
}

// The deadline is looked at when the socket's buffer is full, so bytes that fit at once are sent
// even if it has already passed.
io::IoResult<void> write_all_until(const LocalSocket& socket, std::span<const std::uint8_t> bytes,
                                   std::chrono::steady_clock::time_point deadline) {
  constexpr std::size_t kMaxSend = INT_MAX;
  while (!bytes.empty()) {
    const ssize_t sent = ::send(socket.fd(), bytes.data(), std::min(bytes.size(), kMaxSend),
                                MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent > 0) {
      bytes = bytes.subspan(static_cast<std::size_t>(sent));
      continue;
    }
    if (sent == 0) {
      return std::unexpected(
          io::IoError::with_kind(io::IoErrorKind::WriteZero, "failed to write whole buffer"));
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK)
      return std::unexpected(io::IoError::from_errno(errno));
    // Rounded up, so 0.4 ms left waits 1 ms; rounding down would give 0 and report a time-out
    // early.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      return std::unexpected(
          io::IoError::with_kind(io::IoErrorKind::TimedOut, "the peer did not read in time"));
    }
    pollfd p{socket.fd(), POLLOUT, 0};
    // Whether poll ends by readiness, time-out or a signal, the loop tries send once more before
    // it tests the deadline again.
    if (::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), INT_MAX))) < 0 &&
        errno != EINTR)
      return std::unexpected(io::IoError::from_errno(errno));
  }
  return {};
}

// Moving the connection into a local takes the descriptor from the caller's object, and it is
// closed before this returns. A connection that holds an error is dropped silently.
void close_socket(std::expected<LocalSocket, es::TracedInternal>&& connection) {
  auto released = std::move(connection);
  if (released) released->close();
}

}  // namespace vorn
