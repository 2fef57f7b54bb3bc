#include "vorn-transport/call_frame.hpp"

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/client_callback.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <set>

#include "facilities/runtime/handoff.hpp"
#include "facilities/text/url.hpp"
#include "transport_log.hpp"
#include "vorn-transport/seams.hpp"

namespace vorn::transport {

bool plaintext_to_remote_host(const std::string& endpoint) {
  if (!endpoint.starts_with("http://")) return false;
  auto url = facilities::text::Url::parse(endpoint);
  if (!url || !url->host() || is_loopback_host(*url->host())) return false;
  static std::mutex lock;
  static std::set<std::string> warned;
  std::lock_guard guard(lock);
  if (warned.insert(endpoint).second)
    log_at(vorn::base::kLogWarn, kGrpcTarget, [&] {
      return "Not sending the authorization to " + endpoint +
             ": the connection is not encrypted and the host is not this machine";
    });
  return true;
}

bool is_loopback_host(std::string_view host) {
  if (host == "localhost" || host == "[::1]") return true;
  return host.starts_with("127.") && !host.empty() && host.back() >= '0' && host.back() <= '9';
}

namespace {

// The checks before a call goes out, and the interceptor's metadata on `context`.
CallFailure prepare_call(const ServiceClient& client, const std::string& request,
                         grpc::ClientContext& context) {
  if (!client.channel)
    return {grpc::Status(grpc::StatusCode::UNKNOWN, "Service was not ready: no channel"), true};
  if (client.channel->GetState(false) == GRPC_CHANNEL_SHUTDOWN)
    return {grpc::Status(grpc::StatusCode::UNKNOWN, "Service was not ready: channel shut down"),
            true};
  if (request.size() >= (std::uint64_t{1} << 32))
    return grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED,
                        "message too large: " + std::to_string(request.size()));
  if (client.interceptor)
    return client.interceptor->intercept(context, plaintext_to_remote_host(client.endpoint));
  return grpc::Status::OK;
}

}  // namespace

namespace {

namespace rt = facilities::runtime;

// Waits for `done` (cancelled by the call's completion, which also cancels `wake`, a child of
// the running task's token). A cancel of the task, `limit` passing on the seam's call clock
// with no progress (`progress`, when given, counts the messages that arrived; each is the
// server of `endpoint` heard), or the call's deadline passing cancels the call first; its
// completion then follows. Under a local command's bound the waiter also wakes at its window's
// probe point (call_wait_left). The limit that ran out, zero when none did.
std::chrono::milliseconds wait_for_call(grpc::ClientContext& context,
                                        const rt::CancellationToken& done,
                                        const rt::CancellationToken& wake,
                                        std::chrono::milliseconds limit,
                                        const std::string& endpoint,
                                        const std::atomic<std::uint64_t>* progress = nullptr) {
  rt::SleepClock& clock = *transport_seams().call_clock;
  std::chrono::milliseconds ran_out{0};
  auto limit_end = clock.now() + limit;
  std::uint64_t seen = progress ? progress->load() : 0;
  for (;;) {
    const auto to_limit = std::chrono::ceil<std::chrono::milliseconds>(limit_end - clock.now());
    const auto wait = std::min(call_wait_left(limit), std::max(to_limit, decltype(to_limit){0}));
    if (wait.count() > 0 && !clock.sleep_for(wait, wake)) break;
    if (done.is_cancelled()) break;
    if (progress && progress->load() != seen) {
      seen = progress->load();
      note_server_heard(endpoint);
      limit_end = clock.now() + limit;
    }
    if (call_deadline_passed()) {
      ran_out = call_deadline_length();
      break;
    }
    if (clock.now() >= limit_end) {
      ran_out = limit;
      break;
    }
  }
  if (!done.is_cancelled()) context.TryCancel();
  done.wait();
  if (rt::current_task_token().is_cancelled()) return std::chrono::milliseconds(0);
  return ran_out;
}

// A finished call's status came from the server (its answer, whatever it maps to), not from
// gRPC on this side (a lost connection, a cancel, a local limit).
bool answered_by_server(const grpc::Status& status, grpc::ClientContext& context) {
  return status.ok() ||
         context.debug_error_string().find("Error received from peer") != std::string::npos;
}

// A call whose deadline passed before it was sent (a local command's bound that ran out):
// timed out, with nothing sent.
std::optional<CallFailure> passed_before_sending() {
  if (!call_deadline_passed()) return std::nullopt;
  const auto length = call_deadline_length();
  CallFailure failure(grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED,
                                   "no reply within " + std::to_string(length.count()) + " ms"));
  failure.waited = length.count() > 0 ? length : std::chrono::milliseconds(1);
  return failure;
}

