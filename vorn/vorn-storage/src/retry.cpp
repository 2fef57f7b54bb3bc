/*
 * Defines the retry budgets for remote and local work and runs the wait between attempts, using
 * the current task's cancellation token when the caller gives none.
 */
#include "vorn-storage/retry.hpp"

#include <random>

#include "facilities/runtime/spawn.hpp"

namespace vorn::storage {

namespace rt = facilities::runtime;

RetryPolicy RetryPolicy::remote() {
  static const std::uint64_t max_attempts = 60;
  return RetryPolicy{50, 10000, 0, max_attempts, 0.1f};
}
RetryPolicy RetryPolicy::local() { return RetryPolicy{10, 10000, 0, 100, 0.1f}; }
RetryPolicy RetryPolicy::short_local() { return RetryPolicy{10, 10000, 0, 10, 0.1f}; }

bool retry_backoff_wait(RetryPolicy& policy, rt::SleepClock& clock,
                        const rt::CancellationToken& token) {
  // One generator per thread, seeded once, so drawing a number needs no lock.
  thread_local std::mt19937 rng{std::random_device{}()};
  return base::backoff_wait(policy, clock, static_cast<std::uint32_t>(rng()), token);
}

bool retry_backoff_wait(RetryPolicy& policy, rt::SleepClock& clock) {
  return retry_backoff_wait(policy, clock, rt::current_task_token());
}

}  // namespace vorn::storage
