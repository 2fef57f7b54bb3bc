#pragma once

#include <chrono>
#include <optional>
#include <source_location>

#include "facilities/runtime/clock.hpp"
#include "facilities/runtime/task_local.hpp"
#include "vorn-error-set/call_timeout.hpp"
#include "vorn-transport/transport_error.hpp"

namespace vorn::transport {

// The deadline CallDeadline opens: where it ends on the seams' call clock, and its length.
struct OpenDeadline {
  facilities::runtime::Clock::time_point end{};
  std::chrono::milliseconds length{0};
};

// The one deadline of the network call running on this thread, on the seams' call clock. The
// outermost call opens it when it starts; the calls and retries inside it (resends,
// reconnects, back-off waits, another attempt of a stream) spend it and never extend it. It is
// a task-local value: the tasks spawned under the call (spawn, task sets) run within it too.
// Under a LocalServerWait the deadline is at most the bound's length, and one that opens after
// the bound went unanswered has passed at once. Made and destroyed on one thread.
class CallDeadline {
 public:
  // Opens a deadline `length` from now unless this thread is inside a call already, whose
  // deadline then holds. The default length is the seams' call deadline.
  CallDeadline();
  explicit CallDeadline(std::chrono::milliseconds length);
  ~CallDeadline();
  CallDeadline(const CallDeadline&) = delete;
  CallDeadline& operator=(const CallDeadline&) = delete;

 private:
  std::optional<facilities::runtime::TaskLocalBinding<OpenDeadline>> bound_;
};

// What is left of this thread's call deadline, at most `cap`; `cap` outside a call. Zero once
// it passed.
std::chrono::milliseconds call_time_left(std::chrono::milliseconds cap);
// True once this thread's call deadline passed (never outside a call).
bool call_deadline_passed();
// The length of this thread's call deadline; the seams' call deadline outside a call.
std::chrono::milliseconds call_deadline_length();

// A call that ran out of time: the server did not answer within `waited`. Not a lost
// connection: nothing retries it. Under a LocalServerWait the bound counts as unanswered.
TransportError call_timed_out(std::chrono::milliseconds waited,
                              std::source_location site = std::source_location::current());
// The same for a call whose deadline passed between attempts.
TransportError call_deadline_passed_error(
    std::source_location site = std::source_location::current());
// True for the errors above (also after a copy).
using error_set::is_call_timeout;

}  // namespace vorn::transport
