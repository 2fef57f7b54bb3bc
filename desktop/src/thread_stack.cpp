/*
 * Sets and measures pthread stack sizes and runs a function to completion on a thread with a
 * chosen stack size, turning pthread error codes into text.
 */
#include "desktop/thread_stack.hpp"

#include <pthread.h>

#include <cstring>

#include <facilities/runtime/thread_name.hpp>

namespace desktop {

// Starts from the current defaults so that only the stack size changes. Threads already running
// keep their stacks.
std::expected<void, std::string> set_default_thread_stack(std::size_t bytes) {
  pthread_attr_t attr;
  if (int rc = pthread_getattr_default_np(&attr); rc != 0)
    return std::unexpected(std::strerror(rc));
  int rc = pthread_attr_setstacksize(&attr, bytes);
  if (rc == 0) rc = pthread_setattr_default_np(&attr);
  pthread_attr_destroy(&attr);
  if (rc != 0) return std::unexpected(std::strerror(rc));
  return {};
}

// Zero means the attributes could not be read.
std::size_t current_thread_stack_size() {
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return 0;
  std::size_t size = 0;
  pthread_attr_getstacksize(&attr, &size);
  pthread_attr_destroy(&attr);
  return size;
}

namespace {
struct Job {
  std::string name;
  std::function<void()> fn;
};
void* run_job(void* arg) {
  auto* job = static_cast<Job*>(arg);
  facilities::runtime::set_current_thread_name(job->name);
  job->fn();
  return nullptr;
}
}  // namespace

std::expected<void, std::string> run_on_new_thread(const std::string& name, std::size_t bytes,
                                                   std::function<void()> fn) {
  // The job lives in this stack frame and the new thread uses it through a pointer, so the join
  // below must finish before returning.
  Job job{name, std::move(fn)};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  int rc = pthread_attr_setstacksize(&attr, bytes);
  pthread_t thread{};
  if (rc == 0) rc = pthread_create(&thread, &attr, run_job, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) return std::unexpected(std::strerror(rc));
  pthread_join(thread, nullptr);
  return {};
}

}  // namespace desktop
