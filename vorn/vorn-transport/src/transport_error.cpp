/*
 * Converts gRPC statuses into the transport layer's typed errors, and rebuilds such an error when
 * a second one is needed. A status whose code has a matching kind becomes that kind, and the
 * others become text errors made from the code's description and the status message. The source
 * location given by the caller travels with the error, and further locations are pushed onto its
 * trace as it moves outward. The functions share no state.
 */
#include "vorn-transport/transport_error.hpp"

#include "vorn-error-set/call_timeout.hpp"
#include "vorn-error-set/debug_text.hpp"

#include <array>
#include <cstdio>

namespace vorn::transport {

namespace es = vorn::error_set;

std::string_view status_code_description(int code) {
  // Indexed by the numeric gRPC code, so the order must stay that of grpc::StatusCode, from 0 (OK)
  // to 16 (UNAUTHENTICATED). Code 5, NOT_FOUND, gives "Some requested entity was not found".
  static constexpr std::array<std::string_view, 17> kTexts = {
      "The operation completed successfully",
      "The operation was cancelled",
      "Unknown error",
      "Client specified an invalid argument",
      "Deadline expired before operation could complete",
      "Some requested entity was not found",
      "Some entity that we attempted to create already exists",
      "The caller does not have permission to execute the specified operation",
      "Some resource has been exhausted",
      "The system is not in a state required for the operation's execution",
      "The operation was aborted",
      "Operation was attempted past the valid range",
      "Operation is not implemented or not supported",
      "Internal error",
      "The service is currently unavailable",
      "Unrecoverable data loss or corruption",
      "The request does not have valid authentication credentials",
  };
  // The code is a plain int and operator[] does no range check, so values such as -1 or 17 have to
  // be caught here.
  if (code < 0 || code >= static_cast<int>(kTexts.size())) return "Unknown status code";
  return kTexts[code];
}

std::string status_text(const grpc::Status& status) {
  std::string out = "code: '";
  out += status_code_description(status.error_code());
  out += "'";
  // Without a message the text ends after the code, as in "code: 'Internal error'".
  if (!status.error_message().empty()) {
    out += ", message: ";
    vorn::error_set::append_debug_string(out, status.error_message());
  }
  return out;
}

TransportError transport_error_from_status(const grpc::Status& status, std::source_location site) {
  // Kinds built with empty braces drop the status message; Oversized, NotSupported and the default
  // text carry it on. An OK status is not filtered out and would also yield an error, so call this
  // for failed statuses.
  switch (status.error_code()) {
    case grpc::StatusCode::UNKNOWN:
    case grpc::StatusCode::UNAVAILABLE:
      return TransportError::make(es::kinds::Disconnected{}, site);
    case grpc::StatusCode::NOT_FOUND:
      return TransportError::make(es::kinds::NotFound{}, site);
    case grpc::StatusCode::PERMISSION_DENIED:
      return TransportError::make(es::kinds::NotAuthorized{}, site);
    case grpc::StatusCode::RESOURCE_EXHAUSTED:
      return TransportError::make(es::kinds::SlowDown{}, site);
    case grpc::StatusCode::OUT_OF_RANGE:
      return TransportError::make(es::kinds::Oversized{status.error_message()}, site);
    case grpc::StatusCode::UNIMPLEMENTED:
      return TransportError::make(es::kinds::NotSupported{status.error_message()}, site);
    // UNAUTHENTICATED, CANCELLED and DEADLINE_EXCEEDED are among the codes that end here, so
    // callers see them as text and not as a kind of their own.
    default:
      return TransportError::from_string(status_text(status), site);
  }
}

TransportError transport_error_disconnected(std::source_location site) {
  auto error = TransportError::make(es::kinds::Disconnected{}, site);
  // Pushed after the error is made, so it follows the caller's site in the trace.
  error.push_location(es::server_unreached_location());
  return error;
}

TransportError transport_error_internal(std::string message, std::source_location site) {
  return TransportError::from_string(std::move(message), site);
}

void transport_error_add_trace(TransportError& error, std::string_view message,
                               std::source_location site) {
  error.push_location(es::Location::at(site, es::SharedText::copy_of(message)));
}

}  // namespace vorn::transport

namespace vorn::transport {

// Rebuilds the error kind by kind, then replays the trace. A new kind that carries no data or a
// text needs its own case here, or its copy goes through make_internal.
TransportError duplicate_transport_error(const TransportError& error) {
  namespace es = vorn::error_set;
  auto locations = error.trace().locations();
  // An error with an empty trace has no front element to read, so a default Location is used.
  es::Location first = locations.empty() ? es::Location{} : locations.front();
  es::TracedError copy = [&] {
    switch (error.kind()) {
      case es::Kind::Disconnected:
        return es::TracedError::make(es::kinds::Disconnected{}, first);
      case es::Kind::SlowDown:
        return es::TracedError::make(es::kinds::SlowDown{}, first);
      case es::Kind::NotAuthorized:
        return es::TracedError::make(es::kinds::NotAuthorized{}, first);
      case es::Kind::NotAuthenticated:
        return es::TracedError::make(es::kinds::NotAuthenticated{}, first);
      case es::Kind::Maintenance:
        return es::TracedError::make(es::kinds::Maintenance{}, first);
      case es::Kind::NotFound:
        return es::TracedError::make(es::kinds::NotFound{}, first);
      case es::Kind::NoRemote:
        return es::TracedError::make(es::kinds::NoRemote{}, first);
      // NotSupported and Oversized hold a text, which is copied into a string for the new error to
      // own.
      case es::Kind::NotSupported:
        return es::TracedError::make(es::kinds::NotSupported{std::string(error.text())}, first);
      case es::Kind::Oversized:
        return es::TracedError::make(es::kinds::Oversized{std::string(error.text())}, first);
      default:
        return es::TracedError::make_internal(error.source(), first);
    }
  }();
  // Starts at 1 because location 0 was already handed to make. With three locations, this loop
  // adds the second and third in their old order.
  for (std::size_t i = 1; i < locations.size(); ++i) copy.push_location(locations[i]);
  return TransportError(es::detail::Adopt{}, std::move(copy));
}

}  // namespace vorn::transport
