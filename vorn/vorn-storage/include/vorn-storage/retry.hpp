#pragma once

#include <cstdint>

#include "facilities/runtime/cancellation_token.hpp"
#include "facilities/runtime/clock.hpp"
#include "vorn-base/retry_backoff.hpp"

namespace vorn::storage {

// The budget of one retry loop (the library's retry budget with the storage's sets of
// values). Never shared between loops; a loop that starts over builds a fresh one.
struct RetryPolicy : base::RetryBackoff {
  // Store and service calls: 50 ms doubling to 10 s, 60 waits.
  static RetryPolicy remote();
  // Pack-file reads and writes: 10 ms doubling to 10 s, 100 waits.
  static RetryPolicy local();
  // File-level storage operations: 10 ms doubling to 10 s, 10 waits.
  static RetryPolicy short_local();
};

// Refuses (false, without waiting) once the policy's waits are spent; otherwise sleeps on
// `clock` for delay + jitter, doubles the delay up to its ceiling, counts the wait and
// returns true. A cancelled `token` ends the sleep early: false, policy unchanged.
bool retry_backoff_wait(RetryPolicy& policy, facilities::runtime::SleepClock& clock,
                        const facilities::runtime::CancellationToken& token);
bool retry_backoff_wait(RetryPolicy& policy, facilities::runtime::SleepClock& clock);

}  // namespace vorn::storage
