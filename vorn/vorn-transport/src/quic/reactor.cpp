#include "vorn-transport/quic/reactor.hpp"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <ctime>

#include "facilities/runtime/thread_name.hpp"
#include "vorn-base/runtime.hpp"

namespace vorn::transport::quic {

std::uint64_t Reactor::now_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::uint64_t(ts.tv_sec) * 1'000'000'000ULL + std::uint64_t(ts.tv_nsec);
}

struct Reactor::Loop {
  Loop() {
    epoll_fd = epoll_create1(EPOLL_CLOEXEC);
    event_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = nullptr;
    epoll_ctl(epoll_fd, EPOLL_CTL_ADD, event_fd, &ev);
  }
  ~Loop() {
    close(event_fd);
    close(epoll_fd);
  }
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  void wake() {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = write(event_fd, &one, sizeof one);
  }
  void run();

  int epoll_fd = -1;
  int event_fd = -1;
  std::mutex lock;
  std::vector<std::function<void()>> queued;
  std::vector<ReactorHandler*> handlers;  // reactor thread only
  std::atomic<bool> stop{false};
  std::thread::id thread_id;
};

Reactor::Reactor(std::string thread_name) : loop_(std::make_shared<Loop>()) {
  std::mutex started_lock;
  std::condition_variable started;
  bool ready = false;
  thread_ = std::thread([loop = loop_, name = std::move(thread_name), &started_lock, &started,
                         &ready] {
    facilities::runtime::set_current_thread_name(name);
    {
      std::lock_guard g(started_lock);
      loop->thread_id = std::this_thread::get_id();
      ready = true;
      // Under the lock: the constructor, and its condition variable, end once it is released.
      started.notify_all();
    }
    loop->run();
  });
  std::unique_lock g(started_lock);
  started.wait(g, [&] { return ready; });
}

Reactor::~Reactor() {
  loop_->stop.store(true);
  loop_->wake();
  if (!thread_.joinable()) return;
  // Released from its own thread: a join would wait for itself. The loop ends its round on
  // the state its thread holds and stops.
  if (on_reactor_thread()) {
    thread_.detach();
  } else {
    thread_.join();
  }
}

bool Reactor::on_reactor_thread() const { return std::this_thread::get_id() == loop_->thread_id; }

std::shared_ptr<Reactor> Reactor::shared() {
  static std::shared_ptr<Reactor> reactor = [] {
    // The reactor is one more thread of the network runtime's family.
    auto net = vorn::base::net_runtime_handle();
    return std::make_shared<Reactor>(net.thread_prefix() + "quic");
  }();
  return reactor;
}

void Reactor::post(std::function<void()> fn) {
  {
    std::lock_guard g(loop_->lock);
    loop_->queued.push_back(std::move(fn));
  }
  loop_->wake();
}

void Reactor::run_and_wait(const std::function<void()>& fn) {
  if (on_reactor_thread()) {
    fn();
    return;
  }
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  post([&] {
    fn();
    std::lock_guard g(m);
    done = true;
    cv.notify_all();
  });
  std::unique_lock g(m);
  cv.wait(g, [&] { return done; });
}

void Reactor::add(int fd, ReactorHandler* handler) {
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = handler;
  epoll_ctl(loop_->epoll_fd, EPOLL_CTL_ADD, fd, &ev);
  loop_->handlers.push_back(handler);
}

void Reactor::remove(int fd, ReactorHandler* handler) {
  if (fd >= 0) epoll_ctl(loop_->epoll_fd, EPOLL_CTL_DEL, fd, nullptr);
  std::erase(loop_->handlers, handler);
}

void Reactor::Loop::run() {
  epoll_event events[64];
  while (!stop.load()) {
    std::uint64_t next = UINT64_MAX;
    for (ReactorHandler* h : handlers) next = std::min(next, h->next_expiry_ns());
    // Timers to the nanosecond: pacing and acknowledgement timers are far below a millisecond.
    timespec wait{};
    timespec* timeout = nullptr;
    if (next != UINT64_MAX) {
      std::uint64_t now = now_ns();
      std::uint64_t left = next <= now ? 0 : std::min<std::uint64_t>(next - now, 60'000'000'000ULL);
      wait.tv_sec = static_cast<time_t>(left / 1'000'000'000ULL);
      wait.tv_nsec = static_cast<long>(left % 1'000'000'000ULL);
      timeout = &wait;
    }
    int n = epoll_pwait2(epoll_fd, events, 64, timeout, nullptr);
    if (n < 0 && errno != EINTR) break;
    for (int i = 0; i < n; ++i) {
      if (events[i].data.ptr == nullptr) {
        std::uint64_t count;
        [[maybe_unused]] auto r = read(event_fd, &count, sizeof count);
        continue;
      }
      auto* h = static_cast<ReactorHandler*>(events[i].data.ptr);
      // A handler removed by an earlier event of this round is skipped.
      if (std::find(handlers.begin(), handlers.end(), h) != handlers.end()) h->on_readable();
    }
    std::vector<std::function<void()>> work;
    {
      std::lock_guard g(lock);
      work.swap(queued);
    }
    for (auto& fn : work) fn();
    // Freed here, on this thread: the last of them may release the reactor itself.
    work.clear();
    std::uint64_t now = now_ns();
    // Copy: a handler may remove itself while its timer runs.
    std::vector<ReactorHandler*> due;
    for (ReactorHandler* h : handlers)
      if (h->next_expiry_ns() <= now) due.push_back(h);
    for (ReactorHandler* h : due)
      if (std::find(handlers.begin(), handlers.end(), h) != handlers.end()) h->on_expiry();
  }
}

}  // namespace vorn::transport::quic
