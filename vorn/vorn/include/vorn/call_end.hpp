#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "facilities/runtime/clock.hpp"
#include "vorn-revision/execution_context.hpp"
#include "vorn-revision/repository.hpp"
#include "vorn/call_status.hpp"

namespace vorn {

// The first closing step of a call frame, after the body's status is built. Takes the frame's
// handle over and returns the weak reference that release_call_repository receives. When the
// repository is connected already (a connect still under way is not waited for), it looks up
// or starts the storage sessions of the running call's session key; a failure there is
// dropped. When the call asks for store keep-alive, one detached task holds the repository and
// those sessions for its keep-alive seconds (10 when 0) on `clock`, then lets them go.
std::weak_ptr<const revision::Repository> prepare_call_remote_session(
    revision::SharedRepository repository,
    facilities::runtime::SleepClock& clock = facilities::runtime::system_clock());

// "file:line - message" for a location that carries a message, else "file:line:column".
std::string call_location_text(const CallLocation& location);

// The "complete" event's payload: {"status":i32,"error":{"errorCode":i32,"message":text,
// "traceLocations":[{"file","line","column","context"}]}}; an absent message or context is
// "", a code is written as a signed 32-bit number (4294967295 as -1); invalid UTF-8 replaced.
std::string call_status_payload(const CallStatus& status);

// The last closing step: for a failure logs the message and one "\n  at <location>" line per
// trace entry under "vorn_revision::relay" (past the level filter), then sends the status as
// the call's "complete" event on `context`'s channel (nothing without one; the channel takes
// it before this returns) and waits until the call's handler has had it. Returns the status
// code.
std::uint32_t relay_items(const revision::ExecutionContext* context, const CallStatus& status);

}  // namespace vorn
