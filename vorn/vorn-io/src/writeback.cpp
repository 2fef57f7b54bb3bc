#include "vorn-io/writeback.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>

#include "thread_start.hpp"

namespace vorn::io {

namespace {

struct Request {
  IoFile file;  // holds the descriptor open until the request has run
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

struct Starter {
  std::mutex mu;
  std::condition_variable wake;
  std::condition_variable drained;
  std::deque<Request> queue;
  bool running = false;  // a request taken off the queue is being handed to the system
  pid_t owner = 0;       // the process whose thread serves the queue (none after a fork)
};

Starter& starter() {
  static Starter* s = new Starter();  // requests may be queued by threads that outlive main
  return *s;
}

// Bytes handed to the system between two requests that what the disk holds be made durable.
constexpr std::uint64_t kDurableStep = std::uint64_t{128} << 20;

// Asks the disk to make durable what it has been given so far: the writes started above
// reach a volatile disk cache (or a host's page cache, under a virtual disk) and would
// otherwise all be flushed by the writer's own sync at the end, which then waits for
// gigabytes instead of the last step. Done through a descriptor of its own: a sync takes a
// write error it reports from the descriptor it was called on, and the writer's later sync
// of its own descriptor must still see it. Best effort: a failure is dropped.
void request_durable(int fd) {
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  const int own = ::open(self.c_str(), O_RDONLY | O_CLOEXEC);
  if (own < 0) return;
  (void)::fdatasync(own);
  ::close(own);
}

void serve(Starter& s) {
  std::uint64_t since_durable = 0;
  std::unique_lock lock(s.mu);
  for (;;) {
    s.wake.wait(lock, [&] { return !s.queue.empty(); });
    Request r = std::move(s.queue.front());
    s.queue.pop_front();
    s.running = true;
    lock.unlock();
    // Starts the writes of the range's dirty pages and waits for none of them; it may block
    // while the disk's queue is full, which is why it runs here and not in the writer.
    (void)::sync_file_range(r.file.native_handle(), static_cast<off_t>(r.offset),
                            static_cast<off_t>(r.length), SYNC_FILE_RANGE_WRITE);
    since_durable += r.length;
    if (since_durable >= kDurableStep) {
      since_durable = 0;
      request_durable(r.file.native_handle());
    }
    r = Request{};
    lock.lock();
    s.running = false;
    if (s.queue.empty()) s.drained.notify_all();
  }
}

}  // namespace

void io_start_writeback(const IoFile& file, std::uint64_t offset, std::uint64_t length) {
  if (!file.is_open() || length == 0) return;
  Starter& s = starter();
  std::lock_guard lock(s.mu);
  if (s.owner != ::getpid()) {
    // First use, or a forked child, which has no copy of the parent's thread.
    s.queue.clear();
    s.running = false;
    if (detail::start_detached_thread("vorn-writeback", [&s] { serve(s); }) != 0) return;
    s.owner = ::getpid();
  }
  if (!s.queue.empty()) {
    Request& last = s.queue.back();
    if (last.file.native_handle() == file.native_handle() &&
        last.offset + last.length == offset) {
      last.length += length;
      return;
    }
  }
  s.queue.push_back(Request{file, offset, length});
  s.wake.notify_one();
}

void io_writeback_drain() {
  Starter& s = starter();
  std::unique_lock lock(s.mu);
  if (s.owner != ::getpid()) return;
  s.drained.wait(lock, [&] { return s.queue.empty() && !s.running; });
}

}  // namespace vorn::io
