/*
 * Relays TCP connections from a loopback port to a target port, and can delay, silence, refuse or
 * cut them. An acceptor thread takes each connection, dials the target unless the proxy is silent,
 * and gives the pair to a pump thread of its own. The threads look at the mode and the stop flag
 * on each turn, while lock_ guards the listening socket, the open descriptors and the thread list.
 * Connected pairs are only shut down while threads run and are closed after the joins, so no pump
 * can meet a reused descriptor number.
 */
#include "vorn-grpc-server/tcp_proxy.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <stdexcept>
#include <string>

namespace vorn::testing {

namespace {
sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}
}  // namespace

TcpProxy::TcpProxy(int target_port) : target_port_(target_port) {
  listen_now();
  acceptor_ = std::thread([this] { accept_loop(); });
}

// The bound port is read back into port_, so listening again after Refuse takes the same port and
// clients keep their address.
void TcpProxy::listen_now() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // SO_REUSEADDR lets the port be bound again while old connections on it are still in TIME_WAIT.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  auto addr = loopback(port_);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0) {
    ::close(fd);
    throw std::runtime_error("proxy cannot listen");
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  std::lock_guard guard(lock_);
  listen_fd_ = fd;
}

TcpProxy::~TcpProxy() {
  stop_ = true;
  cut();
  {
    std::lock_guard guard(lock_);
    if (listen_fd_ >= 0) ::shutdown(listen_fd_, SHUT_RDWR);
  }
  // Joined before threads_ is swapped out, as the acceptor is the one that adds to it.
  acceptor_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard guard(lock_);
    threads.swap(threads_);
    if (listen_fd_ >= 0) ::close(listen_fd_);
  }
  for (auto& t : threads) t.join();
  for (int fd : open_fds_) ::close(fd);
}

void TcpProxy::set_mode(Mode mode) {
  // The old mode shows whether Refuse is being entered or left, so setting the same mode twice
  // neither closes nor opens the socket again. Connections already open go on in Refuse.
  auto old = mode_.exchange(mode);
  if (mode == Mode::Refuse && old != Mode::Refuse) {
    std::lock_guard guard(lock_);
    if (listen_fd_ >= 0) {
      ::close(listen_fd_);
      listen_fd_ = -1;
    }
  } else if (mode != Mode::Refuse && old == Mode::Refuse) {
    listen_now();
  }
}

void TcpProxy::silent_for(int connections) {
  // Stored before the mode, so the acceptor does not meet Silent with an old count. With 2, two
  // connections are held and the second switches back to Forward.
  silent_left_.store(connections);
  set_mode(connections > 0 ? Mode::Silent : Mode::Forward);
}

void TcpProxy::set_delay(std::chrono::milliseconds delay) { delay_ms_.store(delay.count()); }

void TcpProxy::cut() {
  std::lock_guard guard(lock_);
  // Shut down, not closed: the pumps wake with an end of stream. The listening socket is not in
  // this list, so new connections still come in.
  for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
}

void TcpProxy::accept_loop() {
  while (!stop_) {
    int lfd;
    {
      std::lock_guard guard(lock_);
      lfd = listen_fd_;
    }
    if (lfd < 0) {
      ::usleep(2000);
      continue;
    }
    pollfd p{lfd, POLLIN, 0};
    // The 20 ms limit bounds how long a stop or a changed socket goes unnoticed.
    if (::poll(&p, 1, 20) <= 0) continue;
    int client = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    accepted_.fetch_add(1);
    std::lock_guard guard(lock_);
    open_fds_.push_back(client);
    // This client stays open but never gets an upstream, so it remains unanswered even after the
    // mode returns to Forward.
    if (mode_ == Mode::Silent) {
      // Silent to Forward keeps the listening socket: the mode alone changes.
      if (silent_left_.load() > 0 && silent_left_.fetch_sub(1) == 1) mode_.store(Mode::Forward);
      continue;
    }
    int upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    auto addr = loopback(target_port_);
    // The upstream is not in open_fds_ yet, so it is closed here. The client is, so it is only
    // shut down and the destructor closes it.
    if (::connect(upstream, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(upstream);
      ::shutdown(client, SHUT_RDWR);
      continue;
    }
    open_fds_.push_back(upstream);
    forwarding_.fetch_add(1);
    threads_.emplace_back([this, client, upstream] {
      pump(client, upstream);
      forwarding_.fetch_sub(1);
    });
  }
}

// Reads from both sides into timed queues and passes each chunk on when it is due. With a delay of
// 100 ms, bytes read at 0 leave at 100 or shortly after, in the order they came.
void TcpProxy::pump(int a, int b) {
  using Clock = std::chrono::steady_clock;
  struct Chunk {
    Clock::time_point due;
    std::string bytes;
  };
  // What each side sent, waiting for its time to be passed on to the other side.
  std::deque<Chunk> queued[2];
  const int fd[2] = {a, b};
  char buf[65536];
  int ended = -1;  // the side that closed or failed: the pump ends once its bytes are passed on
  bool failed = false;
  while (!stop_ && !failed) {
    // A silent proxy holds what its open connections send, as a stopped server process does.
    if (mode_ == Mode::Silent) {
      ::usleep(2000);
      continue;
    }
    auto now = Clock::now();
    for (int i = 0; i < 2 && !failed; ++i) {
      while (!queued[i].empty() && queued[i].front().due <= now) {
        const std::string& out = queued[i].front().bytes;
        for (std::size_t off = 0; off < out.size();) {
          // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed peer
          // into an error return instead of a SIGPIPE that would end the process.
          ssize_t w = ::send(fd[1 - i], out.data() + off, out.size() - off, MSG_NOSIGNAL);
          if (w <= 0) {
            failed = true;
            break;
          }
          off += static_cast<std::size_t>(w);
        }
        if (failed) break;
        queued[i].pop_front();
      }
    }
    if (failed || (ended >= 0 && queued[ended].empty())) break;
    int wait_ms = 50;
    for (const auto& q : queued)
      if (!q.empty()) {
        // Sleeps until the next chunk is due, at most 50 ms: one due in 11.4 ms gives 12. Rounding
        // up avoids waking early and spinning on waits of zero.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(q.front().due - now).count();
        wait_ms = std::min<int>(wait_ms, static_cast<int>(std::max<long>(left, 0)));
      }
    // A closed side makes poll return at once every time, so the remaining chunks are waited for
    // with a plain sleep.
    if (ended >= 0) {
      ::usleep(static_cast<useconds_t>(wait_ms) * 1000);
      continue;
    }
    pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    if (::poll(fds, 2, wait_ms) < 0) break;
    // Read on each turn and fixed per chunk: a new delay leaves bytes already queued at their old
    // time.
    const auto delay = std::chrono::milliseconds(delay_ms_.load());
    for (int i = 0; i < 2 && ended < 0; ++i) {
      if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
        ssize_t n = ::read(fd[i], buf, sizeof buf);
        if (n <= 0) {
          ended = i;
          break;
        }
        queued[i].push_back({Clock::now() + delay, std::string(buf, static_cast<std::size_t>(n))});
      }
    }
  }
  ::shutdown(a, SHUT_RDWR);
  ::shutdown(b, SHUT_RDWR);
}

}  // namespace vorn::testing
