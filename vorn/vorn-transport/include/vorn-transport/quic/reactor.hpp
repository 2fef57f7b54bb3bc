#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vorn::transport::quic {

// One thing the reactor drives: a socket to read when it is readable, and a timer.
class ReactorHandler {
 public:
  virtual ~ReactorHandler() = default;
  // The socket became readable.
  virtual void on_readable() = 0;
  // The steady-clock nanosecond time of the next timer, or UINT64_MAX for none.
  virtual std::uint64_t next_expiry_ns() = 0;
  // The timer is due.
  virtual void on_expiry() = 0;
};

// The thread that owns every QUIC connection of the process: an epoll over their UDP sockets,
// an eventfd for work handed over from other threads, and the connections' timers. ngtcp2 is
// not thread-safe, so everything that touches a connection runs here. Thread-safe to post to.
class Reactor {
 public:
  // Starts the thread under `thread_name` (cut to 15 bytes).
  explicit Reactor(std::string thread_name);
  // Stops the thread; work still queued is dropped.
  ~Reactor();
  Reactor(const Reactor&) = delete;
  Reactor& operator=(const Reactor&) = delete;

  // The process's reactor, started on first use; its thread is numbered like the network
  // runtime's threads.
  static std::shared_ptr<Reactor> shared();

  // Runs `fn` on the reactor thread, after what was posted before it.
  void post(std::function<void()> fn);
  // Runs `fn` on the reactor thread and waits for it (at once when already there).
  void run_and_wait(const std::function<void()>& fn);

  // On the reactor thread only: watch `fd` for reading on behalf of `handler` (until
  // remove), and forget a handler.
  void add(int fd, ReactorHandler* handler);
  void remove(int fd, ReactorHandler* handler);

  bool on_reactor_thread() const;

  static std::uint64_t now_ns();

 private:
  // What the loop works on. The thread holds it too: the last handle of a reactor may go on
  // the reactor's own thread (a connection freed by the work it posted), and the loop must
  // then finish its round on state that is still there.
  struct Loop;
  std::shared_ptr<Loop> loop_;
  std::thread thread_;
};

}  // namespace vorn::transport::quic
