#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace vorn::testing {

// A TCP proxy on 127.0.0.1 in front of a loopback port. Its mode decides what a client sees:
// Forward passes bytes both ways; Refuse closes the listening socket (connections refused);
// Silent accepts and never answers, and holds what the connections already open send (a
// stopped server); cut() drops every open connection at once.
// Thread-safe.
class TcpProxy {
 public:
  enum class Mode { Forward, Refuse, Silent };
  explicit TcpProxy(int target_port);
  ~TcpProxy();

  int port() const { return port_; }
  void set_mode(Mode mode);
  void cut();
  int accepted() const { return accepted_.load(); }

 private:
  void listen_now();
  void accept_loop();
  void pump(int a, int b);

  int target_port_;
  int port_ = 0;
  int listen_fd_ = -1;
  std::atomic<Mode> mode_{Mode::Forward};
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::mutex lock_;
  std::vector<int> open_fds_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace vorn::testing
