#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "facilities/runtime/cancellation_token.hpp"
#include "facilities/runtime/channel.hpp"

namespace vorn::revision {

// One event of a call: its variant name, its payload, and an optional attached buffer that is
// released together with the event.
struct RelayEvent {
  std::string name;
  std::string payload;
  std::shared_ptr<const std::vector<std::uint8_t>> attachment;
};

inline constexpr std::string_view kEndEventName = "end";
inline constexpr std::string_view kEndEventPayload = R"({"unused":0})";

// The caller's receiver of a call's events. Only the relay task calls it, one event at a
// time, so it needs no lock of its own against the relay.
using RelaySink = std::function<void(const RelayEvent&)>;

// The path of one call's events to its caller's sink.
struct RelayHandle {
  // Cancelled once the sink has returned from the final "end" event, or at once when the call
  // has no sink.
  facilities::runtime::CancellationToken completion;
  // The call's sending side; the relay ends once every copy of it is gone. Sends never wait.
  facilities::runtime::Sender<RelayEvent> sender;

  // An emitter for the call's execution context that sends through a copy of the sending
  // side (so dropping the context lets the relay finish). Events the relay can no longer
  // take are dropped.
  std::function<void(std::string_view name, std::string_view payload)> emitter() const;
};

// Builds a call's relay. With a sink, one detached task on the main runtime's blocking pool
// hands every event to the sink in the order sent and, once the channel is closed and empty,
// one "end" event, then cancels the completion token. Without a sink the token is cancelled
// and the channel closed at once: every event sent is dropped.
RelayHandle start_relay(std::shared_ptr<RelaySink> sink);

// The relay loop itself, for a caller that runs it on a thread of its own.
void run_relay(facilities::runtime::Receiver<RelayEvent> receiver, std::shared_ptr<RelaySink> sink,
               facilities::runtime::CancellationToken completion);

// The "log" event of a failure the caller reports on the call's own channel, in the record
// form of the event codec: level 5 ("error"), category 0, `unix_millis` as its time, empty
// location, the message.
RelayEvent new_interface_error(std::string message, std::int64_t unix_millis);
RelayEvent new_interface_error(std::string message);

}  // namespace vorn::revision
