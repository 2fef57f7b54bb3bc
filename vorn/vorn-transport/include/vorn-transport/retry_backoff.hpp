#pragma once

#include <cstdint>

#include "facilities/runtime/cancellation_token.hpp"

namespace vorn::transport {

// The back-off of the call frame. Owned by the loop that uses it.
struct RetryBackoff {
  std::uint64_t next_delay_ms;
  std::uint64_t max_delay_ms;
  std::uint64_t waits_done;
  std::uint64_t max_waits;
  float jitter_factor;

  // 50 ms doubling to 10 s, 60 waits: a throttling server (RESOURCE_EXHAUSTED).
  static RetryBackoff throttling() { return {50, 10000, 0, 60, 0.1f}; }
  // 1 s doubling to 30 s, 10 waits: reconnecting a channel.
  static RetryBackoff reconnection() { return {1000, 30000, 0, 10, 0.1f}; }
};

// Refuses (false, no wait) once max_waits waits ran. Otherwise sleeps next delay plus
// min(r * jitter * next delay, 100) ms, r from the jitter seam's top 24 bits, on the seam's
// clock; then doubles the delay up to the maximum, counts the wait and returns true.
// A cancelled `token` stops the sleep, leaves the record unchanged and returns false.
bool backoff_wait(RetryBackoff& backoff, const facilities::runtime::CancellationToken& token = {});

// The library's general wait between attempts: the same rule under its other name.
inline bool retry_backoff_sleep(RetryBackoff& backoff,
                                const facilities::runtime::CancellationToken& token = {}) {
  return backoff_wait(backoff, token);
}

}  // namespace vorn::transport
