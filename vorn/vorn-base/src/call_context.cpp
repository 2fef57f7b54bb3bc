/*
 * Picks the worker pool for the calling thread, trying its vorn runtime, then its current pool,
 * then the main runtime, and runs sleeps under the current task's token.
 */
#include "vorn-base/call_context.hpp"

#include <facilities/runtime/timer.hpp>

namespace vorn::base {

namespace rt = facilities::runtime;

rt::PoolHandle call_context_pool() {
  if (auto runtime = current_vorn_runtime()) return runtime->workers();
  if (auto pool = rt::PoolHandle::current()) return *pool;
  return main_runtime_handle().workers();
}

bool sleep(std::chrono::nanoseconds duration) {
  if (duration <= std::chrono::nanoseconds::zero()) return true;
  return rt::sleep(std::chrono::duration_cast<rt::Clock::duration>(duration),
                   rt::current_task_token());
}

}  // namespace vorn::base
