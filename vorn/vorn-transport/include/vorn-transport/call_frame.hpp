#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include <grpcpp/channel.h>
#include <grpcpp/support/status.h>

#include "facilities/runtime/lazy_task.hpp"
#include "facilities/runtime/rw_lock.hpp"
#include "facilities/runtime/spawn.hpp"
#include "vorn-transport/call_deadline.hpp"
#include "vorn-transport/channel.hpp"
#include "vorn-transport/request_metadata.hpp"
#include "vorn-transport/retry_backoff.hpp"
#include "vorn-transport/server_wait.hpp"
#include "vorn-transport/transport_error.hpp"
#include "vorn-transport/wire_reader.hpp"

namespace vorn::transport {

inline constexpr std::size_t kDefaultResponseLimit = 4 * 1024 * 1024;
inline constexpr std::size_t kLockResponseLimit = 32 * 1024 * 1024;

// A service client: a channel handle with the client's settings. Cheap to copy; copies send
// over the same HTTP/2 connection.
struct ServiceClient {
  std::shared_ptr<grpc::Channel> channel;
  std::string endpoint;  // the endpoint text of the channel
  std::size_t max_response = kDefaultResponseLimit;
  std::shared_ptr<const RequestInterceptor> interceptor;  // null: no request metadata
};

// A client on `channel` of the shared channel's endpoint.
ServiceClient make_service_client(const SharedChannel& shared,
                                  std::shared_ptr<grpc::Channel> channel, std::size_t max_response,
                                  std::shared_ptr<const RequestInterceptor> interceptor);

// The current client of a service object, replaced after a reconnect. An attempt holds a read
// guard across its sends; installing a new client takes the write guard. The lock is fair (a
// waiting reconnect holds back later attempts) and not reentrant, so an attempt drops its read
// guard before it reconnects.
struct ClientSlot {
  facilities::runtime::RwLock<ServiceClient> client;
  void install(ServiceClient fresh) { *client.write() = std::move(fresh); }
};

// What a call cancelled through its task's token reports (nobody is left to read it when the
// task was dropped): Internal "call cancelled".
TransportError call_cancelled();

// A call that starts when first awaited, on the blocking pool; dropping it cancels it and
// waits for it to stop (its lock guard released, the call in flight cancelled).
template <class T>
using CallTask = facilities::runtime::LazyTask<std::expected<T, TransportError>>;

// Runs the call (when not started yet) and returns its result; a task cancelled before it ran
// gives call_cancelled().
template <class T>
std::expected<T, TransportError> await_call(CallTask<T>& task) {
  auto joined = task.get();
  if (!joined) return std::unexpected(call_cancelled());
  return std::move(*joined);
}
template <class T>
std::expected<T, TransportError> await_call(CallTask<T>&& task) {
  return await_call(task);
}

// The calls below honour the token of the task they run in (current_task_token()): a cancel
// cancels the call in flight, a wait for the slot's lock and a back-off wait.

// A failed call: its status, and whether the connection under it was lost (refused, reset or
// closed, its pings unanswered) or the call timed out (no reply within its time limit or its
// deadline: `waited` is the limit that ran out). gRPC reports a lost connection with the same
// Unavailable that a throttling server sends; only the server's own status is a status of the
// service.
struct CallFailure : grpc::Status {
  CallFailure(grpc::Status status, bool lost = false)  // NOLINT: a plain status converts
      : grpc::Status(std::move(status)), connection_lost(lost) {}
  bool connection_lost = false;
  std::chrono::milliseconds waited{0};
  bool timed_out() const { return waited.count() > 0; }
};

// Sends one framed request message (already encoded) as a unary call and returns the single
// response message, within the call's deadline (CallDeadline; one is opened when none is).
// Failures: Unknown "Service was not ready: {}" for a channel that cannot take requests (also
// when gRPC itself failed the call as Unavailable) and a lost connection with gRPC's status
// (both lost), DeadlineExceeded "no reply within {} ms" once the seam's unary deadline or the
// call's deadline passed on the call clock (timed out), Internal "Missing response message."
// for a response without one, OutOfRange for a response above the client's limit or one that
// filled the channel's receive buffer before it was whole, or the server's own status.
std::expected<std::string, CallFailure> unary_call(const ServiceClient& client,
                                                   const std::string& method,
                                                   const std::string& request);

// What a call sent back: its reply headers and every message, in arrival order.
struct StreamReply {
  std::multimap<std::string, std::string> headers;
  std::vector<std::string> messages;
};

// Sends one framed request message, half-closes and reads the reply to its end (server
// streaming, and unary calls that need their reply headers). Failures are statuses as for
// `unary_call`, a silence of the seam's stream idle limit between two messages counting as a
// time-out, as does the call's deadline; a non-OK final status (a trailers-only reply included)
// drops every message read before it, so a partial list never escapes.
std::expected<StreamReply, CallFailure> stream_call(const ServiceClient& client,
                                                    const std::string& method,
                                                    const std::string& request);

// A lost connection: Disconnected with the status in its trace. A time-out: call_timed_out,
// final. RESOURCE_EXHAUSTED from the server while the back-off allows a wait within the call's
// deadline: waits and answers nothing (resend). Otherwise the mapped error.
std::optional<TransportError> handle_call_status(const CallFailure& failure, RetryBackoff& backoff);

// The channel's receive buffer filled up before a reply was whole (a reply far above any
// limit): OutOfRange naming `limit`, the reply refused as oversized, never throttled or resent.
// Nothing for any other status.
std::optional<grpc::Status> refused_as_oversized(const grpc::Status& status, std::size_t limit);

// Disconnected, with the lost call's status as a trace entry.
TransportError connection_lost_error(const grpc::Status& status,
                                     std::source_location site = std::source_location::current());

// A response that did not decode, as the call reports it: status Internal with the text.
TransportError decode_failure(const DecodeError& error);

// The common call body, within the call's deadline: a fresh throttling back-off, then per send
// a private copy of the attempt's client, a fresh request from `encode`, the unary call and
// `decode` of the response. `before_status` sees a failed status first and may end the body
// with its own error.
template <class T>
std::expected<T, TransportError> run_call_body(
    const ServiceClient& client, const std::string& method,
    const std::function<std::string()>& encode,
    const std::function<std::expected<T, TransportError>(std::string_view)>& decode,
    const std::function<std::optional<TransportError>(const grpc::Status&)>& before_status = {}) {
  CallDeadline deadline(client.endpoint);
  auto backoff = RetryBackoff::throttling();
  for (;;) {
    ServiceClient copy = client;
    auto response = unary_call(copy, method, encode());
    if (response) return decode(*response);
    if (before_status)
      if (auto error = before_status(response.error())) return std::unexpected(std::move(*error));
    if (auto error = handle_call_status(response.error(), backoff))
      return std::unexpected(std::move(*error));
  }
}

// `run_call_body` for a call read with `stream_call`: every reissue sends the request again
// and starts from an empty reply.
template <class T>
std::expected<T, TransportError> run_stream_body(
    const ServiceClient& client, const std::string& method,
    const std::function<std::string()>& encode,
    const std::function<std::expected<T, TransportError>(StreamReply&)>& decode) {
  CallDeadline deadline(client.endpoint);
  auto backoff = RetryBackoff::throttling();
  for (;;) {
    ServiceClient copy = client;
    auto reply = stream_call(copy, method, encode());
    if (reply) return decode(*reply);
    if (auto error = handle_call_status(reply.error(), backoff))
      return std::unexpected(std::move(*error));
  }
}

// The attempt loop, within the deadline its caller opened: at most three attempts, each `body`
// under a read guard of the slot; a Disconnected result drops the guard, reconnects the shared
// channel (once for all its users) and `install`s the new channel under the slot's write guard. A
// deadline that passed before another attempt ends the call as timed out. A new connection set
// up is the server heard (note_server_heard).
template <class T>
std::expected<T, TransportError> reconnect_attempts(
    ClientSlot& slot, SharedChannel& channel,
    const std::function<std::expected<T, TransportError>(const ServiceClient&)>& body,
    const std::function<std::expected<void, TransportError>(
        ServiceClient&, std::shared_ptr<grpc::Channel>)>& install) {
  const auto token = facilities::runtime::current_task_token();
  for (int attempt = 0;;) {
    if (attempt == 3) return std::unexpected(transport_error_disconnected());
    if (attempt > 0 && call_deadline_passed()) return std::unexpected(call_deadline_passed_error());
    ++attempt;
    auto observed = channel.generation().load();
    std::expected<T, TransportError> result = [&]() -> std::expected<T, TransportError> {
      auto guard = slot.client.read(token);
      if (!guard) return std::unexpected(call_cancelled());
      return body(**guard);
    }();
    if (result || result.error().kind() != vorn::error_set::Kind::Disconnected) return result;
    if (token.is_cancelled()) return std::unexpected(call_cancelled());
    auto fresh = reconnect_channel(channel, observed);
    if (!fresh) {
      if (call_deadline_passed()) return std::unexpected(call_deadline_passed_error());
      return std::unexpected(std::move(fresh.error()));
    }
    note_server_heard(channel.address());
    auto guard = slot.client.write(token);
    if (!guard) return std::unexpected(call_cancelled());
    auto installed = install(**guard, std::move(*fresh));
    if (!installed) return std::unexpected(std::move(installed.error()));
  }
}

// `reconnect_attempts` within the call's one deadline. Under a local command's bound
// (LocalServerWait) the call has its window of the bound (ServerWindow); after a call under the
// bound found the server silent, it fails at once without being sent (refuse_before_sending).
template <class T>
std::expected<T, TransportError> call_with_reconnect(
    ClientSlot& slot, SharedChannel& channel,
    const std::function<std::expected<T, TransportError>(const ServiceClient&)>& body,
    const std::function<std::expected<void, TransportError>(
        ServiceClient&, std::shared_ptr<grpc::Channel>)>& install) {
  CallDeadline deadline(channel.address());
  if (auto refused = refuse_before_sending(channel.address()))
    return std::unexpected(std::move(*refused));
  return reconnect_attempts<T>(slot, channel, body, install);
}

// The client side that every intercepted service object shares: the shared channel, the
// authorization scopes and credentials, the repository, the client slot, and how a client is
// built on a channel (response limit, request metadata). Thread-safe.
class ServiceCore {
 public:
  enum class Metadata {
    Bearer,      // the first token only (the repository service)
    Repository,  // the second token and the repository id (lock, admin, revision services)
  };
  ServiceCore(std::shared_ptr<SharedChannel> channel, std::string auth_url, std::string identity,
              std::shared_ptr<ConnectionCredentials> credentials, RepositoryId repository,
              std::size_t max_response, Metadata metadata);

