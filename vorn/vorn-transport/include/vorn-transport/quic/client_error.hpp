#pragma once

#include <cstdint>
#include <functional>
#include <source_location>
#include <string>
#include <variant>

#include "vorn-transport/quic/command_header.hpp"
#include "vorn-transport/transport_error.hpp"

namespace vorn::transport::quic {

// The kinds of a failure on the command path, in their declared order.
enum class QuicErrorKind : std::uint8_t {
  StreamOpen,
  ClientMessageTooBig,
  WriteChunks,
  ReadChunks,
  ServerError,
  Write,
  Read,
  CrytpoError,
  InvalidResponse,
  UnexpectedCommand,
  Terminated,
  Permit,
  SlowDown,
  NotAuthorized,
  NotFound,
  Oversized,
  // No reply within the command's time limit on a connection that is still up.
  TimedOut,
  // The caller's cancel came before the reply: the command alone ends, the connection stays.
  Cancelled,
};

// The error of sending a command, reading its response or re-authorizing after a reconnect.
// ServerError carries the server's status, InvalidResponse and UnexpectedCommand the header
// concerned. A plain value; copies are independent.
class QuicClientError {
 public:
  QuicClientError() = default;
  explicit QuicClientError(QuicErrorKind kind) : kind_(kind) {}
  static QuicClientError server_error(std::uint32_t status);
  static QuicClientError invalid_response(const CommandHeader& header);
  static QuicClientError unexpected_command(const CommandHeader& header);
  // The failure a response with the error bit reports: 2 NotAuthorized, 4 NotFound,
  // 5 Oversized, 100 SlowDown, any other ServerError(status).
  static QuicClientError from_status(std::uint32_t status);

  QuicErrorKind kind() const { return kind_; }
  std::uint32_t status() const { return status_; }
  const CommandHeader& header() const { return header_; }

  // "Failed to open bidirectional stream", "Server returned error code 7", ...
  std::string display() const;
  // The kind's name, with the value in parentheses for the three kinds that carry one:
  // ServerError(7), InvalidResponse(CommandHeader { .. }).
  std::string debug() const;

  friend bool operator==(const QuicClientError&, const QuicClientError&) = default;

 private:
  QuicErrorKind kind_ = QuicErrorKind::StreamOpen;
  std::uint32_t status_ = 0;
  CommandHeader header_{};
};

std::string_view kind_name(QuicErrorKind kind);

// The conditions of the command round trip that are not a QuicClientError.
enum class RoundTripFailure {
  NoPermit,         // the permit semaphore is closed
  NoConnection,     // the client gave up (generation 0), or a CrytpoError
  ReconnectFailed,  // the reconnect after StreamOpen/Terminated failed
};

using CommandFailure = std::variant<QuicClientError, RoundTripFailure>;

// Marks the remote connection that owns a client as closed, when that connection still
// lives. Held through a weak reference: the client never keeps its connection alive.
using OwnerClosedHook = std::function<void()>;

// The transport error of a failed command named by `cmd`: SlowDown, NotAuthorized and
// NotFound keep their kind; Oversized becomes Oversized "<command>: server rejected oversized
// fragment"; other client errors Internal "<command>: Failed sending command: <text>"; no
// permit Internal "permit acquire"; no connection Disconnected; a failed reconnect
// Disconnected after `owner_closed` ran (when given). The trace starts at `site`.
TransportError transport_error_from_quic(
    std::uint8_t cmd, const CommandFailure& failure, const OwnerClosedHook& owner_closed = {},
    std::source_location site = std::source_location::current());

}  // namespace vorn::transport::quic
