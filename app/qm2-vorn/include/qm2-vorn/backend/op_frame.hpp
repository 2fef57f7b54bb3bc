#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "facilities/runtime/join_handle.hpp"
#include "qm2-vcs/progress.hpp"
#include "qm2-vcs/vcs_error.hpp"
#include "vorn/call.hpp"
#include "vorn/call_table.hpp"

// The frame of every backend operation: one Vorn call through the client API, named by its
// key in the command-run log, raced against the caller's token, its events collected and
// its progress forwarded, its status turned into the events or a VcsErrorKind.
namespace qm2::vorn_backend {

// What a caller hands every operation: the token and the optional progress sender.
using OpContext = vcs::OperationContext;

// A fixed lower-case hyphenated name of one run ("branch-info", "storage-open").
using BackendOpKey = std::string_view;

// One event as the call delivered it: its variant name and its record (JSON), a deep copy.
using CollectedEvent = vorn::revision::RelayEvent;
using EventList = std::vector<CollectedEvent>;

// A fresh context whose token nothing else holds and that has no progress sender.
OpContext fresh_op_context();

// The events of one run in arrival order. Safe for concurrent use.
class EventBuffer {
 public:
  void append(const CollectedEvent& event);
  // The whole list; the buffer is left empty.
  EventList take();

 private:
  std::mutex mutex_;
  EventList events_;
};

// The run's progress sender until the frame empties it. Safe for concurrent use.
class ProgressSlot {
 public:
  explicit ProgressSlot(std::optional<vcs::ProgressSender> sender) : sender_(std::move(sender)) {}
  void send(vcs::ProgressUpdate update);
  void clear();

 private:
  std::mutex mutex_;
  std::optional<vcs::ProgressSender> sender_;
};

// The progress text and percentage of a progress event; neither for other events.
struct ProgressReading {
  std::optional<std::string> text;
  std::optional<std::uint8_t> percent;
};
ProgressReading read_progress(const CollectedEvent& event);

// done * 100 + total / 2 over total (saturating), at most 100; none when total is 0.
std::optional<std::uint8_t> progress_percent(std::uint64_t done, std::uint64_t total);
// "1023 B", "1.5 KB", "1.0 MB", "1.0 GB".
std::string format_byte_size(std::uint64_t bytes);

// An operation's own use of events as they arrive, in arrival order, on the thread that
// delivers them: true when it consumed the event, which is then not kept in the run's list.
// It may be called after the run returned (a cancelled call ends on its own), so it owns
// what it fills.
using EventTaker = std::function<bool(const CollectedEvent&)>;

// What a taker reads from its events, in arrival order, for the run's caller once it returned.
// Safe for concurrent use.
template <class T>
class TakenValues {
 public:
  void add(T value) {
    std::lock_guard lock(mutex_);
    values_.push_back(std::move(value));
  }
  std::vector<T> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(values_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<T> values_;
};

// The callable handed to the call: forwards progress on change (a new text, a higher
// percentage), then offers the event to the taker, if any, and keeps a copy of every event it
// did not take. Its own state, the slot and the buffer are each locked alone, never together.
class ProgressMapper {
 public:
  ProgressMapper(std::shared_ptr<EventBuffer> buffer, std::shared_ptr<ProgressSlot> slot,
                 EventTaker taker = nullptr)
      : buffer_(std::move(buffer)), slot_(std::move(slot)), taker_(std::move(taker)) {}
  void on_event(const CollectedEvent& event);

 private:
  std::shared_ptr<EventBuffer> buffer_;
  std::shared_ptr<ProgressSlot> slot_;
  EventTaker taker_;
  std::mutex mutex_;
  std::optional<std::string> last_text_;
  std::optional<std::uint8_t> last_percent_;
};

struct EventSink {
  std::shared_ptr<EventBuffer> buffer;
  std::shared_ptr<ProgressSlot> slot;
  vorn::EventHandler handler;
};
EventSink new_event_sink(std::optional<vcs::ProgressSender> sender, EventTaker taker = nullptr);
// A sink that only keeps the events (no progress), for calls made outside the frame.
EventSink new_plain_event_sink();

// The CommandFailed error of a failed call: the message of the last "error" event (even an
// empty one), else the last "complete" whose error message is not empty, else "vorn op
// failed (status N)"; a VornErrorClass of that message and status as its classification.
vcs::VcsErrorKind error_display_message(const EventList& events, std::int32_t status);

// The library call of a run: delegate_call by default; tests may put their own.
using BackendCall =
    std::function<std::uint32_t(vorn::EventHandler handler, vorn::VornCallGlobals globals,
                                vorn::CallRequest request, const vorn::CallRunOptions& options)>;

// Puts `call` in place of the library call of every run while it lives, so tests can alter
// what a request asks or what the library answers. REQUIRES: at most one lives at a time.
class ScopedBackendCall {
 public:
  explicit ScopedBackendCall(BackendCall call);
  ~ScopedBackendCall();
  ScopedBackendCall(const ScopedBackendCall&) = delete;
  ScopedBackendCall& operator=(const ScopedBackendCall&) = delete;
};

// Runs one call under `key`: the command-run start record, the sink on the context's
// progress sender, the call on the blocking pool raced against ctx.token (a token already
// cancelled starts no call). A cancel while the call runs cancels the call's own cancel state,
// which the library's walks read between files and batches, and the run still waits for the
// call to return: "operation cancelled" comes after the last thing the call wrote. A call that
// returned success is its result, cancel or not; one that failed after the cancel is
// cancelled, unless the service never said that its call had ended (its failure then). Then
// the end record. Blocking.
std::expected<EventList, vcs::VcsErrorKind> run_backend_op(BackendOpKey key,
                                                           vorn::VornCallGlobals globals,
                                                           vorn::CallRequest request,
                                                           const OpContext& ctx);
std::expected<EventList, vcs::VcsErrorKind> run_backend_op(BackendOpKey key,
                                                           vorn::VornCallGlobals globals,
                                                           vorn::CallRequest request,
                                                           const OpContext& ctx,
                                                           const BackendCall& call);
// As run_backend_op, the events `taker` consumes left out of the list (of a success or a
// failure alike); the taker sees every event before the run returns.
std::expected<EventList, vcs::VcsErrorKind> run_backend_op_taking(BackendOpKey key,
                                                                  vorn::VornCallGlobals globals,
                                                                  vorn::CallRequest request,
                                                                  const OpContext& ctx,
                                                                  EventTaker taker);

// The cancelled error.
vcs::VcsErrorKind cancelled_error();

// Waits until the call of `task` has returned. When `cancel` fires first, `call_token` (the
// cancel state the call was given) is cancelled and the wait goes on: nothing the call does
// comes after this returns. Whether the cancel was handed on. Blocking.
bool await_call_end(facilities::runtime::JoinHandle<std::uint32_t>& task,
                    const facilities::runtime::CancellationToken& cancel,
                    const facilities::runtime::CancellationToken& call_token);
// Whether `error` is a CommandFailed error with this exit code.
bool failed_with_status(const vcs::VcsErrorKind& error, std::int32_t status);

}  // namespace qm2::vorn_backend
