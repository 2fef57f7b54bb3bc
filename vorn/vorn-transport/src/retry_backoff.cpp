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
  double r = static_cast<double>(raw >> 8) / static_cast<double>(1u << 24);
  double extra_f = r * static_cast<double>(b.jitter_factor) * static_cast<double>(b.next_delay_ms);
  std::uint64_t extra = extra_f <= 0        ? 0
                        : extra_f >= 1.8e19 ? UINT64_MAX
                                            : static_cast<std::uint64_t>(extra_f);
  std::uint64_t ms = b.next_delay_ms + std::min<std::uint64_t>(extra, 100);
  if (!seams.clock->sleep_for(std::chrono::milliseconds(ms), token)) return false;
  b.next_delay_ms = std::min(b.max_delay_ms, b.next_delay_ms * 2);
  b.waits_done += 1;
  return true;
}

}  // namespace vorn::transport
