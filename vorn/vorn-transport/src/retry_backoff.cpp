#include "vorn-transport/retry_backoff.hpp"

#include <algorithm>
#include <random>

#include "vorn-transport/seams.hpp"

namespace vorn::transport {

TransportSeams& transport_seams() {
  static TransportSeams seams;
  return seams;
}

namespace {
std::uint32_t thread_random() {
  thread_local std::mt19937 gen{std::random_device{}()};
  return static_cast<std::uint32_t>(gen());
}
}  // namespace

bool backoff_wait(RetryBackoff& b, const facilities::runtime::CancellationToken& token) {
  if (b.waits_done >= b.max_waits) return false;
  auto& seams = transport_seams();
  std::uint32_t raw = seams.jitter ? seams.jitter() : thread_random();
  // Single precision, as the jitter was always computed: r has 24 bits.
  float r = static_cast<float>(raw >> 8) * (1.0f / 16777216.0f);
  float extra_f = (r * b.jitter_factor) * static_cast<float>(b.next_delay_ms);
  std::uint64_t extra = !(extra_f > 0)                       ? 0
                        : extra_f >= 18446744073709551616.0f ? UINT64_MAX
                                                             : static_cast<std::uint64_t>(extra_f);
  std::uint64_t ms = b.next_delay_ms + std::min<std::uint64_t>(extra, 100);
  if (!seams.clock->sleep_for(std::chrono::milliseconds(ms), token)) return false;
  std::uint64_t doubled = b.next_delay_ms > UINT64_MAX / 2 ? UINT64_MAX : b.next_delay_ms * 2;
  b.next_delay_ms = std::min(b.max_delay_ms, doubled);
  b.waits_done += 1;
  return true;
}

}  // namespace vorn::transport