grpc::Status oversized(std::size_t length, std::size_t limit) {
  return grpc::Status(grpc::StatusCode::OUT_OF_RANGE,
                      "Error, decoded message length too large: found " + std::to_string(length) +
                          " bytes, the limit is: " + std::to_string(limit) + " bytes");
}

// gRPC's own words for a connection that went away under a call; a server's Unavailable
// carries the server's text.
bool transport_failure_text(std::string_view message) {
  static constexpr std::string_view kTexts[] = {"Socket closed",
                                                "Connection reset",
                                                "Broken pipe",
                                                "keepalive watchdog timeout",
                                                "Transport closed",
                                                "Endpoint read",
                                                "GOAWAY received",
                                                "Stream removed",
                                                "failed to connect to all addresses",
                                                "Connection refused"};
  for (auto t : kTexts)
    if (message.find(t) != std::string_view::npos) return true;
  return false;
}

// What a finished call's failed status means. gRPC gives the server's status and its own
// failures alike (a lost connection reads as a peer's Unavailable), so a connection is counted
// as lost when gRPC made the Unavailable itself, when its text is gRPC's for a lost
// connection, or when the channel left READY with the failure.
CallFailure classify_failure(const grpc::Status& status, grpc::ClientContext& context,
                             const ServiceClient& client, std::chrono::milliseconds ran_out) {
  if (ran_out.count() > 0) {
    CallFailure failure(grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED,
                                     "no reply within " + std::to_string(ran_out.count()) + " ms"));
    failure.waited = ran_out;
    return failure;
  }
  const std::string& message = status.error_message();
  if (auto refused = refused_as_oversized(status, client.max_response)) return *refused;
  if (status.error_code() != grpc::StatusCode::UNAVAILABLE) return status;
  if (context.debug_error_string().find("Error received from peer") == std::string::npos)
    return {grpc::Status(grpc::StatusCode::UNKNOWN, "Service was not ready: " + message), true};
  const bool lost = transport_failure_text(message) ||
                    (client.channel && client.channel->GetState(false) != GRPC_CHANNEL_READY);
  return {status, lost};
}

}  // namespace

std::optional<grpc::Status> refused_as_oversized(const grpc::Status& status, std::size_t limit) {
  const std::string& message = status.error_message();
  if (status.error_code() != grpc::StatusCode::RESOURCE_EXHAUSTED ||
      (message != "Buffers full" && !message.starts_with("Received message larger than max")))
    return std::nullopt;
  return grpc::Status(grpc::StatusCode::OUT_OF_RANGE,
                      "Error, decoded message length too large: the reply passed the limit of " +
                          std::to_string(limit) + " bytes");
}

TransportError connection_lost_error(const grpc::Status& status, std::source_location site) {
  auto error = transport_error_disconnected(site);
  transport_error_add_trace(error, status_text(status), site);
  return error;
}

TransportError call_cancelled() { return transport_error_internal("call cancelled"); }

