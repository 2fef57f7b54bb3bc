#include <fcntl.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <memory>

#include <nlohmann/json.hpp>

#include "facilities/json/lossy_dump.hpp"
#include "facilities/runtime/wait_source.hpp"
#include "vorn-base/log.hpp"
#include "vorn-base/runtime.hpp"
#include "vorn-error-set/context_messages.hpp"
#include "vorn-error-set/with_context.hpp"
#include "vorn-revision/relay/call_relay.hpp"
#include "vorn/call_delegation.hpp"
#include "vorn/service_request.hpp"

namespace vorn {

namespace es = vorn::error_set;
namespace rt = facilities::runtime;

namespace {

using Traced = es::TracedInternal;

// A traced error whose newest location carries `message`, made at the caller's site.
Traced traced_message(std::string_view message,
                      std::source_location site = std::source_location::current()) {
  return Traced::from_message(message, site);
}

Traced with_step(Traced error, std::string_view step,
                 std::source_location site = std::source_location::current()) {
  return es::with_context<Traced>(std::expected<void, Traced>(std::unexpect, std::move(error)),
                                  step, site)
      .error();
}

// Reports a failed exchange on the call's relay: written to the library log and sent as the
// "error" event.
void trace_relay_message(const CallEmitter& emit, const Traced& error) {
  const std::string text = error.to_string();
  base::vorn_log(base::kLogFatal, "vorn_revision::relay", text);
  const nlohmann::ordered_json record{{"errorType", 4294967295u}, {"errorInner", text}};
  emit("error", facilities::json::dump_lossy(record));
}

// The messages of one call, read by one job from a handle of the call's socket: every event
// handed on at once, in the order read, until the result.
std::expected<std::int32_t, Traced> receive_until_result(const LocalSocket& socket,
                                                         const CallEmitter& emit) {
  ServiceReceiver receiver(socket);
  for (;;) {
    auto read = receiver.next_view();
    if (!read) return std::unexpected(with_step(std::move(read.error()), "receiving message"));
    if (!*read)
      return std::unexpected(
          traced_message("Vorn service closed connection without sending a result"));
    const VornServiceMessageView& message = **read;
    if (message.kind == VornServiceMessage::Kind::ApiResult) return message.result;
    emit(message.event_tag, message.event_data);
  }
}

// What the exchange came to: the service's result, or why there is none (`unended` when the
// call was cancelled and the service never said that its call had ended).
struct Exchanged {
  std::expected<std::int32_t, Traced> result;
  bool unended = false;
};

std::string wait_text(std::chrono::milliseconds wait) {
  return wait.count() % 1000 == 0 ? std::to_string(wait.count() / 1000) + " s"
                                  : std::to_string(wait.count()) + " ms";
}

Exchanged exchange(VornRemoteMessage request, const CallEmitter& emit,
                   const rt::CancellationToken& cancel, std::chrono::milliseconds grace,
                   std::chrono::milliseconds quiet) {
  auto sent = send_service_request(std::move(request)).join();
  if (!sent) return {std::unexpected(traced_message("joining connection task"))};
  if (!*sent) return {std::unexpected(std::move(sent->error()))};
  LocalSocket socket = std::move(**sent);
  const int handle = ::fcntl(socket.fd(), F_DUPFD_CLOEXEC, 0);
  if (handle < 0) {
    return {std::unexpected(
        Traced::with_context(io::IoError::from_errno(errno), "cloning connection"))};
  }
  // The messages read so far: one that comes after a cancel shows that the service lives.
  auto heard = std::make_shared<std::atomic<std::uint64_t>>(0);
  CallEmitter counted = [emit, heard](std::string_view name, std::string_view payload) {
    heard->fetch_add(1, std::memory_order_relaxed);
    emit(name, payload);
  };
  auto job = base::main_runtime_handle().spawn_blocking(
      [reader = LocalSocket(handle), counted]() { return receive_until_result(reader, counted); });
  bool cancelled = false, timed_out = false, silent = false;
  if (rt::wait_any(job, cancel) == 1 && !job.is_finished()) {
    // The caller dropped the call. A byte after the request tells the service so: it stops
    // the call and sends its result once the call has ended, which is read, so the call
    // returns once the service's work has stopped (what that work takes back included). A
    // service that does not answer within the grace is given up on: the read ends with the
    // socket, and the call is a time-out of the service, whose work may still run.
    // A service that sends nothing at all after the cancel is given up on sooner: the page
    // would show the call cancelling for the whole grace.
    cancelled = true;
    const std::uint64_t heard_at_cancel = heard->load();
    const char cancel_byte = 0x18;
    if (::send(socket.fd(), &cancel_byte, 1, MSG_NOSIGNAL) != 1) ::shutdown(socket.fd(), SHUT_WR);
    const std::chrono::milliseconds first = std::min(quiet, grace);
    if (!job.wait_for(first)) {
      if (first < grace && heard->load() == heard_at_cancel) {
        timed_out = silent = true;
      } else if (!job.wait_for(grace - first)) {
        timed_out = true;
      }
      if (timed_out) ::shutdown(socket.fd(), SHUT_RDWR);
    }
  }
  auto received = job.join();
  if (!received) return {std::unexpected(traced_message("joining receive task")), cancelled};
  // A result that came in as the grace ran out is the call's end all the same.
  if (*received || !cancelled) return {std::move(*received)};
  if (!timed_out) return {std::move(*received), true};
  if (silent)
    return {std::unexpected(traced_message("Vorn service timed out: it sent nothing within " +
                                           wait_text(quiet) + " of the cancel")),
            true};
  return {
      std::unexpected(traced_message(
          "Vorn service timed out: it did not end the cancelled call within " + wait_text(grace))),
      true};
}

}  // namespace

std::uint32_t run_service_call(EventHandler handler, VornCallGlobals globals, CallRequest request,
                               const rt::CancellationToken& cancel, std::chrono::milliseconds grace,
                               std::chrono::milliseconds quiet) {
  (void)path_to_string(globals);
  CallEmitter emit = start_call_relay(std::move(handler));
  auto [result, unended] = exchange(make_remote_message(std::move(globals), std::move(request)),
                                    emit, cancel, grace, quiet);
  std::uint32_t code;
  if (result) {
    code = static_cast<std::uint32_t>(*result);
  } else {
    const auto logged = revision::new_interface_error(
        "Failed to send command to Vorn service because: " + result.error().to_string());
    emit(logged.name, logged.payload);
    trace_relay_message(emit, result.error());
    code = unended ? kServiceCallNotEnded : 1;
  }
  // The call returns once its handler has had every event up to the result.
  await_relay_delivery(emit);
  return code;
}

}  // namespace vorn
