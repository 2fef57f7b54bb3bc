#include "vorn-transport/call_frame.hpp"

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/client_callback.h>

#include <chrono>
#include <mutex>
#include <set>

#include "facilities/runtime/handoff.hpp"
#include "facilities/text/url.hpp"
#include "transport_log.hpp"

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
grpc::Status prepare_call(const ServiceClient& client, const std::string& request,
                          grpc::ClientContext& context) {
  if (!client.channel)
    return grpc::Status(grpc::StatusCode::UNKNOWN, "Service was not ready: no channel");
  if (client.channel->GetState(false) == GRPC_CHANNEL_SHUTDOWN)
    return grpc::Status(grpc::StatusCode::UNKNOWN, "Service was not ready: channel shut down");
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

// Waits for `done` (cancelled by the call's completion); a cancel of the running task's token
// first cancels the call, whose completion then follows.
void wait_for_call(grpc::ClientContext& context, const rt::CancellationToken& done) {
  const auto token = rt::current_task_token();
  if (rt::wait_any(done, token) == 1 && !done.is_cancelled()) context.TryCancel();
  done.wait();
}

grpc::Status oversized(std::size_t length, std::size_t limit) {
  return grpc::Status(grpc::StatusCode::OUT_OF_RANGE,
                      "Error, decoded message length too large: found " + std::to_string(length) +
                          " bytes, the limit is: " + std::to_string(limit) + " bytes");
}

}  // namespace

TransportError call_cancelled() { return transport_error_internal("call cancelled"); }

std::expected<std::string, grpc::Status> unary_call(const ServiceClient& client,
                                                    const std::string& method,
                                                    const std::string& request) {
  grpc::ClientContext context;
  if (auto refused = prepare_call(client, request, context); !refused.ok())
    return std::unexpected(refused);

  grpc::Slice slice(request);
  grpc::ByteBuffer request_buffer(&slice, 1);
  grpc::ByteBuffer response_buffer;
  grpc::GenericStub stub(client.channel);
  grpc::Status status;
  rt::CancellationToken done;
  rt::handoff_release(&context);
  stub.UnaryCall(&context, method, grpc::StubOptions(), &request_buffer, &response_buffer,
                 // `done` by value: the waiter may wake and return as soon as the flag is
                 // set, so the cancel must not run on the waiter's copy.
                 [&status, &context, done](grpc::Status s) {
                   rt::handoff_acquire(&context);
                   status = std::move(s);
                   done.cancel();
                 });
  wait_for_call(context, done);
  if (!status.ok()) {
    // An Unavailable that gRPC made itself (no connection could carry the call) is reported
    // as a channel that was not ready; only the server's own Unavailable stays one.
    if (status.error_code() == grpc::StatusCode::UNAVAILABLE &&
        context.debug_error_string().find("Error received from peer") == std::string::npos) {
      return std::unexpected(grpc::Status(grpc::StatusCode::UNKNOWN,
                                          "Service was not ready: " + status.error_message()));
    }
    return std::unexpected(status);
  }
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
  StreamReader(grpc::ClientContext& context, std::size_t limit, StreamReply& reply)
      : context_(context), limit_(limit), reply_(reply) {}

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
    grpc::Slice whole;
    if (length > 0 && !message_.DumpToSingleSlice(&whole).ok()) {
      local_ = grpc::Status(grpc::StatusCode::INTERNAL, "Missing response message.");
      context_.TryCancel();
      return;
    }
    reply_.messages.emplace_back(reinterpret_cast<const char*>(whole.begin()), whole.size());
    message_.Clear();
    rt::handoff_release(this);
    StartRead(&message_);
  }

  void OnDone(const grpc::Status& status) override {
    rt::handoff_acquire(this);
    rt::handoff_acquire(&context_);
    status_ = status;
    // The waiter may destroy this reader as soon as the flag is set: cancel through a copy.
    auto done = done_;
    done.cancel();
  }

  const rt::CancellationToken& done() const { return done_; }
  // After done(): the local failure, else the call's status.
  const grpc::Status& outcome() const { return local_ ? *local_ : status_; }

 private:
  grpc::ClientContext& context_;
  std::size_t limit_;
  StreamReply& reply_;
  grpc::ByteBuffer request_;
  grpc::ByteBuffer message_;
  std::optional<grpc::Status> local_;
  grpc::Status status_;
  rt::CancellationToken done_;
};

}  // namespace

std::expected<StreamReply, grpc::Status> stream_call(const ServiceClient& client,
                                                     const std::string& method,
                                                     const std::string& request) {
  grpc::ClientContext context;
  if (auto refused = prepare_call(client, request, context); !refused.ok())
    return std::unexpected(refused);
  StreamReply reply;
  StreamReader reader(context, client.max_response, reply);
  grpc::GenericStub stub(client.channel);
  stub.PrepareBidiStreamingCall(&context, method, grpc::StubOptions(), &reader);
  reader.start(request);
  wait_for_call(context, reader.done());
  if (!reader.outcome().ok()) return std::unexpected(reader.outcome());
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

std::optional<TransportError> handle_call_status(const grpc::Status& status,
                                                 RetryBackoff& backoff) {
  if (status.error_code() == grpc::StatusCode::RESOURCE_EXHAUSTED &&
      backoff_wait(backoff, facilities::runtime::current_task_token()))
    return std::nullopt;
  return transport_error_from_status(status);
}

TransportError decode_failure(const DecodeError& error) {
  return transport_error_from_status(grpc::Status(grpc::StatusCode::INTERNAL, error.text()));
}

}  // namespace vorn::transport