std::expected<std::string, CallFailure> unary_call(const ServiceClient& client,
                                                   const std::string& method,
                                                   const std::string& request) {
  CallDeadline deadline(client.endpoint);
  if (auto passed = passed_before_sending()) return std::unexpected(std::move(*passed));
  grpc::ClientContext context;
  if (auto refused = prepare_call(client, request, context); !refused.ok())
    return std::unexpected(std::move(refused));

  grpc::Slice slice(request);
  grpc::ByteBuffer request_buffer(&slice, 1);
  grpc::ByteBuffer response_buffer;
  grpc::GenericStub stub(client.channel);
  grpc::Status status;
  rt::CancellationToken done;
  const rt::CancellationToken wake = rt::current_task_token().child_token();
  const auto limit = transport_seams().unary_deadline;
  rt::handoff_release(&context);
  stub.UnaryCall(&context, method, grpc::StubOptions(), &request_buffer, &response_buffer,
                 // The tokens by value: the waiter may wake and return as soon as a flag is
                 // set, so the cancel must not run on the waiter's copies.
                 [&status, &context, done, wake](grpc::Status s) {
                   rt::handoff_acquire(&context);
                   status = std::move(s);
                   wake.cancel();
                   done.cancel();
                 });
  const auto ran_out = wait_for_call(context, done, wake, limit, client.endpoint);
  if (ran_out.count() == 0 && answered_by_server(status, context))
    note_server_heard(client.endpoint);
  if (ran_out.count() > 0 || !status.ok())
    return std::unexpected(classify_failure(status, context, client, ran_out));
  if (!response_buffer.Valid())
    return std::unexpected(grpc::Status(grpc::StatusCode::INTERNAL, "Missing response message."));
  std::size_t length = response_buffer.Length();
  if (length > client.max_response) return std::unexpected(oversized(length, client.max_response));
  grpc::Slice whole;
  if (!response_buffer.DumpToSingleSlice(&whole).ok())
    return std::unexpected(grpc::Status(grpc::StatusCode::INTERNAL, "Missing response message."));
  return std::string(reinterpret_cast<const char*>(whole.begin()), whole.size());
}

namespace {

// One request written with the half-close, then every reply message read to the end. A local
// failure (a message above the limit or unreadable) cancels the call and wins over its status.
class StreamReader final : public grpc::ClientBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer> {
 public:
  // What one message costs besides its bytes: its string and its place in the list.
  static constexpr std::size_t kMessageCost = sizeof(std::string) + 32;

  StreamReader(grpc::ClientContext& context, std::size_t limit, StreamReply& reply)
      : context_(context),
        limit_(limit),
        total_limit_(transport_seams().stream_reply_limit),
        reply_(reply),
        wake_(rt::current_task_token().child_token()) {}

  void start(const std::string& request) {
    grpc::Slice slice(request);
    request_ = grpc::ByteBuffer(&slice, 1);
    StartWriteLast(&request_, grpc::WriteOptions());
    StartRead(&message_);
    rt::handoff_release(this);
    rt::handoff_release(&context_);
    StartCall();
  }

  void OnReadDone(bool ok) override {
    rt::handoff_acquire(this);
    if (!ok) return;  // the stream ended; OnDone follows
    std::size_t length = message_.Length();
    if (length > limit_) {
      local_ = oversized(length, limit_);
      context_.TryCancel();
      return;
    }
    total_ += length + kMessageCost;
    if (total_ > total_limit_) {
      local_ = grpc::Status(grpc::StatusCode::OUT_OF_RANGE,
                            "Error, streamed reply too large: its messages passed the limit of " +
                                std::to_string(total_limit_) + " bytes in all");
      context_.TryCancel();
      return;
    }
    grpc::Slice whole;
    if (length > 0 && !message_.DumpToSingleSlice(&whole).ok()) {
      local_ = grpc::Status(grpc::StatusCode::INTERNAL, "Missing response message.");
      context_.TryCancel();
      return;
    }
    reply_.messages.emplace_back(reinterpret_cast<const char*>(whole.begin()), whole.size());
    message_.Clear();
    received_.fetch_add(1);
    rt::handoff_release(this);
    StartRead(&message_);
  }

  void OnDone(const grpc::Status& status) override {
    rt::handoff_acquire(this);
    rt::handoff_acquire(&context_);
    status_ = status;
    // The waiter may destroy this reader as soon as the flag is set: cancel through copies.
    auto wake = wake_;
    auto done = done_;
    wake.cancel();
    done.cancel();
  }

  const rt::CancellationToken& done() const { return done_; }
  const rt::CancellationToken& wake() const { return wake_; }
  const std::atomic<std::uint64_t>& received() const { return received_; }
  // After done(): the local failure, else the call's status.
  const grpc::Status& outcome() const { return local_ ? *local_ : status_; }

