#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

#include "facilities/runtime/cancellation_token.hpp"
#include "vorn-error-set/traced_error.hpp"
#include "vorn-io/io_error.hpp"
#include "vorn-revision/call_globals.hpp"
#include "vorn-revision/execution_context.hpp"
#include "vorn-revision/relay/call_relay.hpp"
#include "vorn-revision/repository.hpp"
#include "vorn-revision/write_token.hpp"
#include "vorn/call_status.hpp"

// The one frame of every client-API call. A call is made with delegate_call: it runs in this
// process (run_in_process) or, when VORN_USE_SERVICE is set, in the Vorn service process
// (run_service_call). Either way the caller's handler receives the call's events in order, then
// one "complete" (in process) or the service's events; the call returns once the handler has
// had every event up to that point. The relay hands the handler "end" after the last sender of
// the call's channel is gone, which may be after the call returned (a notification loop
// outlives its call).
namespace vorn {

// The caller's receiver of a call's events. Called from the relay's thread, one event at a
// time, until "end", which may come after the call returned: what it refers to must live as
// long as the handler.
using EventHandler = revision::RelaySink;

// How a call runs in process.
enum class CallRunner : std::uint8_t {
  // The repository is opened for reading; no write token.
  Plain,
  // The runner holds the repository's write token (its caller's, else its own, taken once)
  // and opens the repository for writing; the stores are flushed before the call reports.
  WriteToken,
  // Plain or WriteToken, chosen from the call's arguments.
  ByArguments,
  // No repository: the body runs under the call's context (create, clone, storage, auth).
  ContextOnly,
  // No repository and no frame log records: the body writes its own (a storage call answers
  // an unknown handle before them).
  None,
};

// What the caller hands the runner beside the arguments.
struct CallRunOptions {
  // The caller's write token for the call's repository. Given, the runner uses it; else a
  // WriteToken call takes its own. A holder must pass it: asking again waits forever.
  std::optional<revision::WriteToken> token;
  // The call's cancel state. Cancelled while the call waits for the write token, the call
  // fails as cancelled and runs nothing; later, the body's long walks (the working-tree
  // updates of sync, reset and merge, the notification subscribe's retries) stop at their
  // next file or batch and the call fails. The call always returns: a caller that cancels
  // waits for it, and what the call wrote until then is whole.
  facilities::runtime::CancellationToken cancel;
  // On the service path, how long a cancelled call waits for the service to say that its call
  // has ended (run_service_call).
  std::chrono::milliseconds service_cancel_grace = std::chrono::seconds(60);
  // Within the grace: a service that sends no message at all this long after the cancel
  // shows no life, and is given up on then.
  std::chrono::milliseconds service_cancel_quiet = std::chrono::seconds(10);
};

// The context of one call: the relay on `handler`, a copy of `globals` whose empty
// correlation_id is replaced by a fresh version-4 UUID, the process-wide limits published.
// The context's emitter feeds the relay; the relay ends once the context and every copy of
// its emitter are gone.
std::shared_ptr<revision::ExecutionContext> build_call_context(VornCallGlobals globals,
                                                               EventHandler handler);

// Waits until the handler of the context's relay has had every event sent before this call.
// Nothing when the context's events do not go through a relay.
void await_relay_delivery(const revision::ExecutionContext& context);

// The relay of a call without a context (the service path): what the emitter sends reaches
// the handler in order; the relay hands on "end" once every copy of the emitter is gone.
using CallEmitter = std::function<void(std::string_view name, std::string_view payload)>;
CallEmitter start_call_relay(EventHandler handler);
void await_relay_delivery(const CallEmitter& emitter);

// Fills an empty `working_directory` with the process's current folder. Fails (leaving it
// empty) when that cannot be read.
std::expected<void, io::IoError> path_to_string(VornCallGlobals& globals);

// The repository step of the frame: when `write`, the runner's token (the caller's, or one
// taken now, cancellable); the repository opened; `body` run on it; for a write the stores
// flushed (a failed flush fails a call that had succeeded), for a read their flush started in
// the background whether the body succeeded or not; the call's remote session step; the
// release. The repository path comes from the running call's globals, resolved against
// its working directory. Runs inside the call's context.
// The token is left in `held` so that it outlives the call's "complete" event.
CallStatus run_on_repository(
    bool write, const CallRunOptions& options,
    const std::function<CallStatus(const revision::SharedRepository&)>& body,
    std::optional<revision::WriteToken>& held);

// The repository step of a call that waits on the server while it writes a little (a push):
// the path's push turn taken (cancellable) and left in `held`; the repository opened for
// writing under the write token, which is then let go, so that the other changing calls of
// the repository run while this one waits on the server; `body` run on an instance that
// writes under the turn; the stores flushed as for a write. A caller's token (options.token)
// is kept across instead, as run_on_repository does.
CallStatus run_beside_writers(
    const CallRunOptions& options,
    const std::function<CallStatus(const revision::SharedRepository&)>& body,
    std::optional<revision::WriteToken>& held);

// The running call's repository path, resolved against its working directory; empty when it
// cannot be resolved.
std::filesystem::path call_repository_path();

// The frame's log records (at information level under "vorn::util"): "Executing command: "
// with the name and the library version, then "Command arguments: " with the rendering,
// which is made only when information records are admitted; finish() writes "Finished
// command: <name> (N.NNs)".
class CallLog {
 public:
  template <class Render>
  CallLog(std::string_view command, Render&& render) : CallLog(command) {
    if (enabled_) arguments(render());
  }
  void finish();

 private:
  explicit CallLog(std::string_view command);
  void arguments(const std::string& rendering);
  std::string command_;
  bool enabled_ = false;
  std::chrono::steady_clock::time_point start_;
};

// Seconds as the end record writes them: two decimals and "s" ("1.23s" for 1.2345).
std::string format_call_seconds(float seconds);

// The status of a call cancelled before its body ran.
CallStatus cancelled_call_status(std::source_location site = std::source_location::current());

}  // namespace vorn
