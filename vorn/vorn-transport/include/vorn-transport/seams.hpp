#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

#include "facilities/runtime/clock.hpp"

namespace vorn::transport {

// What tests replace in the transport: the clock of back-offs, the jitter source and the
// connect time-out. Set before the calls that use them; not synchronized with running calls.
struct TransportSeams {
  facilities::runtime::SleepClock* clock = &facilities::runtime::system_clock();
  // The clock the authorization refreshers wait on, captured when a state is made (the state
  // must not outlive it). Kept apart from `clock` so that an instant test clock of back-offs
  // does not turn every refresher into a busy loop.
  facilities::runtime::SleepClock* refresh_clock = &facilities::runtime::system_clock();
  // A uniform 32-bit value per call; the default is a per-thread generator.
  std::function<std::uint32_t()> jitter;
  std::chrono::milliseconds connect_timeout{5000};
};

TransportSeams& transport_seams();

}  // namespace vorn::transport
