#pragma once

#include <source_location>
#include <string>
#include <string_view>

#include <grpcpp/support/status.h>

#include "vorn-error-set/error_sets.hpp"

namespace vorn::transport {

// The error of every transport operation: Disconnected, SlowDown, NotAuthorized,
// NotAuthenticated, Maintenance, NotFound, NoRemote, NotSupported, Oversized or Internal.
// Only Disconnected leads to a reconnection.
using TransportError = vorn::error_set::RemoteConnectionError;

// The description of a gRPC status code ("Unknown error", ...); "Unknown status code" past 16.
std::string_view status_code_description(int code);

// The text an Internal error carries for `status`: "code: '<description>'", then
// ", message: \"<escaped message>\"" when the message is not empty.
std::string status_text(const grpc::Status& status);

// Maps a failed call's status to the transport's vocabulary: UNKNOWN and UNAVAILABLE give
// Disconnected, NOT_FOUND NotFound, PERMISSION_DENIED NotAuthorized, RESOURCE_EXHAUSTED
// SlowDown, OUT_OF_RANGE Oversized (the message as its context), UNIMPLEMENTED NotSupported
// (the message as its operation); every other code, OK included, gives Internal with
// status_text(). The trace starts at `site`.
TransportError transport_error_from_status(
    const grpc::Status& status, std::source_location site = std::source_location::current());

TransportError transport_error_disconnected(
    std::source_location site = std::source_location::current());
TransportError transport_error_internal(
    std::string message, std::source_location site = std::source_location::current());

// Appends one trace entry carrying `message` to `error`, whatever its kind.
void transport_error_add_trace(TransportError& error, std::string_view message,
                               std::source_location site = std::source_location::current());

}  // namespace vorn::transport

namespace vorn::transport {

// A deep copy for handing one failure to several waiters: kind, text and trace copied; an
// Internal shares its underlying error.
TransportError duplicate_transport_error(const TransportError& error);

}  // namespace vorn::transport
