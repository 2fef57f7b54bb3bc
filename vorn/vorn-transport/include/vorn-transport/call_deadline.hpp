#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <source_location>
#include <string_view>

#include "facilities/runtime/clock.hpp"
#include "facilities/runtime/task_local.hpp"
#include "vorn-error-set/call_timeout.hpp"
#include "vorn-transport/transport_error.hpp"

namespace vorn::transport {

class ServerWindow;

// The deadline CallDeadline opens: where it ends on the seams' call clock, its length, and
// under a LocalServerWait the call's window of the bound.
struct OpenDeadline {
  facilities::runtime::Clock::time_point end{};
  std::chrono::milliseconds length{0};
  std::shared_ptr<ServerWindow> window;
};

// The one deadline of the network call running on this thread, on the seams' call clock. The
// outermost call opens it when it starts; the calls and retries inside it (resends,
// reconnects, back-off waits, another attempt of a stream) spend it and never extend it. It is
// a task-local value: the tasks spawned under the call (spawn, task sets) run within it too.
// Under a LocalServerWait the call also opens its window of the bound (ServerWindow): until
// something is heard from the server the deadline ends with the window, and a window that
// ended with nothing heard is the call's end; once the server was heard within it, the full
// deadline holds. One that opens after the bound was spent has passed at once. Made and
// destroyed on one thread.
class CallDeadline {
 public:
  // Opens a deadline `length` from now unless this thread is inside a call already, whose
  // deadline then holds. The default length is the seams' call deadline. `endpoint` is the
  // endpoint text of the server called (what its window watches); a call inside another gives
  // it to the outer window when that has none.
  CallDeadline();
  explicit CallDeadline(std::chrono::milliseconds length, std::string_view endpoint = {});
  explicit CallDeadline(std::string_view endpoint);
  ~CallDeadline();
  CallDeadline(const CallDeadline&) = delete;
  CallDeadline& operator=(const CallDeadline&) = delete;

 private:
  std::optional<facilities::runtime::TaskLocalBinding<OpenDeadline>> bound_;
};

// What is left of this thread's call deadline (its bound's window while nothing was heard), at
// most `cap`; `cap` outside a call. Zero once it passed.
std::chrono::milliseconds call_time_left(std::chrono::milliseconds cap);
// call_time_left for a waiter of the call's answer: also cut at the window's probe point,
// where it starts the probe (ServerWindow::next_point). A waiter sleeps this long, then looks
// again.
std::chrono::milliseconds call_wait_left(std::chrono::milliseconds cap);
// True once this thread's call deadline passed (never outside a call).
bool call_deadline_passed();
// The length of this thread's call deadline: the bound's after its window found the server
// silent; the seams' call deadline outside a call.
std::chrono::milliseconds call_deadline_length();

// A call that ran out of time: the server did not answer within `waited`. Not a lost
// connection: nothing retries it. Under a bound whose window found the server silent:
// server_silent_error; after the bound was spent: bound_spent_error.
TransportError call_timed_out(std::chrono::milliseconds waited,
                              std::source_location site = std::source_location::current());
// The same for a call whose deadline passed between attempts.
TransportError call_deadline_passed_error(
    std::source_location site = std::source_location::current());
// True for the errors above (also after a copy).
using error_set::is_call_timeout;

}  // namespace vorn::transport
