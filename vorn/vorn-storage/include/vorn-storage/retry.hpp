#pragma once

#include <cstdint>

#include "facilities/runtime/cancellation_token.hpp"
#include "facilities/runtime/clock.hpp"

namespace vorn::storage {

// The budget of one retry loop. Never shared between loops; a loop that starts over builds a
// fresh one.
struct RetryPolicy {
  std::uint64_t delay_ms = 50;
  std::uint64_t max_delay_ms = 10000;
  std::uint64_t attempts = 0;
  std::uint64_t max_attempts = 60;
  float jitter = 0.1f;

  // Store and service calls: 50 ms doubling to 10 s, 60 waits.
  static RetryPolicy remote();
  // Pack-file reads and writes: 10 ms doubling to 10 s, 100 waits.
  static RetryPolicy local();
  // File-level storage operations: 10 ms doubling to 10 s, 10 waits.
  static RetryPolicy short_local();
};

// The jitter of one wait for a random r in [0, 1): r * jitter * delay, saturated to an
// integer, at most 100 ms.
std::uint64_t retry_jitter_ms(const RetryPolicy& policy, float r);

// Refuses (false, without waiting) once the policy's waits are spent; otherwise sleeps on
// `clock` for delay + jitter, doubles the delay up to its ceiling, counts the wait and
// returns true. A cancelled `token` ends the sleep early: false, policy unchanged.
bool retry_backoff_wait(RetryPolicy& policy, facilities::runtime::SleepClock& clock,
                        const facilities::runtime::CancellationToken& token);
bool retry_backoff_wait(RetryPolicy& policy, facilities::runtime::SleepClock& clock);

}  // namespace vorn::storage
