/*
 * Builds and words the errors of QUIC commands, then turns them into the TransportError that
 * callers of the transport see. A status sent by the server goes through from_status(), which
 * picks a dedicated kind or keeps the number in a ServerError. display() gives a sentence and
 * debug() a kind name, both adding the status or the header for the kinds that carry one.
 * transport_error_from_quic() ends this path: it takes a CommandFailure, holding either a
 * round-trip condition or a QuicClientError, and selects the outward error and its message.
 */
#include "vorn-transport/quic/client_error.hpp"

#include <fmt/format.h>

#include "vorn-transport/call_deadline.hpp"
#include "vorn-transport/seams.hpp"

namespace vorn::transport::quic {

namespace es = vorn::error_set;

QuicClientError QuicClientError::server_error(std::uint32_t status) {
  QuicClientError e(QuicErrorKind::ServerError);
  e.status_ = status;
  return e;
}

QuicClientError QuicClientError::invalid_response(const CommandHeader& header) {
  QuicClientError e(QuicErrorKind::InvalidResponse);
  e.header_ = header;
  return e;
}

QuicClientError QuicClientError::unexpected_command(const CommandHeader& header) {
  QuicClientError e(QuicErrorKind::UnexpectedCommand);
  e.header_ = header;
  return e;
}

// Four statuses have a kind of their own, and for them the number is dropped because the kind
// already tells it. Any other value is kept in status_, so an unknown code still shows up in
// display() and debug().
QuicClientError QuicClientError::from_status(std::uint32_t status) {
  switch (status) {
    case kStatusNotAuthorized:
      return QuicClientError(QuicErrorKind::NotAuthorized);
    case kStatusNotFound:
      return QuicClientError(QuicErrorKind::NotFound);
    case kStatusOversized:
      return QuicClientError(QuicErrorKind::Oversized);
    case kStatusSlowDown:
      return QuicClientError(QuicErrorKind::SlowDown);
    default:
      return server_error(status);
  }
}

// The enumerator's value is the index into the table, so the names must stand in the order in
// which QuicErrorKind declares its kinds. There is no bounds check: a kind added to the enum needs
// its name added here too, or the lookup reads past the end.
std::string_view kind_name(QuicErrorKind kind) {
  static constexpr std::string_view kNames[] = {"StreamOpen",
                                                "ClientMessageTooBig",
                                                "WriteChunks",
                                                "ReadChunks",
                                                "ServerError",
                                                "Write",
                                                "Read",
                                                "CrytpoError",
                                                "InvalidResponse",
                                                "UnexpectedCommand",
                                                "Terminated",
                                                "Permit",
                                                "SlowDown",
                                                "NotAuthorized",
                                                "NotFound",
                                                "Oversized",
                                                "TimedOut",
                                                "Cancelled"};
  return kNames[static_cast<std::size_t>(kind)];
}

std::string QuicClientError::display() const {
  // The switch has no default, so a compiler that warns about unhandled enumerators can point out
  // a new kind. The empty string after it is reached just for a value outside the listed kinds.
  switch (kind_) {
    case QuicErrorKind::StreamOpen:
      return "Failed to open bidirectional stream";
    case QuicErrorKind::ClientMessageTooBig:
      return "The client did not send the message because it is larger than the agreed chunk "
             "size";
    case QuicErrorKind::WriteChunks:
      return "Failed to write chunks to stream";
    case QuicErrorKind::ReadChunks:
      return "Failed to read chunks from stream";
    case QuicErrorKind::ServerError:
      return fmt::format("Server returned error code {}", status_);
    case QuicErrorKind::Write:
      return "Failed writing command to stream";
    case QuicErrorKind::Read:
      return "Failed reading response from stream";
    case QuicErrorKind::CrytpoError:
      return "A cryptography error has occurred that cannot be retried";
    case QuicErrorKind::InvalidResponse:
      return "Server sent an invalid response: " + header_text(header_);
    case QuicErrorKind::UnexpectedCommand:
      return "Server sent an unexpected response, command not pending: " + header_text(header_);
    case QuicErrorKind::Terminated:
      return "Connection terminated";
    case QuicErrorKind::Permit:
      return "Failed to acquire command permit";
    case QuicErrorKind::SlowDown:
      return "Slow down";
    case QuicErrorKind::NotAuthorized:
      return "Not authorized";
    case QuicErrorKind::NotFound:
      return "Not found";
    case QuicErrorKind::Oversized:
      return "Oversized fragment rejected by server";
    case QuicErrorKind::TimedOut:
      return "No reply to the command in time";
    case QuicErrorKind::Cancelled:
      return "The command was cancelled before its reply";
  }
  return {};
}

// Short form for logs: server_error(500) gives "ServerError(500)" here and "Server returned error
// code 500" from display().
std::string QuicClientError::debug() const {
  std::string out(kind_name(kind_));
  if (kind_ == QuicErrorKind::ServerError) out += fmt::format("({})", status_);
  if (kind_ == QuicErrorKind::InvalidResponse || kind_ == QuicErrorKind::UnexpectedCommand)
    out += "(" + header_text(header_) + ")";
  return out;
}

TransportError transport_error_from_quic(std::uint8_t cmd, const CommandFailure& failure,
                                         const OwnerClosedHook& owner_closed,
                                         std::source_location site) {
  // The name is empty for a command number without one, in which case the messages below start
  // with ": ".
  const std::string_view name = command_name(cmd);
  if (const auto* condition = std::get_if<RoundTripFailure>(&failure)) {
    switch (*condition) {
      case RoundTripFailure::NoPermit:
        return TransportError::from_message("permit acquire", site);
      case RoundTripFailure::ReconnectFailed:
        // A failed reconnect tells the owner through the hook, if one is set, and then reports the
        // same disconnected error as NoConnection. NoConnection by itself does not call the hook.
        if (owner_closed) owner_closed();
        [[fallthrough]];
      case RoundTripFailure::NoConnection:
        return transport_error_disconnected(site);
    }
  }
  // Both round-trip cases have returned by now, so the variant must hold a QuicClientError;
  // std::get would throw otherwise.
  const auto& error = std::get<QuicClientError>(failure);
  switch (error.kind()) {
    case QuicErrorKind::SlowDown:
      return TransportError::make(es::kinds::SlowDown{}, site);
    case QuicErrorKind::NotAuthorized:
      return TransportError::make(es::kinds::NotAuthorized{}, site);
    case QuicErrorKind::NotFound:
      return TransportError::make(es::kinds::NotFound{}, site);
    case QuicErrorKind::Oversized:
      return TransportError::make(
          es::kinds::Oversized{fmt::format("{}: server rejected oversized fragment", name)}, site);
    case QuicErrorKind::TimedOut: {
      // A time-out, not a lost connection: the command is not sent again.
      auto timed_out = call_deadline_passed()
                           ? call_deadline_passed_error(site)
                           : call_timed_out(transport_seams().unary_deadline, site);
      // The command's name travels as a location entry on the error, for example "get: No reply to
      // the command in time", so the error's kind stays a time-out.
      timed_out.push_location(es::Location::at(
          site, es::SharedText::copy_of(fmt::format("{}: {}", name, error.display()))));
      return timed_out;
    }
    default:
      // Kinds without a case above become plain text. Command 1 with a StreamOpen error reads
      // "get: Failed sending command: Failed to open bidirectional stream".
      return TransportError::from_string(
          fmt::format("{}: Failed sending command: {}", name, error.display()), site);
  }
}

}  // namespace vorn::transport::quic
