#pragma once

#include <cstdint>

#include "facilities/runtime/cancellation_token.hpp"
#include "facilities/runtime/clock.hpp"

namespace vorn::base {

// The budget of one retry loop: a delay that doubles up to a ceiling, a number of waits and
// a jitter factor. Owned by the loop that uses it, never shared; the transport's and the
// storage's retry loops each name their own sets of values.
struct RetryBackoff {
  std::uint64_t next_delay_ms = 0;
  std::uint64_t max_delay_ms = 0;
  std::uint64_t waits_done = 0;
  std::uint64_t max_waits = 0;
  float jitter_factor = 0.0f;
};

// The jitter of one wait for a random r in [0, 1): r * jitter * next delay in single
// precision, saturated to an integer, at most 100 ms.
std::uint64_t backoff_jitter_ms(const RetryBackoff& backoff, float r);

// Refuses (false, no wait) once max_waits waits ran. Otherwise sleeps next delay plus the
// jitter on `clock`, r from the top 24 bits of `draw` (a uniform 32-bit value); then doubles
// the delay (saturating) up to the maximum, counts the wait and returns true. A cancelled
// `token` stops the sleep, leaves the budget unchanged and returns false.
bool backoff_wait(RetryBackoff& backoff, facilities::runtime::SleepClock& clock, std::uint32_t draw,
                  const facilities::runtime::CancellationToken& token);

}  // namespace vorn::base
