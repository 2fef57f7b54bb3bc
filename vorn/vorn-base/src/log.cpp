#include "vorn-base/log.hpp"

#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <thread>

namespace vorn::base {
namespace {

struct Registration {
  std::shared_mutex mutex;
  LogCallback callback = nullptr;
  void* user = nullptr;
  std::atomic<int> running{0};  // callback calls under way
};

thread_local int t_in_callback = 0;

Registration& registration() {
  static Registration* r = new Registration;  // never destroyed: logging may run at exit
  return *r;
}

std::atomic<std::uint32_t> g_filter{kLogInfo};

}  // namespace

void set_log_callback(LogCallback cb, void* user) {
  Registration& r = registration();
  std::unique_lock lock(r.mutex);
  r.callback = cb;
  r.user = user;
  lock.unlock();
  // A caller may free what the old callback writes to as soon as this returns: wait for calls
  // already running (not from inside a callback, which would wait on itself).
  if (t_in_callback == 0) {
    while (r.running.load(std::memory_order_acquire) != 0) std::this_thread::yield();
  }
}

void set_max_log_level(std::uint32_t filter) {
  g_filter.store(filter > kLogOff ? kLogOff : filter, std::memory_order_relaxed);
}

std::uint32_t max_log_level() { return g_filter.load(std::memory_order_relaxed); }

bool log_level_enabled(std::uint32_t level) {
  if (level >= kLogFatal) return true;
  return level >= g_filter.load(std::memory_order_relaxed);
}

void vorn_log(std::uint32_t level, std::string_view target, std::string_view message) {
  Registration& r = registration();
  LogCallback callback;
  void* user;
  {
    // Released before the call, so a callback that logs again cannot deadlock on the lock.
    std::shared_lock lock(r.mutex);
    callback = r.callback;
    user = r.user;
  }
  if (callback != nullptr) {
    r.running.fetch_add(1, std::memory_order_acq_rel);
    ++t_in_callback;
    callback(level, target, message, user);
    --t_in_callback;
    r.running.fetch_sub(1, std::memory_order_acq_rel);
  }
}

}  // namespace vorn::base
