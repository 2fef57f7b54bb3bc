#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>

#include "facilities/runtime/clock.hpp"

namespace vorn::transport {

// How long a local command may wait on its server in all: the bound the branch heads and the
// history's server query already give it (LocalServerWait). A local command asks the server
// only to make its answer better (a name only the server knows, a newer head, an early
// upload) and has an answer without it.
inline constexpr std::chrono::milliseconds kLocalServerWait{3000};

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
  // The clock of call time limits: a unary call's deadline, a stream's idle limit, a QUIC
  // command's reply limit. Kept apart from `clock` so that an instant test clock of back-offs
  // does not end every call at once.
  facilities::runtime::SleepClock* call_clock = &facilities::runtime::system_clock();
  // How long a unary call waits for its reply, and how long a stream with requests in flight
  // may stay silent, before the call has timed out.
  std::chrono::milliseconds unary_deadline{30000};
  std::chrono::milliseconds stream_idle_limit{30000};
  // The one deadline of a whole call, its resends and reconnects included (CallDeadline).
  std::chrono::milliseconds call_deadline{60000};
  // The one bound of a local command's server calls (LocalServerWait), and how long an
  // endpoint that a call under it found silent counts as such (endpoint_unanswered).
  std::chrono::milliseconds local_server_wait = kLocalServerWait;
  std::chrono::milliseconds unanswered_hold{60000};
  // What all the messages of one streamed reply may take together (stream_call), each counted
  // with its bookkeeping: a server that streams without end is refused, not held in memory.
  std::size_t stream_reply_limit = 64 * 1024 * 1024;
};

TransportSeams& transport_seams();

}  // namespace vorn::transport
