#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace vorn::testing {

// A raw HTTP/2 peer on 127.0.0.1 (a free port) that speaks just enough of the protocol to take
// gRPC calls (settings, pings, window updates) and then misbehaves on each call's reply as its
// mode says. Each connection is served by a thread of its own; the peer stops by itself after
// 60 s, after `kMaxConnections` connections, or when destroyed. Test support only.
class HostilePeer {
 public:
  enum class Mode {
    // Reply headers, then one message announcing `announced` bytes whose body trickles in as
    // fast as the client's flow-control window lets it (up to 1 GiB).
    Trickle,
    // Accept every call and never answer it; settings and pings are answered.
    Silent,
    // Reply headers and ten bytes of a 1000-byte message, then close the connection.
    CloseMidReply,
    // Accept every call, never answer it and never acknowledge a ping.
    DeafToPings,
    // Accept the connection and never send a byte (no settings, no acknowledgement).
    SilentAfterAccept,
    // Reply headers and the prefix of a 1000-byte message, then one byte of it every 100 ms.
    SlowTrickle,
  };
  static constexpr int kMaxConnections = 16;

  explicit HostilePeer(Mode mode, std::uint32_t announced = 0x7ffffff0);
  ~HostilePeer();
  HostilePeer(const HostilePeer&) = delete;
  HostilePeer& operator=(const HostilePeer&) = delete;

  int port() const { return port_; }
  // Message bytes sent on every connection so far (prefix and body).
  std::uint64_t bytes_sent() const { return sent_.load(); }
  int connections() const { return connections_.load(); }
  // Calls (request header blocks) seen on every connection.
  int calls() const { return calls_.load(); }

 private:
  void accept_loop();
  void serve(int fd);

  Mode mode_;
  std::uint32_t announced_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> sent_{0};
  std::atomic<int> connections_{0};
  std::atomic<int> calls_{0};
  std::mutex lock_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace vorn::testing
