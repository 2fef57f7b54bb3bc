/*
 * Sleeps between retries, doubling the delay up to a maximum and adding a random jitter of at most
 * 100 ms.
 */
#include "vorn-base/retry_backoff.hpp"

#include <algorithm>
#include <chrono>
#include <limits>

namespace vorn::base {

std::uint64_t backoff_jitter_ms(const RetryBackoff& b, float r) {
  const float j = (r * b.jitter_factor) * static_cast<float>(b.next_delay_ms);
  std::uint64_t v = 0;
  // Written as a negation so that NaN also ends up as 0; converting NaN or a value of 2^64 or more
  // to an integer would be undefined.
  if (!(j > 0.0f)) {
    v = 0;
  } else if (j >= 18446744073709551616.0f) {
    v = std::numeric_limits<std::uint64_t>::max();
  } else {
    v = static_cast<std::uint64_t>(j);
  }
  return std::min<std::uint64_t>(v, 100);
}

bool backoff_wait(RetryBackoff& b, facilities::runtime::SleepClock& clock, std::uint32_t draw,
                  const facilities::runtime::CancellationToken& token) {
  if (b.waits_done >= b.max_waits) return false;
  // Single precision, as the jitter was always computed: r has 24 bits.
  const float r = static_cast<float>(draw >> 8) * (1.0f / 16777216.0f);
  // For a delay of 200, a jitter factor of 0.5 and draw 0x80000000, r is 0.5 and the wait is 250
  // ms.
  const std::uint64_t ms = b.next_delay_ms + backoff_jitter_ms(b, r);
  // An unfinished sleep leaves the delay and the wait count as they were.
  if (!clock.sleep_for(std::chrono::milliseconds(ms), token)) return false;
  const std::uint64_t doubled = b.next_delay_ms > std::numeric_limits<std::uint64_t>::max() / 2
                                    ? std::numeric_limits<std::uint64_t>::max()
                                    : b.next_delay_ms * 2;
  b.next_delay_ms = std::min(b.max_delay_ms, doubled);
  b.waits_done += 1;
  return true;
}

}  // namespace vorn::base
