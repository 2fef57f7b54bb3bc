#pragma once

#include <string_view>

#include "vorn-error-set/error_sets.hpp"

namespace vorn::error_set {

// How a network call that ran out of its time is told: an internal error with this text and
// the milliseconds waited. Kept here, below the transport, so the layers that retry what the
// transport gives back can tell a time-out (final) from a lost connection (retried).
inline constexpr std::string_view kCallTimedOutText =
    "Timed out: the server did not answer within ";

inline bool is_call_timeout(const TransportError& error) {
  return error.kind() == Kind::Internal &&
         error.to_string().find(kCallTimedOutText) != std::string::npos;
}

}  // namespace vorn::error_set
