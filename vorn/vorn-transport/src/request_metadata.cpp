#include "vorn-transport/request_metadata.hpp"

#include <algorithm>

namespace vorn::transport {

// gRPC accepts text metadata of printable ASCII only and aborts the process on anything else,
// so a tab or a byte above 127 is refused here like a control character.
bool metadata_value_ok(std::string_view value) {
  for (unsigned char c : value)
    if (c < 0x20 || c > 0x7E) return false;
  return true;
}

grpc::Status insert_bearer_authorization(grpc::ClientContext& context, std::string_view token) {
  if (token.empty()) return grpc::Status::OK;
  std::string value = "Bearer " + std::string(token);
  if (!metadata_value_ok(value))
    return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, "failed to parse metadata value");
  context.AddMetadata("authorization", value);
  return grpc::Status::OK;
}

namespace {
grpc::Status add_token(grpc::ClientContext& context, const std::string& token,
                       bool plaintext_remote) {
  // A bearer token never crosses a network in the clear; the call frame warns once per
  // endpoint and the server answers the call without it.
  if (plaintext_remote) {
    if (!metadata_value_ok(token))
      return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, "failed to parse metadata value");
    return grpc::Status::OK;
  }
  return insert_bearer_authorization(context, token);
}
}  // namespace

grpc::Status RepositoryInterceptor::intercept(grpc::ClientContext& context,
                                              bool plaintext_remote) const {
  auto status =
      add_token(context, state_ ? state_->texts().second_token : std::string(), plaintext_remote);
  if (!status.ok()) return status;
  if (std::any_of(repository_.begin(), repository_.end(), [](auto b) { return b != 0; })) {
    std::string id(reinterpret_cast<const char*>(repository_.data()), repository_.size());
    context.AddMetadata(std::string(kPartitionKey), id);
    context.AddMetadata(std::string(kRepositoryIdKey), id);
  }
  return grpc::Status::OK;
}

grpc::Status BearerInterceptor::intercept(grpc::ClientContext& context,
                                          bool plaintext_remote) const {
  return add_token(context, state_ ? state_->texts().first_token : std::string(), plaintext_remote);
}

}  // namespace vorn::transport
