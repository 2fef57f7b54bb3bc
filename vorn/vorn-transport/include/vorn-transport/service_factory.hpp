#pragma once

#include <expected>
#include <memory>
#include <string>

#include "vorn-storage/storage_endpoint.hpp"
#include "vorn-transport/admin_client.hpp"
#include "vorn-transport/connection_credentials.hpp"
#include "vorn-transport/environment_client.hpp"
#include "vorn-transport/lock_client.hpp"
#include "vorn-transport/revision_client.hpp"

namespace vorn::transport {

class RemoteConnection;

// What a connection hands its factory for one service client.
struct ServiceRequest {
  std::weak_ptr<RemoteConnection> connection;  // empty while connecting
  std::string address;
  std::string auth_url;
  std::string identity;
  RepositoryId repository{};
  std::shared_ptr<ConnectionCredentials> credentials;
  std::uint64_t index = 0;  // of a storage endpoint among the connection's
};

// Builds the service clients of a connection; stateless, one object per registered scheme.
// Every operation builds a new client (no caching, retries or logging here) and passes a
// channel failure through unchanged.
class ServiceFactory {
 public:
  virtual ~ServiceFactory() = default;
  // One storage endpoint (of `request.index`).
  virtual std::expected<std::shared_ptr<vorn::storage::StorageEndpoint>, TransportError>
  storage_service(const ServiceRequest& request) = 0;
  virtual std::expected<std::shared_ptr<RevisionClient>, TransportError> revision_service(
      const ServiceRequest& request);
  virtual std::expected<std::shared_ptr<RepositoryClient>, TransportError> repository_service(
      const ServiceRequest& request);
  virtual std::expected<std::shared_ptr<AdminClient>, TransportError> admin_service(
      const ServiceRequest& request);
  virtual std::expected<std::shared_ptr<LockClient>, TransportError> lock_service(
      const ServiceRequest& request);
  virtual std::expected<std::shared_ptr<EnvironmentClient>, TransportError> environment_service(
      const ServiceRequest& request);
};

// All six services over gRPC ("grpc", "grpcs"); storage through GrpcStorageService.
class GrpcServiceFactory final : public ServiceFactory {
 public:
  std::expected<std::shared_ptr<vorn::storage::StorageEndpoint>, TransportError> storage_service(
      const ServiceRequest& request) override;
};

// Storage over the QUIC storage protocol, the other five over gRPC ("vorn", "vorns", "hvc",
// "hvcs"). Its storage slot belongs to the QUIC client, which is not built yet: NotSupported.
class VornServiceFactory final : public ServiceFactory {
 public:
  std::expected<std::shared_ptr<vorn::storage::StorageEndpoint>, TransportError> storage_service(
      const ServiceRequest& request) override;
};

}  // namespace vorn::transport
