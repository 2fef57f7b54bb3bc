#pragma once

#include "facilities/runtime/cancellation_token.hpp"
#include "facilities/runtime/clock.hpp"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorn-revision/call_globals.hpp"

namespace vorn::revision {

// What the repository set-up needs of the running library call. The client API makes one per
// call and runs the call inside it (with_execution_context); the record is shared with every
// task of the call.
struct ExecutionContext {
  ExecutionContext();

  // The call's settings (offline, identity, tokens, correlation text, search limits, ...).
  VornCallGlobals globals;
  // The key of the call's storage sessions (raw bytes; invalid UTF-8 is replaced when used
  // as text).
  std::string session_key;
  // Copied into the sync flag of the call's state reads.
  bool read_sync = false;
  // The call's working folder, against which relative paths of the call resolve.
  std::optional<std::filesystem::path> working_folder;
  // Receives the call's events (name and payload); may be empty.
  std::function<void(std::string_view name, std::string_view payload)> emit;
  // Set when the caller does not want the call's failed platform queries logged.
  bool suppress_error_log = false;
  // Set when a head write of the call is to change only the head, not its status record
  // and history.
  bool skip_head_bookkeeping = false;
  // Set when the call's walks are to take ignored paths like any other (the file reset).
  bool skip_ignore_filter = false;
  // The clock the call's retry waits run on; null: the system clock (a test hands in its own).
  facilities::runtime::SleepClock* retry_clock = nullptr;
  // Set once the caller dropped the call (its cancel state). The walks that change the working
  // tree or wait on a server read it between files and between batches and end the call.
  facilities::runtime::CancellationToken cancel;

  // The call's identity setting.
  std::string read_identity_setting() const;
  void write_identity_setting(std::string identity) const;

  // Set by the steps of the call that meet an error; never cleared.
  mutable std::atomic<bool> error_seen{false};

  // Keeps `held` until the call and every task of it are done (this record goes): the hold on
  // the storage sessions its connect task started ahead, which no later call looks for.
  void keep_until_done(std::shared_ptr<const void> held) const;

 private:
  mutable std::mutex identity_mu_;
  mutable std::string identity_setting_;
  mutable std::mutex kept_mu_;
  mutable std::vector<std::shared_ptr<const void>> kept_;
};

// The running call's context, or null outside a call.
std::shared_ptr<const ExecutionContext> current_execution_context();

// Runs `fn` as a call with `context`.
template <class F>
decltype(auto) with_execution_context(std::shared_ptr<const ExecutionContext> context, F&& fn);

// Sends an event on the running call's channel; nothing outside a call.
void emit_context_event(std::string_view name, std::string_view payload);

// The running call's cancel state; outside a call, a token nobody cancels.
facilities::runtime::CancellationToken call_cancel_token();
// Whether the running call was dropped: a long walk stops at its next file or batch and fails
// with kCallCancelledText, leaving what it wrote whole.
bool call_cancelled();
inline constexpr std::string_view kCallCancelledText = "call cancelled";

// Runs `fn` inside the running call (its settings, its events) with a cancel state nobody
// cancels, the running task's token included: the take-back of what a cancelled call wrote
// runs whole before the call answers, not at some later open. Outside a call, only the task's
// token is replaced.
template <class F>
decltype(auto) past_call_cancel(F&& fn);

}  // namespace vorn::revision

#include "facilities/runtime/spawn.hpp"
#include "vorn-base/call_context.hpp"

namespace vorn::revision {
template <class F>
decltype(auto) with_execution_context(std::shared_ptr<const ExecutionContext> context, F&& fn) {
  return vorn::base::with_call_context(std::move(context), std::forward<F>(fn));
}

// A copy of the running call's context whose cancel state is its own, never cancelled; null
// outside a call.
std::shared_ptr<const ExecutionContext> uncancelled_call_context();

template <class F>
decltype(auto) past_call_cancel(F&& fn) {
  const facilities::runtime::TaskTokenScope shielded{facilities::runtime::CancellationToken()};
  auto context = uncancelled_call_context();
  if (!context) return std::forward<F>(fn)();
  return with_execution_context(std::move(context), std::forward<F>(fn));
}
}  // namespace vorn::revision
