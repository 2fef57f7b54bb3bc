#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace vorn::testing {

// A TCP proxy on 127.0.0.1 in front of a loopback port. Its mode decides what a client sees:
// Forward passes bytes both ways; Refuse closes the listening socket (connections refused);
// Silent accepts and never answers, and holds what the connections already open send (a
// stopped server); cut() drops every open connection at once. silent_for(n) is Silent for the
// next n connections it accepts, then Forward: a stopped server that answers again after that
// many connection attempts (the held ones stay silent). set_delay() makes the link far:
// every chunk, in each direction, is passed on that long after it arrived (a connection's own
// set-up included), while the chunks behind it keep arriving.
// Thread-safe.
class TcpProxy {
 public:
  enum class Mode { Forward, Refuse, Silent };
  explicit TcpProxy(int target_port);
  ~TcpProxy();

  int port() const { return port_; }
  void set_mode(Mode mode);
  void silent_for(int connections);
  // The one-way delay of every chunk; zero (the default) passes each at once.
  void set_delay(std::chrono::milliseconds delay);
  void cut();
  int accepted() const { return accepted_.load(); }
  // The connections passed on to the server that are still open: none once every channel of
  // this process to the proxy is gone.
  int forwarding() const { return forwarding_.load(); }

 private:
  void listen_now();
  void accept_loop();
  void pump(int a, int b);

  int target_port_;
  int port_ = 0;
  int listen_fd_ = -1;
  std::atomic<Mode> mode_{Mode::Forward};
  std::atomic<std::chrono::milliseconds::rep> delay_ms_{0};
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::atomic<int> silent_left_{0};
  std::atomic<int> forwarding_{0};
  std::mutex lock_;
  std::vector<int> open_fds_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace vorn::testing
