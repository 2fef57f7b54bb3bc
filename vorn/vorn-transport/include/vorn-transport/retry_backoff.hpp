#pragma once

#include <cstdint>

#include "facilities/runtime/cancellation_token.hpp"
#include "vorn-base/retry_backoff.hpp"

namespace vorn::transport {

// The back-off of the call frame and the channel: the library's one retry budget with the
// transport's sets of values. Owned by the loop that uses it.
struct RetryBackoff : base::RetryBackoff {
  // 50 ms doubling to 10 s, 60 waits: a throttling server (RESOURCE_EXHAUSTED).
  static RetryBackoff throttling() { return {50, 10000, 0, 60, 0.1f}; }
  // 1 s, then 1.9 s (2 s with the jitter's 100 ms at most), 10 waits: reconnecting a channel.
  // A call waits for the reconnect, so a server that is back is tried again within 2 s.
  static RetryBackoff reconnection() { return {1000, 1900, 0, 10, 0.1f}; }
};

// The library's back-off wait (vorn-base) on the seam's clock, r from the jitter seam.
bool backoff_wait(RetryBackoff& backoff, const facilities::runtime::CancellationToken& token = {});

// The library's general wait between attempts: the same rule under its other name.
inline bool retry_backoff_sleep(RetryBackoff& backoff,
                                const facilities::runtime::CancellationToken& token = {}) {
  return backoff_wait(backoff, token);
}

}  // namespace vorn::transport
