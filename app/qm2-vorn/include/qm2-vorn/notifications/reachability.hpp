#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "facilities/runtime/cancellation_token.hpp"
#include "facilities/runtime/clock.hpp"

// Whether the Vorn server of a remote address answers at all, for the server-connection status
// of an open project.
namespace qm2::vorn_backend {

enum class Reachability { Reachable, Unreachable, Cancelled };

// The whole probe's limit: parsing, connecting and the environment request together.
inline constexpr std::chrono::seconds kReachabilityDeadline{6};

// Asks the remote's environment service for its configuration (drops it unread). Blocking.
using EnvironmentRequest = std::function<std::expected<void, std::string>(std::string_view)>;

// Runs `request` (unset: the library's environment request) for `remote_url` on a blocking task
// and waits on `clock` for it, for `cancel` and for the deadline, whichever comes first. An
// unparsable address, a refused connection, a failed request and the deadline all answer
// Unreachable, without a reason and without a log line; a request that finished counts even when
// the cancel came with it. A request still running at the deadline or the cancel is left to end
// on its own. Blocking.
Reachability probe_server_reachability(std::string remote_url,
                                       const facilities::runtime::CancellationToken& cancel,
                                       facilities::runtime::SleepClock& clock,
                                       EnvironmentRequest request = {});

}  // namespace qm2::vorn_backend
