/*
 * Gives each WaitError a fixed lower-case text; a value outside the enumerators falls past the
 * switch to "unknown".
 */
#include "facilities/runtime/wait_error.hpp"

namespace facilities::runtime {

std::string_view to_string(WaitError error) {
  switch (error) {
    case WaitError::Cancelled:
      return "cancelled";
    case WaitError::TimedOut:
      return "timed out";
    case WaitError::Closed:
      return "closed";
    case WaitError::Unavailable:
      return "unavailable";
  }
  return "unknown";
}

}  // namespace facilities::runtime
