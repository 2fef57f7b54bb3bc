/*
 * Starts named threads, detached or joinable, through one shared helper that passes the name and
 * body to the new thread in a heap object.
 */
#include "thread_start.hpp"

#include <pthread.h>

#include <memory>

namespace vorn::io::detail {

namespace {

struct Start {
  std::string name;
  std::function<void()> body;
};

void* thread_entry(void* arg) {
  // Takes ownership of the object from start_thread, so name and body live until the body has
  // returned.
  std::unique_ptr<Start> start(static_cast<Start*>(arg));
  pthread_setname_np(pthread_self(), start->name.c_str());
  start->body();
  return nullptr;
}

int start_thread(const std::string& name, std::function<void()> body, bool detached,
                 pthread_t* out) {
  auto* start = new Start{name, std::move(body)};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  if (detached) pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  // On success the new thread owns `start` and may already have freed it, so only the failure
  // branch below may touch it.
  int rc = pthread_create(&thread, &attr, thread_entry, start);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete start;
    return rc;
  }
  // A joinable thread is named before this returns, so its name is visible at once; a
  // detached one may already be gone, so it only names itself.
  if (!detached) pthread_setname_np(thread, name.c_str());
  if (out) *out = thread;
  return 0;
}

}  // namespace

std::string thread_name(std::string_view prefix, std::uint64_t n) {
  std::string name = std::string(prefix) + std::to_string(n);
  // With prefix "vorn-io-" seven digits fit: 12345678 yields "vorn-io-1234567", so very large
  // numbers can share a name. A longer name would be rejected by pthread_setname_np.
  if (name.size() > 15) name.resize(15);
  return name;
}

int start_detached_thread(const std::string& name, std::function<void()> body) {
  return start_thread(name, std::move(body), true, nullptr);
}

int start_joinable_thread(const std::string& name, std::function<void()> body,
                          unsigned long* handle) {
  pthread_t thread;
  int rc = start_thread(name, std::move(body), false, &thread);
  // On failure `thread` was never set, so *handle keeps its old value.
  if (rc == 0) *handle = static_cast<unsigned long>(thread);
  return rc;
}

}  // namespace vorn::io::detail
