/*
 * Handles the end of a call: what happens to the repository and its remote sessions, and how the
 * outcome reaches the log and the handler. prepare_call_remote_session runs after the body and can
 * keep the repository alive for a while. relay_items comes last; it logs a failure, emits the
 * status as a JSON "complete" event and waits for its delivery before returning the code.
 */
#include "vorn/call_end.hpp"

#include "facilities/text/utf8_lossy.hpp"
#include "vorn-base/log.hpp"
#include "vorn-revision/remote_connection.hpp"
#include "vorn-storage/deferred_tasks.hpp"
#include "vorn/call.hpp"
#include "vorn/json_writer.hpp"

namespace vorn {

namespace rev = vorn::revision;

std::weak_ptr<const rev::Repository> prepare_call_remote_session(
    rev::SharedRepository repository, facilities::runtime::SleepClock& clock) {
  // Taken first because repository may be moved away below; the caller uses it to see whether
  // strong references remain.
  std::weak_ptr<const rev::Repository> weak = repository;
  if (!repository) return weak;
  auto context = rev::current_execution_context();
  std::shared_ptr<storage::StorageSession> sessions;
  const auto& slot = repository->connection;
  if (slot && slot->state() == rev::ConnectionSlot::State::Connected) {
    if (auto connection = slot->connection()) {
      const std::string key =
          context ? facilities::text::utf8_lossy(context->session_key) : std::string();
      // A failed start is not reported: sessions stays null and the call's status is unaffected.
      if (auto started =
              rev::start_connection_storage_sessions(**connection, key, repository->repository_id))
        sessions = std::move(*started);
    }
  }
  // With keep-alive on, the detached task takes over the repository and the sessions for the
  // delay, so the call itself does not wait for it.
  if (context && context->globals.store_keep_alive) {
    storage::spawn_deferred_release(
        storage::keep_alive_delay(context->globals.store_keep_alive_seconds), std::move(repository),
        std::move(sessions), clock)
        .detach();
  }
  return weak;
}

// A message takes the place of the column: "a.cpp:12 - opening store" with one, "a.cpp:12:5"
// without.
std::string call_location_text(const CallLocation& location) {
  if (location.message && !location.message->empty()) {
    return location.file + ":" + std::to_string(location.line) + " - " + *location.message;
  }
  return location.file + ":" + std::to_string(location.line) + ":" +
         std::to_string(location.column);
}

std::string call_status_payload(const CallStatus& status) {
  JsonWriter w;
  // Paths and messages may hold bytes that are not UTF-8; the lossy conversion keeps the JSON text
  // valid.
  auto text = [&w](std::string_view value) { (void)w.string(facilities::text::utf8_lossy(value)); };
  // Passing through 32 signed bits makes a code with the top bit set negative: 0xFFFFFFFF is
  // written as -1.
  const auto code = static_cast<std::int64_t>(static_cast<std::int32_t>(status.code));
  w.begin_object();
  w.key("status");
  w.number(code);
  w.key("error");
  w.begin_object();
  w.key("errorCode");
  w.number(code);
  w.key("message");
  text(status.message.value_or(""));
  w.key("traceLocations");
  w.begin_array();
  for (const auto& l : status.trace) {
    w.begin_object();
    w.key("file");
    text(l.file);
    w.key("line");
    w.number(static_cast<std::uint64_t>(l.line));
    w.key("column");
    w.number(static_cast<std::uint64_t>(l.column));
    w.key("context");
    text(l.message.value_or(""));
    w.end_object();
  }
  w.end_array();
  w.end_object();
  w.end_object();
  return w.take();
}

// Success emits "complete" as well, with code 0 and an empty message, so a handler can rely on
// that event to mark the end. Without a context or emitter, only the log record of a failure
// remains.
std::uint32_t relay_items(const rev::ExecutionContext* context, const CallStatus& status) {
  if (status.code != 0) {
    std::string text = status.message.value_or("");
    for (const auto& l : status.trace) text += "\n  at " + call_location_text(l);
    base::vorn_log(base::kLogFatal, "vorn_revision::relay", text);
  }
  if (context && context->emit) {
    context->emit("complete", call_status_payload(status));
    // The call returns once its handler has had every event up to "complete".
    await_relay_delivery(*context);
  }
  return status.code;
}

}  // namespace vorn
