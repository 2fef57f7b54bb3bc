#include "vorn-transport/call_frame.hpp"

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

std::expected<std::string, grpc::Status> unary_call(const ServiceClient& client,
                                                    const std::string& method,
                                                    const std::string& request) {
  if (!client.channel)
    return std::unexpected(
        grpc::Status(grpc::StatusCode::UNKNOWN, "Service was not ready: no channel"));
  if (client.channel->GetState(false) == GRPC_CHANNEL_SHUTDOWN)
    return std::unexpected(
        grpc::Status(grpc::StatusCode::UNKNOWN, "Service was not ready: channel shut down"));
  if (request.size() >= (std::uint64_t{1} << 32))
    return std::unexpected(grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED,
                                        "message too large: " + std::to_string(request.size())));
  grpc::ClientContext context;
  if (client.interceptor) {
    auto status = client.interceptor->intercept(context, plaintext_to_remote_host(client.endpoint));
    if (!status.ok()) return std::unexpected(status);
  }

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
