/*
 * Feeds the shared backoff routine with a clock and a random draw, both replaceable through one
 * process-wide object.
 */
#include "vorn-transport/retry_backoff.hpp"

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
  // Checked before the draw, so a used-up budget consumes no random number. With max_waits 3, the
  // fourth call stops here.
  if (b.waits_done >= b.max_waits) return false;
  auto& seams = transport_seams();
  const std::uint32_t draw = seams.jitter ? seams.jitter() : thread_random();
  return base::backoff_wait(b, *seams.clock, draw, token);
}

}  // namespace vorn::transport
