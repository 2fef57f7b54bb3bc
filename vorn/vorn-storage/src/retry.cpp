#include "vorn-storage/retry.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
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

std::uint64_t retry_jitter_ms(const RetryPolicy& policy, float r) {
  const float j = r * policy.jitter * static_cast<float>(policy.delay_ms);
  std::uint64_t v = 0;
  if (!(j > 0.0f)) {
    v = 0;
  } else if (j >= 18446744073709551615.0f) {
    v = std::numeric_limits<std::uint64_t>::max();
  } else {
    v = static_cast<std::uint64_t>(j);
  }
  return std::min<std::uint64_t>(v, 100);
}

bool retry_backoff_wait(RetryPolicy& policy, rt::SleepClock& clock,
                        const rt::CancellationToken& token) {
  if (policy.attempts >= policy.max_attempts) return false;
  thread_local std::minstd_rand rng{std::random_device{}()};
  const float r = static_cast<float>(rng() & 0xFFFFFF) * (1.0f / 16777216.0f);
  const std::uint64_t total = policy.delay_ms + retry_jitter_ms(policy, r);
  if (!clock.sleep_for(std::chrono::milliseconds(total), token)) return false;
  policy.delay_ms = std::min(policy.delay_ms * 2, policy.max_delay_ms);
  policy.attempts += 1;
  return true;
}

bool retry_backoff_wait(RetryPolicy& policy, rt::SleepClock& clock) {
  return retry_backoff_wait(policy, clock, rt::current_task_token());
}

}  // namespace vorn::storage
