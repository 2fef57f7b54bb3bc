// The reply frames a service sends, read from a socket as a client reads them, one frame at a
// time and through the buffered receiver: any bytes end in messages, the end of the stream or
// an error, without a crash, a leak or an allocation sized from an announced length.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "vorn/local_service.hpp"
#include "vorn/service_request.hpp"

namespace {

// Both ends of a stream that holds `data` and then ends.
bool stream_of(const std::uint8_t* data, std::size_t size, vorn::LocalSocket& reader) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return false;
  int buffer = 1 << 20;
  ::setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  ::setsockopt(fds[0], SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  for (std::size_t sent = 0; sent < size;) {
    const ssize_t n = ::send(fds[1], data + sent, size - sent, MSG_NOSIGNAL);
    if (n <= 0) {
      ::close(fds[0]);
      ::close(fds[1]);
      return false;
    }
    sent += static_cast<std::size_t>(n);
  }
  ::close(fds[1]);
  reader = vorn::LocalSocket(fds[0]);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > (1 << 19)) return -1;
  {
    vorn::LocalSocket socket;
    if (!stream_of(data, size, socket)) return 0;
    for (int frames = 0; frames < 1000; ++frames) {
      auto got = vorn::read_service_message(socket);
      if (!got || !*got) break;
    }
  }
  {
    vorn::LocalSocket socket;
    if (!stream_of(data, size, socket)) return 0;
    vorn::ServiceReceiver receiver(socket);
    for (int frames = 0; frames < 1000; ++frames) {
      auto got = receiver.next();
      if (!got || !*got) break;
    }
  }
  return 0;
}
