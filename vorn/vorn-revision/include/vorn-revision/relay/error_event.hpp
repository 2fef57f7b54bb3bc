#pragma once

#include <cstdint>

#include "vorn-error-set/kind.hpp"
#include "vorn-error-set/traced_error.hpp"

namespace vorn::revision {

// The code an "error" event carries for an error of `kind`; 4294967295 for the kinds that have
// none (the refusals of a branch delete among them).
std::uint32_t error_event_code(error_set::Kind kind);

// Reports a failure that does not end the running call: writes its text to the library log
// without consulting the level filter (target "vorn_revision::relay") and sends the event
// "error" {"errorType": code, "errorInner": text} on the call's channel. Never fails and never
// waits for the receiver; outside a call only the log line is written.
void report_error_event(const error_set::TracedError& error);

}  // namespace vorn::revision