  // `call_with_reconnect` on this object's slot; after a reconnect the new channel gets a
  // client whose authorization state is looked up again.
  template <class T>
  std::expected<T, TransportError> call(
      const std::function<std::expected<T, TransportError>(const ServiceClient&)>& body) {
    return call_with_reconnect<T>(
        slot_, *channel_, body,
        [this](ServiceClient& client,
               std::shared_ptr<grpc::Channel> fresh) -> std::expected<void, TransportError> {
          client = build(std::move(fresh));
          return {};
        });
  }

  const std::shared_ptr<SharedChannel>& channel() const { return channel_; }
  const RepositoryId& repository() const { return repository_; }
  // A client on `channel` with this object's limit and request metadata.
  ServiceClient build(std::shared_ptr<grpc::Channel> channel) const;

 private:
  std::shared_ptr<SharedChannel> channel_;
  std::string auth_url_;
  std::string identity_;
  std::shared_ptr<ConnectionCredentials> credentials_;
  RepositoryId repository_;
  std::size_t max_response_;
  Metadata metadata_;
  ClientSlot slot_;
};

// True for 127.0.0.0/8, [::1] and "localhost" (the hosts a plain connection may carry a
// bearer token to).
bool is_loopback_host(std::string_view host);

// True for a plain "http://" endpoint whose host is not loopback: interceptors then leave the
// bearer token out. Warns once per endpoint.
bool plaintext_to_remote_host(const std::string& endpoint);

}  // namespace vorn::transport
