#pragma once

#include <memory>
#include <string_view>

#include <grpcpp/client_context.h>
#include <grpcpp/support/status.h>

#include "vorn-transport/authorization_state.hpp"

namespace vorn::transport {

inline constexpr std::string_view kPartitionKey = "vorn-partition-bin";
inline constexpr std::string_view kRepositoryIdKey = "hvc-repository-id-bin";

// Adds request metadata to a call before it is sent; a non-OK status fails the call unsent.
class RequestInterceptor {
 public:
  virtual ~RequestInterceptor() = default;
  virtual grpc::Status intercept(grpc::ClientContext& context, bool plaintext_remote) const = 0;
};

// True when gRPC can carry `value` as text metadata: printable ASCII (0x20..0x7E).
bool metadata_value_ok(std::string_view value);

// Adds "authorization: Bearer <token>" for a non-empty token. A token that cannot stand in a
// text metadata value (anything but printable ASCII) gives FAILED_PRECONDITION
// "failed to parse metadata value". Over plain HTTP/2 to a host that is not loopback the
// token is left out (`plaintext_remote`), with one warning per endpoint.
grpc::Status insert_bearer_authorization(grpc::ClientContext& context, std::string_view token);

// The bearer token of the second text and, for a repository id that is not all zero, the id
// under "vorn-partition-bin" and "hvc-repository-id-bin" (lock, admin, revision clients).
class RepositoryInterceptor final : public RequestInterceptor {
 public:
  RepositoryInterceptor(std::shared_ptr<AuthorizationState> state, RepositoryId repository)
      : state_(std::move(state)), repository_(repository) {}
  grpc::Status intercept(grpc::ClientContext& context, bool plaintext_remote) const override;
  const std::shared_ptr<AuthorizationState>& state() const { return state_; }

 private:
  std::shared_ptr<AuthorizationState> state_;
  RepositoryId repository_;
};

// The bearer token of the first text only (the repository service client).
class BearerInterceptor final : public RequestInterceptor {
 public:
  explicit BearerInterceptor(std::shared_ptr<AuthorizationState> state)
      : state_(std::move(state)) {}
  grpc::Status intercept(grpc::ClientContext& context, bool plaintext_remote) const override;

 private:
  std::shared_ptr<AuthorizationState> state_;
};

}  // namespace vorn::transport
