#include "vorn-transport/call_frame.hpp"

#include <grpcpp/completion_queue.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/support/byte_buffer.h>

#include <chrono>
#include <future>
#include <mutex>
#include <set>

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
  std::promise<grpc::Status> done;
  auto finished = done.get_future();
  stub.UnaryCall(&context, method, grpc::StubOptions(), &request_buffer, &response_buffer,
                 [&done](grpc::Status status) { done.set_value(std::move(status)); });
  grpc::Status status = finished.get();
  if (!status.ok()) return std::unexpected(status);
  if (!response_buffer.Valid())
    return std::unexpected(grpc::Status(grpc::StatusCode::INTERNAL, "Missing response message."));
  std::size_t length = response_buffer.Length();
  if (length > client.max_response)
    return std::unexpected(grpc::Status(
        grpc::StatusCode::OUT_OF_RANGE,
        "Error, decoded message length too large: found " + std::to_string(length) +
            " bytes, the limit is: " + std::to_string(client.max_response) + " bytes"));
  grpc::Slice whole;
  if (!response_buffer.DumpToSingleSlice(&whole).ok())
    return std::unexpected(grpc::Status(grpc::StatusCode::INTERNAL, "Missing response message."));
  return std::string(reinterpret_cast<const char*>(whole.begin()), whole.size());
}

namespace {

// Waits for the one operation in flight on `cq`.
bool next_event(grpc::CompletionQueue& cq) {
  void* tag = nullptr;
  bool ok = false;
  if (!cq.Next(&tag, &ok)) return false;
  return ok;
}

}  // namespace

std::expected<StreamReply, grpc::Status> stream_call(const ServiceClient& client,
                                                     const std::string& method,
                                                     const std::string& request) {
  grpc::ClientContext context;
  if (auto refused = prepare_call(client, request, context); !refused.ok())
    return std::unexpected(refused);
  grpc::CompletionQueue cq;
  grpc::GenericStub stub(client.channel);
  auto call = stub.PrepareCall(&context, method, &cq);
  StreamReply reply;
  std::optional<grpc::Status> local;
  call->StartCall(nullptr);
  if (next_event(cq)) {
    grpc::Slice slice(request);
    grpc::ByteBuffer request_buffer(&slice, 1);
    call->WriteLast(request_buffer, grpc::WriteOptions(), nullptr);
    next_event(cq);
    for (;;) {
      grpc::ByteBuffer message;
      call->Read(&message, nullptr);
      if (!next_event(cq)) break;
      if (local) continue;  // drain to the status, keep nothing
      std::size_t length = message.Length();
      if (length > client.max_response) {
        local = grpc::Status(
            grpc::StatusCode::OUT_OF_RANGE,
            "Error, decoded message length too large: found " + std::to_string(length) +
                " bytes, the limit is: " + std::to_string(client.max_response) + " bytes");
        context.TryCancel();
        continue;
      }
      grpc::Slice whole;
      if (length > 0 && !message.DumpToSingleSlice(&whole).ok()) {
        local = grpc::Status(grpc::StatusCode::INTERNAL, "Missing response message.");
        context.TryCancel();
        continue;
      }
      reply.messages.emplace_back(reinterpret_cast<const char*>(whole.begin()), whole.size());
    }
  }
  grpc::Status status;
  call->Finish(&status, nullptr);
  next_event(cq);
  cq.Shutdown();
  void* tag = nullptr;
  bool ok = false;
  while (cq.Next(&tag, &ok)) {
  }
  if (local) return std::unexpected(*local);
  if (!status.ok()) return std::unexpected(status);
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

std::optional<TransportError> handle_call_status(const grpc::Status& status,
                                                 RetryBackoff& backoff) {
  if (status.error_code() == grpc::StatusCode::RESOURCE_EXHAUSTED && backoff_wait(backoff))
    return std::nullopt;
  return transport_error_from_status(status);
}

TransportError decode_failure(const DecodeError& error) {
  return transport_error_from_status(grpc::Status(grpc::StatusCode::INTERNAL, error.text()));
}

}  // namespace vorn::transport
