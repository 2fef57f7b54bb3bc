#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>

#include "vorn/call.hpp"
#include "vorn/call_table.hpp"

// Where a call runs. delegate_call reads VORN_USE_SERVICE anew for every call: set and not
// empty (whatever its text, "0" included) the call goes to the Vorn service process, else it
// runs in this process. A failed exchange with the service never falls back.
namespace vorn {

// Whether VORN_USE_SERVICE selects the service path.
bool use_service();

// The one entry into the frame: the path by use_service(), the caller's handler receiving the
// call's events. Returns the status code.
std::uint32_t delegate_call(EventHandler handler, VornCallGlobals globals, CallRequest request,
                            const CallRunOptions& options = {});

// The in-process path: the repository preparation (for a call on a repository), the call's
// context, then the call's frame under it. Returns the status code.
std::uint32_t run_in_process(EventHandler handler, VornCallGlobals globals, CallRequest request,
                             const CallRunOptions& options = {});

// The repository preparation of the in-process path: `repository_path` is made absolute
// against `working_directory` (left as it is when that fails), the call's context is built,
// and the marker folder (".hvc" when that is a folder, else ".vorn") must be a folder of the
// repository. Without it the call is ended here: its "complete" event carries the failure,
// whose code is returned.
struct PreparedCall {
  std::filesystem::path repository;
  std::shared_ptr<revision::ExecutionContext> context;
};
std::expected<PreparedCall, std::uint32_t> resolve_repository_markers(EventHandler handler,
                                                                      VornCallGlobals globals);

// The status of a cancelled call whose service never said that its call had ended (it timed
// out, or the connection failed first): the call's work there may still be running, so this
// is the service's failure, never a cancel.
inline constexpr std::uint32_t kServiceCallNotEnded = 0x7fff'0001;

// The service path: the request sent to the service, its events handed on as they arrive
// (their records as the service wrote them) until its result, which is returned. A failed
// exchange gives one "log" and one "error" event and the code 1. `cancel` tells the service to
// cancel the call there; its messages are read on until its result, which is sent once its call
// has ended (kept, as one that arrived first is). A service that sends none within `grace`, or
// no message at all within `quiet` of the cancel (when that is shorter), is given up on: the
// socket is shut, and the "log" and "error" events say that the service timed out; a cancelled
// call without a result (time-out or failed read) has the code kServiceCallNotEnded.
std::uint32_t run_service_call(
    EventHandler handler, VornCallGlobals globals, CallRequest request,
    const facilities::runtime::CancellationToken& cancel = {},
    std::chrono::milliseconds grace = CallRunOptions{}.service_cancel_grace,
    std::chrono::milliseconds quiet = CallRunOptions{}.service_cancel_quiet);

}  // namespace vorn
