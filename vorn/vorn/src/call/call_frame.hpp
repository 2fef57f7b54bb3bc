#pragma once

#include <utility>

#include "call_rows.hpp"
#include "vorn/call.hpp"
#include "vorn/call_end.hpp"

namespace vorn {

// A body's outcome as the call's status.
template <class E>
CallStatus status_of(const std::expected<void, E>& result) {
  return result ? CallStatus{} : call_status_of(result.error());
}

// The running call's sync_data switch.
inline bool sync_data() {
  auto context = revision::current_execution_context();
  return context && context->globals.sync_data != 0;
}

// The frame of one in-process call, run inside the call's context: the log records, the
// repository step its row's runner names (the body gets the opened repository), or the body
// alone for a call without a repository; then the "complete" event. Returns the status.
//   Plain/WriteToken/ByArguments: CallStatus body(const SharedRepository&, Args&)
//   ContextOnly/None:             CallStatus body(Args&)
//   None, holding something:      CallStatus body(Args&, std::shared_ptr<void>& keep)
template <class Args, class Body>
CallStatus run_frame(Args args, const CallRunOptions& options, Body&& body) {
  constexpr CallRow row = RowOf<Args>::row;
  auto context = revision::current_execution_context();
  CallStatus status;
  std::optional<revision::WriteToken> token;  // released after "complete"
  std::shared_ptr<void> keep;                 // what the body holds until after "complete"
  if constexpr (row.runner == CallRunner::None) {
    if constexpr (std::is_invocable_v<Body, Args&, std::shared_ptr<void>&>) {
      status = body(args, keep);
    } else {
      status = body(args);
    }
  } else {
    CallLog log(row.command, [&] { return debug_arguments(args); });
    if constexpr (row.runner == CallRunner::ContextOnly) {
      status = body(args);
    } else {
      bool write = row.runner == CallRunner::WriteToken;
      if constexpr (row.runner == CallRunner::ByArguments) {
        write = RowOf<Args>::writes(args, call_repository_path());
      }
      status = run_on_repository(
          write, options, [&](const revision::SharedRepository& r) { return body(r, args); },
          token);
    }
    log.finish();
  }
  relay_items(context.get(), status);
  return status;
}

}  // namespace vorn
