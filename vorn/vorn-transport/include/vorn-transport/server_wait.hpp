#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string_view>

#include "facilities/runtime/task_local.hpp"
#include "vorn-transport/seams.hpp"
#include "vorn-transport/transport_error.hpp"

namespace vorn::transport {

// The shared state of one LocalServerWait: its length, and whether a call under it went
// unanswered (every later call under it then fails at once).
struct ServerWaitState {
  std::chrono::milliseconds length{0};
  std::atomic<bool> unanswered{false};
};

// The one short bound of a local command's server calls, for the life of this object on this
// thread and in the tasks spawned under it (a task-local value). Each network call opened
// under it gets a deadline of at most the seams' local_server_wait; once one of them ran out
// (or its endpoint went unanswered lately, see endpoint_unanswered), every later call under
// the bound fails at once as timed out, without being sent: the command's waits on a server
// that accepts and never answers add up to one bound. Nested bounds keep the outer one.
// Made and destroyed on one thread.
class LocalServerWait {
 public:
  LocalServerWait();
  ~LocalServerWait();
  LocalServerWait(const LocalServerWait&) = delete;
  LocalServerWait& operator=(const LocalServerWait&) = delete;

  // True once a call under this bound went unanswered.
  bool unanswered() const;

 private:
  std::shared_ptr<ServerWaitState> state_;
  std::optional<facilities::runtime::TaskLocalBinding<std::shared_ptr<ServerWaitState>>> bound_;
};

// Lifts an open LocalServerWait for the calls a command cannot do without (content it lacks
// locally): they keep the deadlines of the seams. Made and destroyed on one thread.
class FullServerWait {
 public:
  FullServerWait();
  ~FullServerWait();
  FullServerWait(const FullServerWait&) = delete;
  FullServerWait& operator=(const FullServerWait&) = delete;

 private:
  std::optional<facilities::runtime::TaskLocalBinding<std::shared_ptr<ServerWaitState>>> lifted_;
};

// The bound this thread's calls run under: null outside a LocalServerWait and under a
// FullServerWait.
std::shared_ptr<ServerWaitState> current_server_wait();

// Under a bound: the call about to go to `endpoint` (an endpoint text) as timed out, when the
// bound or the endpoint went unanswered; nothing otherwise (and always outside a bound).
std::optional<TransportError> refuse_unanswered(std::string_view endpoint);

// What a call to `endpoint` ended with (`error` null: success). Any answer of the server
// clears the endpoint's mark; a time-out under a bound sets it.
void note_server_outcome(std::string_view endpoint, const TransportError* error);

// True while `endpoint` counts as not answering: a call under a bound ran out of time on it
// less than the seams' unanswered_hold ago (on the call clock) and nothing it answered since.
bool endpoint_unanswered(std::string_view endpoint);

// Under a bound, marks the bound unanswered (a time-out of a call under it). Outside, nothing.
void note_bound_ran_out();

}  // namespace vorn::transport
