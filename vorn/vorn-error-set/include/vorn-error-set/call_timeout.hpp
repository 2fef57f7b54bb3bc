#pragma once

#include <string>
#include <string_view>

#include "vorn-error-set/error_sets.hpp"

namespace vorn::error_set {

// How a network call that ran out of its time is told: an internal error with this text and
// the milliseconds waited. Kept here, below the transport, so the layers that retry what the
// transport gives back can tell a time-out (final) from a lost connection (retried).
inline constexpr std::string_view kCallTimedOutText =
    "Timed out: the server did not answer within ";

// What a time-out under a local command's bound adds when the server's connection did not
// answer within the bound either (no new connection set up, nothing else heard from it): the
// server was not reached, as opposed to a server that is slow to answer.
inline constexpr std::string_view kServerSilentText = ", nor did its connection";

// The file name of the trace entry that an error which did not reach the server carries (a
// lost or refused connection, a silent connection under a local command's bound). The entry
// names no place in the code: it keeps the classification when a layer above gives the error
// another kind and text and keeps only its trace (a branch lookup that answers "branch not
// found" for want of a server). It never shows in the error's message.
inline constexpr char kServerUnreachedMark[] = "(the server was not reached)";

inline Location server_unreached_location() { return Location{kServerUnreachedMark, 0, 0, {}}; }

// Whether an error's text says that its call did not reach the server: the connection was
// refused or lost, or it was silent under a local command's bound. For a text alone (an error
// shown to the user); is_server_unreached reads the trace too.
inline bool text_says_server_unreached(std::string_view text) {
  return text.find(kServerSilentText) != std::string_view::npos ||
         text.find("Disconnected from server") != std::string_view::npos;
}

inline bool is_call_timeout(const TracedError& error) {
  return error.kind() == Kind::Internal &&
         error.to_string().find(kCallTimedOutText) != std::string::npos;
}

// True when the call did not reach the server, so that nothing the error says is the server's
// answer: the connection was refused or lost, or (under a local command's bound) neither the
// call nor the connection answered within the bound. A command that can go on without the
// server does so only for these; any other failure (the server's own error, a server that
// answered too late for the call's full deadline) is the command's failure. Survives wrapping,
// conversion to other sets and a change of kind that keeps the trace (it reads the error's
// text and trace).
inline bool is_server_unreached(const TracedError& error) {
  for (const Location& location : error.trace().locations())
    if (location.file != nullptr && std::string_view(location.file) == kServerUnreachedMark)
      return true;
  return text_says_server_unreached(error.to_string());
}

}  // namespace vorn::error_set
