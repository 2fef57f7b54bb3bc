#pragma once

#include <string_view>

namespace facilities::runtime {

// Why a wait on a semaphore, lock or timer came back without what it waited for.
enum class WaitError {
  Cancelled,    // the token passed to the wait was cancelled
  TimedOut,     // the deadline passed
  Closed,       // the object was closed (a semaphore after close())
  Unavailable,  // a try_ call found nothing free right now
};

std::string_view to_string(WaitError error);

}  // namespace facilities::runtime
