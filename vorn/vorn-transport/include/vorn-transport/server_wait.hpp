#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

#include "facilities/runtime/clock.hpp"
#include "facilities/runtime/task_local.hpp"
#include "vorn-transport/seams.hpp"
#include "vorn-transport/transport_error.hpp"

namespace vorn::transport {

// What the calls under a LocalServerWait are for.
enum class ServerWaitPurpose {
  // Answers the command reads (a name only the server knows, a newer head): a slow server is
  // waited for, a silent one costs the bound.
  Answers,
  // Early copies that a later push sends again when they fail (a commit's uploads): nothing
  // reads their failure, so they never wait past the bound, never probe, and are not sent at
  // all to an endpoint found silent lately (endpoint_unanswered).
  EarlyCopies,
};

struct ServerWaitPeriod;

// The shared state of one LocalServerWait: its length and purpose, whether a call under it
// found the server silent (every later call under it then fails at once), and the period of
// the bound its calls wait in now (see ServerWindow).
struct ServerWaitState {
  std::chrono::milliseconds length{0};
  ServerWaitPurpose purpose = ServerWaitPurpose::Answers;
  std::atomic<bool> unanswered{false};
  std::mutex period_lock;
  std::shared_ptr<ServerWaitPeriod> period;  // guarded by period_lock
};

// The one short bound of a local command's server calls, for the life of this object on this
// thread and in the tasks spawned under it (a task-local value). Each network call opened
// under it keeps the seams' call deadline, with a window of the seams' local_server_wait from
// its start: when the window ends and nothing was heard from the server's endpoint since the
// call started (no answer to any call, no new connection set up: see ServerWindow), the call
// fails as a silent server (server_silent_error), and every later call under the bound fails
// at once, unsent (bound_spent_error): the command's waits on a server that does not answer
// add up to one bound. A server that was heard keeps the call waiting to its full deadline: a
// slow server gives the answers of a fast one, later (for ServerWaitPurpose::EarlyCopies, see
// there). Nested bounds keep the outer one. Made and destroyed on one thread.
class LocalServerWait {
 public:
  explicit LocalServerWait(ServerWaitPurpose purpose = ServerWaitPurpose::Answers);
  ~LocalServerWait();
  LocalServerWait(const LocalServerWait&) = delete;
  LocalServerWait& operator=(const LocalServerWait&) = delete;

  // True once a call under this bound found the server silent.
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

// One call's window of a LocalServerWait, opened by the call's CallDeadline. The calls of a
// bound share its period: it starts with the first call and lasts the bound's length on the
// call clock; a call that starts after it ended, the bound not spent, starts the next one. A
// call's window is its part of the period, from its start to the period's end: a server that
// does not answer costs the command one bound, however its calls overlap. Within it the server
// shows it is there by anything heard from its endpoint after the call started, or after the
// period's probe point when that came first (note_server_heard): an answer to this call or
// another, a new connection set up by a reconnect or by the probe.
//
// The probe: a new connection to the endpoint, which is set up only once the server's HTTP/2
// settings arrive (a stopped server never sends them). A waiter of the call starts it when the
// period reaches its probe point and nothing was heard yet: a third of the bound after the
// period's start (an answer that comes quickly opens no connection), or at once when the
// endpoint was marked silent lately (endpoint_unanswered). At most one probe per endpoint runs
// at a time, and one call starts at most one; every waiter on the endpoint reads its outcome. It
// ends with the window, so a silent server still costs one bound.
//
// At the window's end a call that heard nothing has its verdict, final: the server is silent,
// the endpoint is marked and the bound counts as spent. Thread-safe.
class ServerWindow {
 public:
  enum class State {
    Waiting,  // within the window, nothing heard yet
    Heard,    // the server answered within the window: the call's full deadline holds
    Silent,   // the window ended with nothing heard
    Spent,    // opened after the bound was spent: the call is not sent
  };

  // The window of a call starting now on the call clock, for a call to `endpoint` (an endpoint
  // text; empty when not known yet, see adopt_endpoint).
  ServerWindow(std::shared_ptr<ServerWaitState> bound, std::string endpoint);
  ~ServerWindow();
  ServerWindow(const ServerWindow&) = delete;
  ServerWindow& operator=(const ServerWindow&) = delete;

  // Where the call stands at `now` (a time of the call clock); gives the verdict once the
  // window ended.
  State at(facilities::runtime::Clock::time_point now);
  // For a waiter: starts the probe when its point passed, the call is still waiting and
  // nothing probes the endpoint for this call yet. The time of the next point a waiter must
  // wake at to see the window through: the probe point, else the window's end.
  facilities::runtime::Clock::time_point next_point(facilities::runtime::Clock::time_point now);
  // Sets the endpoint of a window opened without one.
  void adopt_endpoint(std::string_view endpoint);

  facilities::runtime::Clock::time_point end() const { return end_; }
  std::chrono::milliseconds length() const { return bound_->length; }
  // False for early copies: their time ends with the window whatever was heard.
  bool extends() const { return bound_->purpose == ServerWaitPurpose::Answers; }

 private:
  std::string endpoint() const;
  // What was heard after this sequence number shows the server to the call.
  std::uint64_t heard_after() const;

  std::shared_ptr<ServerWaitState> bound_;
  std::shared_ptr<ServerWaitPeriod> period_;  // null when spent
  facilities::runtime::Clock::time_point end_;
  std::uint64_t opened_;  // the heard sequence when the window opened
  std::atomic<State> state_{State::Waiting};
  mutable std::mutex lock_;
  std::string endpoint_;
};

// Anything heard from `endpoint`'s server (an answer to a call, its status included whatever
// it maps to, a message of a stream, a new connection set up): clears the endpoint's mark and
// shows the server to every window opened before it. Cheap when no window is open and no
// endpoint is marked.
void note_server_heard(std::string_view endpoint);

// True while `endpoint` counts as silent: a call under a bound found it so less than the
// seams' unanswered_hold ago (on the call clock) and nothing was heard from it since. A mark
// moves the probe of the next window to its start and holds back early copies: it never fails
// a call whose answer a command reads.
bool endpoint_unanswered(std::string_view endpoint);

// Under a bound that a call found silent already, or an early-copies bound whose `endpoint` is
// marked: the error of the call, which is not sent (bound_spent_error). Nothing otherwise, and
// always outside a bound.
std::optional<TransportError> refuse_before_sending(std::string_view endpoint);

// A call under a bound whose window ended with nothing heard from the server: a time-out of
// `waited` (the bound's length) carrying kServerSilentText, marked as not reaching the server.
TransportError server_silent_error(std::chrono::milliseconds waited,
                                   std::source_location site = std::source_location::current());
// A call not sent because its command's bound was spent on a silent server already (or, for an
// early copy, an earlier command's was): a time-out that claims no wait of its own, carrying
// kServerSilentText, marked as not reaching the server.
TransportError bound_spent_error(std::source_location site = std::source_location::current());

// The probes of `endpoint` so far: started, and those whose connection was set up.
struct ServerProbes {
  std::uint64_t started = 0;
  std::uint64_t answered = 0;
  bool running = false;
};
ServerProbes server_probes(std::string_view endpoint);

}  // namespace vorn::transport
