/*
 * Runs one backend call from start to result: an event sink is built, the call runs on the
 * blocking pool, and its status and collected events become an event list or an error. While the
 * call runs, its events pass through a ProgressMapper, which sends progress to the caller's slot
 * and then offers the event to the taker before it may reach the buffer. The buffer is emptied
 * after the task has been joined, and the slot is cleared before run_op returns. A command log
 * context is opened at the start of a run and closed on each way out.
 */
#include "qm2-vorn/backend/op_frame.hpp"

#include <fmt/format.h>

#include <limits>

#include "facilities/runtime/spawn.hpp"
#include "qm2-logging/command_run.hpp"
#include "qm2-vcs/command_run_log.hpp"
#include "qm2-vcs/vorn_failure.hpp"
#include "qm2-vorn/backend/event_fields.hpp"
#include "vorn/call_delegation.hpp"

namespace qm2::vorn_backend {

namespace rt = facilities::runtime;
using nlohmann::json;

OpContext fresh_op_context() { return OpContext{vcs::CancelToken{}, std::nullopt, nullptr}; }

// Makes the copy before taking the lock, so a large payload does not hold up another thread that
// is using the buffer.
void EventBuffer::append(const CollectedEvent& event) {
  CollectedEvent copy{event.name, event.payload, event.attachment};
  std::lock_guard lock(mutex_);
  events_.push_back(std::move(copy));
}

// Leaves an empty list behind, so a second take returns just what was appended since the first.
EventList EventBuffer::take() {
  std::lock_guard lock(mutex_);
  return std::exchange(events_, {});
}

// The lock is held through the relay call, so clear waits for a send in progress, and once clear
// has returned no send can use the old sender.
void ProgressSlot::send(vcs::ProgressUpdate update) {
  std::lock_guard lock(mutex_);
  vcs::progress_relay_send(sender_, std::move(update));
}

void ProgressSlot::clear() {
  // Declared before the lock so that it is destroyed after the lock is released; the sender's
  // destructor then runs without holding mutex_.
  std::optional<vcs::ProgressSender> gone;
  std::lock_guard lock(mutex_);
  gone = std::exchange(sender_, std::nullopt);
}

// Rounds to the nearest whole percent by adding half of the total before dividing: 1 of 3 gives
// (100 + 1) / 3 = 33 and 2 of 3 gives (200 + 1) / 3 = 67. A done count above the total is capped
// at 100. Because of the rounding, 199 of 200 already reads as 100, so 100 does not prove that the
// work has ended.
std::optional<std::uint8_t> progress_percent(std::uint64_t done, std::uint64_t total) {
  if (total == 0) return std::nullopt;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // The product and the sum below both stop at the 64-bit maximum, because a wrapped value would
  // turn a large count into a small percentage.
  std::uint64_t scaled = done > kMax / 100 ? kMax : done * 100;
  const std::uint64_t half = total / 2;
  scaled = scaled > kMax - half ? kMax : scaled + half;
  return static_cast<std::uint8_t>(std::min<std::uint64_t>(scaled / total, 100));
}

// The unit is chosen before rounding: 1536 gives "1.5 KB", while 1048575 is still below the MB
// limit and gives "1024.0 KB". GB is the largest unit, so bigger sizes just get a longer number.
std::string format_byte_size(std::uint64_t n) {
  if (n < 1024) return fmt::format("{} B", n);
  if (n < 1024ull * 1024) return fmt::format("{:.1f} KB", static_cast<double>(n) / 1024.0);
  if (n < 1024ull * 1024 * 1024)
    return fmt::format("{:.1f} MB", static_cast<double>(n) / (1024.0 * 1024.0));
  return fmt::format("{:.1f} GB", static_cast<double>(n) / (1024.0 * 1024.0 * 1024.0));
}

namespace {

std::string with_bytes(std::string text, std::uint64_t done, std::uint64_t total) {
  // A zero total means that the byte counts have nothing to be measured against, so the text stays
  // as it was.
  if (total == 0) return text;
  return text + " \u00b7 " + format_byte_size(done) + " of " + format_byte_size(total);
}

// The count record of a progress event: its "count" object, or the record itself when the
// emitter wrote the counts flat.
const json& counts_of(const json& record) {
  // The result refers into `record`, so the caller has to keep the record alive while reading from
  // it. A "count" that is a plain number is not an object and leads to the record itself.
  if (auto it = record.find("count"); it != record.end() && it->is_object()) return *it;
  return record;
}

}  // namespace

// Names without the "Progress" ending are turned away before their record is built, which keeps
// ordinary events cheap. A progress event with no branch below gives an empty reading, which the
// mapper does not send.
ProgressReading read_progress(const CollectedEvent& event) {
  const std::string_view name = event.name;
  if (!name.ends_with("Progress")) return {};
  const json record = event_record(event);
  ProgressReading out;
  if (name == "branchMergeIntoFragmentProgress" || name == "revisionRestoreFragmentProgress") {
    // In the fragment events "count" is the total as a plain number, so these fields are read from
    // the record directly and not through counts_of.
    const auto done = field_u64(record, "complete"), total = field_u64(record, "count");
    out.text = name == "branchMergeIntoFragmentProgress"
                   ? fmt::format("Transferring {} of {} fragments", done, total)
                   : fmt::format("Restoring {} of {} fragments", done, total);
    out.percent = progress_percent(done, total);
  } else if (name == "branchPushFragmentProgress") {
    const auto done = field_u64(record, "complete"), total = field_u64(record, "count");
    out.text = with_bytes(fmt::format("Uploading {} of {} fragments", done, total),
                          field_u64(record, "bytesTransferred"), field_u64(record, "bytesTotal"));
    out.percent = progress_percent(done, total);
  } else if (name == "fileResetProgress") {
    const json& c = counts_of(record);
    out.text = fmt::format("Reverting {} files",
                           field_u64(c, "fileResetCount") + field_u64(c, "fileDeleteCount"));
  } else if (name == "fileStageProgress") {
    out.text = fmt::format("Staging {} items", field_u64(counts_of(record), "totalCount"));
  } else if (name == "fileUnstageProgress") {
    out.text = fmt::format("Unstaging {} items", field_u64(counts_of(record), "totalCount"));
  } else if (name == "repositoryCloneProgress") {
    const json& c = counts_of(record);
    const auto files = field_u64(c, "fileCount"), bytes = field_u64(c, "bytesTransferred");
    // With more than one file the text counts files; with one or none it shows bytes, or a bare
    // "Cloning" until the first bytes arrive. The byte form sets no percentage.
    if (files > 1) {
      out.text =
          with_bytes(fmt::format("Downloading {} of {} files", field_u64(c, "fileComplete"), files),
                     bytes, field_u64(c, "bytesTotal"));
      // Until discovery is complete the total can still grow, and ProgressMapper does not send a
      // lower percentage later. An early 9 of 10 would show 90, and the display would stay there
      // when the total became 100.
      if (field_flag(c, "discoveryComplete"))
        out.percent = progress_percent(field_u64(c, "fileComplete"), files);
    } else if (bytes == 0) {
      out.text = "Cloning\u2026";
    } else {
      out.text = fmt::format("Cloning {} of {}", format_byte_size(bytes),
                             format_byte_size(field_u64(c, "bytesTotal")));
    }
  } else if (name == "revisionCommitProgress") {
    const json& c = counts_of(record);
    const auto total = field_u64(c, "fileTotal");
    // With no total yet the reading stays empty, so the last text that was sent remains in place.
    if (total != 0) {
      out.text =
          with_bytes(fmt::format("Processing {} of {} files", field_u64(c, "fileCount"), total),
                     field_u64(c, "bytesTransferred"), field_u64(c, "bytesTotal"));
      if (field_flag(c, "discoveryComplete"))
        out.percent = progress_percent(field_u64(c, "fileCount"), total);
    }
  } else if (name == "revisionSyncProgress") {
    // Updates and deletes are added into one count: 3 of 10 updates and 2 of 10 deletes read as
    // "Updating files 5 of 20", or 25 percent once discovery is complete.
    const auto done = field_u64(record, "fileUpdate") + field_u64(record, "fileDelete");
    const auto total = field_u64(record, "fileUpdateTotal") + field_u64(record, "fileDeleteTotal");
    if (total == 0) {
      out.text = "Preparing sync";
    } else {
      out.text = fmt::format("Updating files {} of {}", done, total);
      if (field_flag(record, "discoveryComplete")) out.percent = progress_percent(done, total);
    }
  }
  return out;
}

// Sends text when it differs from the last one and a percentage when it is higher than the last
// one, so readings of 40, 35 and 41 send 40 and 41. The choice is made under mutex_, because the
// last values are shared between calls.
void ProgressMapper::on_event(const CollectedEvent& event) {
  ProgressReading reading = read_progress(event);
  std::optional<std::string> send_text;
  std::optional<std::uint8_t> send_percent;
  if (reading.text || reading.percent) {
    std::lock_guard lock(mutex_);
    if (reading.text && reading.text != last_text_) {
      last_text_ = reading.text;
      send_text = std::move(reading.text);
    }
    if (reading.percent && (!last_percent_ || *reading.percent > *last_percent_)) {
      last_percent_ = reading.percent;
      send_percent = reading.percent;
    }
  }
  // mutex_ is already released here, so the slot's own lock is not taken while it is held and a
  // slow relay does not block the comparison above.
  if (send_text) slot_->send(vcs::ProgressUpdate::message(std::move(*send_text)));
  if (send_percent) slot_->send(vcs::ProgressUpdate::percent(*send_percent));
  // A taker that returns true has consumed the event, which then stays out of the buffer and out
  // of the run's result. Its progress has been sent by this point either way.
  if (taker_ && taker_(event)) return;
  buffer_->append(event);
}

// The handler shares ownership of the mapper, so it stays usable when moved out of the sink and
// into the task. The end event is dropped before the mapper, so neither the taker nor the result
// sees it.
EventSink new_event_sink(std::optional<vcs::ProgressSender> sender, EventTaker taker) {
  auto buffer = std::make_shared<EventBuffer>();
  auto slot = std::make_shared<ProgressSlot>(std::move(sender));
  auto mapper = std::make_shared<ProgressMapper>(buffer, slot, std::move(taker));
  vorn::EventHandler handler = [mapper](const CollectedEvent& e) {
    if (e.name == vorn::revision::kEndEventName) return;
    mapper->on_event(e);
  };
  return EventSink{std::move(buffer), std::move(slot), std::move(handler)};
}

// Collects events without progress or a taker. The slot is null, so code that uses this sink must
// not call through it.
EventSink new_plain_event_sink() {
  auto buffer = std::make_shared<EventBuffer>();
  vorn::EventHandler handler = [buffer](const CollectedEvent& e) {
    if (e.name == vorn::revision::kEndEventName) return;
    buffer->append(e);
  };
  return EventSink{std::move(buffer), nullptr, std::move(handler)};
}

// Picks the text in order of preference: the newest "error" event, even if its text is empty; then
// the newest "complete" event whose error object has a message; then a general line with the
// status. The searches run backwards because the last report is the one that counts.
vcs::VcsErrorKind error_display_message(const EventList& events, std::int32_t status) {
  std::optional<std::string> message;
  for (auto it = events.rbegin(); it != events.rend() && !message; ++it) {
    if (it->name == "error") message = field_text(event_record(*it), "errorInner");
  }
  for (auto it = events.rbegin(); it != events.rend() && !message; ++it) {
    if (it->name != "complete") continue;
    const json record = event_record(*it);
    const auto detail = record.find("error");
    if (detail == record.end() || !detail->is_object()) continue;
    std::string text = field_text(*detail, "message");
    if (!text.empty()) message = std::move(text);
  }
  std::string text =
      message ? std::move(*message) : fmt::format("vorn op failed (status {})", status);
  // Has to be built before the next statement, which moves `text` into the error.
  auto classification = std::make_shared<const vcs::VornErrorClass>(status, text);
  return vcs::VcsErrorKind{
      vcs::VcsErrorKind::CommandFailed{status, std::move(text), classification}};
}

vcs::VcsErrorKind cancelled_error() { return vcs::VcsErrorKind{vcs::VcsErrorKind::Cancelled{}}; }

// Returns whether the cancel was seen while the task was still running. It returns only when the
// task has finished, so a cancel asks the call to stop but does not cut the wait short.
bool await_call_end(rt::JoinHandle<std::uint32_t>& task, const rt::CancellationToken& cancel,
                    const rt::CancellationToken& call_token) {
  bool cancelled = false;
  for (;;) {
    if (cancelled) {
      // Once the cancel has been passed on, the caller's token is left out of the wait; it stays
      // cancelled and would wake this loop again and again.
      rt::wait_any(task);
    } else {
      rt::wait_any(task, cancel);
    }
    // Tested before the token, so a task that has finished by the time the cancel is noticed
    // counts as not cancelled.
    if (task.is_finished()) return cancelled;
    if (!cancelled && cancel.is_cancelled()) {
      cancelled = true;
      call_token.cancel();
    }
  }
}

// Matches CommandFailed alone; a cancelled or internal error has no exit code and gives false for
// any status.
bool failed_with_status(const vcs::VcsErrorKind& error, std::int32_t status) {
  const auto* failed = std::get_if<vcs::VcsErrorKind::CommandFailed>(&error.value);
  return failed && failed->exit_code == status;
}

namespace {
std::mutex g_call_mutex;
std::shared_ptr<const BackendCall> g_call;

// Hands out a shared pointer, so a run that has picked up the call keeps it alive even if the
// scope ends meanwhile.
std::shared_ptr<const BackendCall> scoped_call() {
  std::lock_guard lock(g_call_mutex);
  return g_call;
}
}  // namespace

// Replaces the library call for the whole process, not just this thread, until the destructor
// runs. Scopes do not nest: the destructor empties the slot and does not bring back an earlier
// call.
ScopedBackendCall::ScopedBackendCall(BackendCall call) {
  std::lock_guard lock(g_call_mutex);
  g_call = std::make_shared<const BackendCall>(std::move(call));
}

ScopedBackendCall::~ScopedBackendCall() {
  std::lock_guard lock(g_call_mutex);
  g_call.reset();
}

namespace {

const BackendCall& library_call() {
  static const BackendCall kDelegate = [](vorn::EventHandler handler, vorn::VornCallGlobals g,
                                          vorn::CallRequest r,
                                          const vorn::CallRunOptions& options) {
    return vorn::delegate_call(std::move(handler), std::move(g), std::move(r), options);
  };
  return kDelegate;
}

std::expected<EventList, vcs::VcsErrorKind> run_op(BackendOpKey key, vorn::VornCallGlobals globals,
                                                   vorn::CallRequest request, const OpContext& ctx,
                                                   const BackendCall& call, EventTaker taker);

}  // namespace

std::expected<EventList, vcs::VcsErrorKind> run_backend_op(BackendOpKey key,
                                                           vorn::VornCallGlobals globals,
                                                           vorn::CallRequest request,
                                                           const OpContext& ctx) {
  return run_backend_op_taking(key, std::move(globals), std::move(request), ctx, nullptr);
}

std::expected<EventList, vcs::VcsErrorKind> run_backend_op_taking(BackendOpKey key,
                                                                  vorn::VornCallGlobals globals,
                                                                  vorn::CallRequest request,
                                                                  const OpContext& ctx,
                                                                  EventTaker taker) {
  // `scoped` lives until run_op has returned, which keeps the referenced call valid for the whole
  // run.
  if (const auto scoped = scoped_call())
    return run_op(key, std::move(globals), std::move(request), ctx, *scoped, std::move(taker));
  return run_op(key, std::move(globals), std::move(request), ctx, library_call(), std::move(taker));
}

// The call given here is used as it is, without looking at a scoped one.
std::expected<EventList, vcs::VcsErrorKind> run_backend_op(BackendOpKey key,
                                                           vorn::VornCallGlobals globals,
                                                           vorn::CallRequest request,
                                                           const OpContext& ctx,
                                                           const BackendCall& call) {
  return run_op(key, std::move(globals), std::move(request), ctx, call, nullptr);
}

namespace {

std::expected<EventList, vcs::VcsErrorKind> run_op(BackendOpKey key, vorn::VornCallGlobals globals,
                                                   vorn::CallRequest request, const OpContext& ctx,
                                                   const BackendCall& call, EventTaker taker) {
  logging::CommandRunContext log = logging::command_context_start(key);
  EventSink sink = new_event_sink(ctx.progress, std::move(taker));
  // The call's own cancel state. Not a child of the caller's token: the run cancels it itself,
  // once, when the caller's cancel comes while the call runs.
  const rt::CancellationToken call_token;
  // A cancel that is already set ends the run before a task is started; the log context still has
  // to be closed, as a failed command.
  if (ctx.token.is_cancelled()) {
    sink.slot->clear();
    auto error = cancelled_error();
    vcs::command_context_end_failed(std::move(log), error);
    return std::unexpected(std::move(error));
  }
  // The task's own token is a child of the call's: the library's network waits watch the token
  // of the task they run on, so a cancel reaches a call that waits on the server too.
  auto task = rt::spawn(rt::blocking_pool(), call_token,
                        [call, handler = std::move(sink.handler), g = std::move(globals),
                         r = std::move(request), call_token]() mutable {
    vorn::CallRunOptions options;
    options.cancel = call_token;
    return call(std::move(handler), std::move(g), std::move(r), options);
  });

  // The answer comes after the last thing the call wrote: the project's hold and the store
  // flush that follow the run never run beside it. It says what the call did: a call that ran
  // to its end is its result with its events, though the cancel came while it ran (finished
  // wins); one that failed after the cancel was seen was stopped by it, and is cancelled. A
  // service that never said its call had ended is its own failure: its work may still run.
  const bool cancelled = await_call_end(task, ctx.token, call_token);
  auto joined = task.join();
  // A task that ended without a value gets the largest status, which becomes -1 as a signed code
  // and so takes the failure path.
  const std::uint32_t status = joined ? *joined : std::numeric_limits<std::uint32_t>::max();

  std::expected<EventList, vcs::VcsErrorKind> result;
  // Taken after the join, when the call can no longer be adding events, so the list is complete
  // for both the result and the error text.
  EventList events = sink.buffer->take();
  const auto code = static_cast<std::int32_t>(status);
  if (code == 0) {
    result = std::move(events);
  } else if (cancelled && status != vorn::kServiceCallNotEnded) {
    result = std::unexpected(cancelled_error());
  } else {
    result = std::unexpected(error_display_message(events, code));
  }
  sink.slot->clear();
  if (result) {
    logging::command_context_end_ok(std::move(log));
  } else {
    vcs::command_context_end_failed(std::move(log), result.error());
  }
  return result;
}

}  // namespace

}  // namespace qm2::vorn_backend