 private:
  grpc::ClientContext& context_;
  std::size_t limit_;
  std::size_t total_limit_;
  std::size_t total_ = 0;
  StreamReply& reply_;
  grpc::ByteBuffer request_;
  grpc::ByteBuffer message_;
  std::optional<grpc::Status> local_;
  grpc::Status status_;
  rt::CancellationToken done_;
  rt::CancellationToken wake_;
  std::atomic<std::uint64_t> received_{0};
};

}  // namespace

std::expected<StreamReply, CallFailure> stream_call(const ServiceClient& client,
                                                    const std::string& method,
                                                    const std::string& request) {
  CallDeadline deadline(client.endpoint);
  if (auto passed = passed_before_sending()) return std::unexpected(std::move(*passed));
  grpc::ClientContext context;
  if (auto refused = prepare_call(client, request, context); !refused.ok())
    return std::unexpected(std::move(refused));
  StreamReply reply;
  StreamReader reader(context, client.max_response, reply);
  grpc::GenericStub stub(client.channel);
  stub.PrepareBidiStreamingCall(&context, method, grpc::StubOptions(), &reader);
  reader.start(request);
  const auto limit = transport_seams().stream_idle_limit;
  const auto ran_out = wait_for_call(context, reader.done(), reader.wake(), limit, client.endpoint,
                                     &reader.received());
  if (ran_out.count() == 0 && answered_by_server(reader.outcome(), context))
    note_server_heard(client.endpoint);
  if (ran_out.count() > 0 || !reader.outcome().ok())
    return std::unexpected(classify_failure(reader.outcome(), context, client, ran_out));
  for (const auto& [key, value] : context.GetServerInitialMetadata())
    reply.headers.emplace(std::string(key.data(), key.size()),
                          std::string(value.data(), value.size()));
  return reply;
}

ServiceClient make_service_client(const SharedChannel& shared,
                                  std::shared_ptr<grpc::Channel> channel, std::size_t max_response,
                                  std::shared_ptr<const RequestInterceptor> interceptor) {
  return ServiceClient{std::move(channel), shared.address(), max_response, std::move(interceptor)};
}

ServiceCore::ServiceCore(std::shared_ptr<SharedChannel> channel, std::string auth_url,
                         std::string identity, std::shared_ptr<ConnectionCredentials> credentials,
                         RepositoryId repository, std::size_t max_response, Metadata metadata)
    : channel_(std::move(channel)),
      auth_url_(std::move(auth_url)),
      identity_(std::move(identity)),
      credentials_(std::move(credentials)),
      repository_(repository),
      max_response_(max_response),
      metadata_(metadata) {
  slot_.install(build(channel_->read_locked_call()));
}

ServiceClient ServiceCore::build(std::shared_ptr<grpc::Channel> channel) const {
  auto state = get_authorization_state(*channel_, repository_, auth_url_, identity_, credentials_);
  std::shared_ptr<const RequestInterceptor> interceptor;
  if (metadata_ == Metadata::Bearer)
    interceptor = std::make_shared<BearerInterceptor>(std::move(state));
  else
    interceptor = std::make_shared<RepositoryInterceptor>(std::move(state), repository_);
  return make_service_client(*channel_, std::move(channel), max_response_, std::move(interceptor));
}

std::optional<TransportError> handle_call_status(const CallFailure& status, RetryBackoff& backoff) {
  if (status.timed_out()) return call_timed_out(status.waited);
  if (status.connection_lost) return connection_lost_error(status);
  if (status.error_code() == grpc::StatusCode::RESOURCE_EXHAUSTED &&
      backoff_wait(backoff, facilities::runtime::current_task_token())) {
    if (call_deadline_passed()) return call_deadline_passed_error();
    return std::nullopt;
  }
  return transport_error_from_status(status);
}

TransportError decode_failure(const DecodeError& error) {
  return transport_error_from_status(grpc::Status(grpc::StatusCode::INTERNAL, error.text()));
}

}  // namespace vorn::transport
