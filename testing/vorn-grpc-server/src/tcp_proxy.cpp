#include "vorn-grpc-server/tcp_proxy.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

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

void TcpProxy::listen_now() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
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

void TcpProxy::cut() {
  std::lock_guard guard(lock_);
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
    if (::poll(&p, 1, 20) <= 0) continue;
    int client = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    accepted_.fetch_add(1);
    std::lock_guard guard(lock_);
    open_fds_.push_back(client);
    if (mode_ == Mode::Silent) continue;
    int upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    auto addr = loopback(target_port_);
    if (::connect(upstream, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(upstream);
      ::shutdown(client, SHUT_RDWR);
      continue;
    }
    open_fds_.push_back(upstream);
    threads_.emplace_back([this, client, upstream] { pump(client, upstream); });
  }
}

void TcpProxy::pump(int a, int b) {
  char buf[65536];
  pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
  while (!stop_) {
    // A silent proxy holds what its open connections send, as a stopped server process does.
    if (mode_ == Mode::Silent) {
      ::usleep(2000);
      continue;
    }
    if (::poll(fds, 2, 50) < 0) break;
    bool done = false;
    for (int i = 0; i < 2 && !done; ++i) {
      if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
        ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        if (n <= 0) {
          done = true;
          break;
        }
        int out = i == 0 ? b : a;
        for (ssize_t off = 0; off < n;) {
          ssize_t w = ::send(out, buf + off, n - off, MSG_NOSIGNAL);
          if (w <= 0) {
            done = true;
            break;
          }
          off += w;
        }
      }
    }
    if (done) break;
  }
  ::shutdown(a, SHUT_RDWR);
  ::shutdown(b, SHUT_RDWR);
}

}  // namespace vorn::testing
