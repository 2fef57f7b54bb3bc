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

Reactor::Reactor(std::string thread_name) {
  epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
  event_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = nullptr;
  epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, event_fd_, &ev);
  std::mutex started_lock;
  std::condition_variable started;
  bool ready = false;
  thread_ = std::thread([this, name = std::move(thread_name), &started_lock, &started, &ready] {
    facilities::runtime::set_current_thread_name(name);
    {
      std::lock_guard g(started_lock);
      thread_id_ = std::this_thread::get_id();
      ready = true;
      // Under the lock: the constructor, and its condition variable, end once it is released.
      started.notify_all();
    }
    run();
  });
  std::unique_lock g(started_lock);
  started.wait(g, [&] { return ready; });
}

Reactor::~Reactor() {
  stop_.store(true);
  wake();
  if (thread_.joinable()) thread_.join();
  close(event_fd_);
  close(epoll_fd_);
}

std::shared_ptr<Reactor> Reactor::shared() {
  static std::shared_ptr<Reactor> reactor = [] {
    // The reactor is one more thread of the network runtime's family.
    auto net = vorn::base::net_runtime_handle();
    return std::make_shared<Reactor>(net.thread_prefix() + "quic");
  }();
  return reactor;
}

void Reactor::wake() {
  std::uint64_t one = 1;
  [[maybe_unused]] auto n = write(event_fd_, &one, sizeof one);
}

void Reactor::post(std::function<void()> fn) {
  {
    std::lock_guard g(lock_);
    queued_.push_back(std::move(fn));
  }
  wake();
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
  epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev);
  handlers_.push_back(handler);
}

void Reactor::remove(int fd, ReactorHandler* handler) {
  if (fd >= 0) epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
  std::erase(handlers_, handler);
}

void Reactor::run() {
  epoll_event events[64];
  while (!stop_.load()) {
    std::uint64_t next = UINT64_MAX;
    for (ReactorHandler* h : handlers_) next = std::min(next, h->next_expiry_ns());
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
    int n = epoll_pwait2(epoll_fd_, events, 64, timeout, nullptr);
    if (n < 0 && errno != EINTR) break;
    for (int i = 0; i < n; ++i) {
      if (events[i].data.ptr == nullptr) {
        std::uint64_t count;
        [[maybe_unused]] auto r = read(event_fd_, &count, sizeof count);
        continue;
      }
      auto* h = static_cast<ReactorHandler*>(events[i].data.ptr);
      // A handler removed by an earlier event of this round is skipped.
      if (std::find(handlers_.begin(), handlers_.end(), h) != handlers_.end()) h->on_readable();
    }
    std::vector<std::function<void()>> work;
    {
      std::lock_guard g(lock_);
      work.swap(queued_);
    }
    for (auto& fn : work) fn();
    std::uint64_t now = now_ns();
    // Copy: a handler may remove itself while its timer runs.
    std::vector<ReactorHandler*> due;
    for (ReactorHandler* h : handlers_)
      if (h->next_expiry_ns() <= now) due.push_back(h);
    for (ReactorHandler* h : due)
      if (std::find(handlers_.begin(), handlers_.end(), h) != handlers_.end()) h->on_expiry();
  }
}

}  // namespace vorn::transport::quic
