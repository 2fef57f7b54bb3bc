#include "vorn-transport/service_factory.hpp"

namespace vorn::transport {

namespace es = vorn::error_set;

std::expected<std::shared_ptr<RevisionClient>, TransportError> ServiceFactory::revision_service(
    const ServiceRequest& request) {
  auto channel = open_shared_channel(request.connection, request.address, true);
  if (!channel) return std::unexpected(std::move(channel.error()));
  return std::make_shared<RevisionServiceHandle>(std::move(*channel), request.auth_url,
                                                 request.identity, request.credentials,
                                                 request.repository);
}

std::expected<std::shared_ptr<RepositoryClient>, TransportError> ServiceFactory::repository_service(
    const ServiceRequest& request) {
  auto channel = open_shared_channel(request.connection, request.address, true);
  if (!channel) return std::unexpected(std::move(channel.error()));
  return std::make_shared<RepositoryServiceHandle>(std::move(*channel), request.auth_url,
                                                   request.identity, request.credentials);
}

std::expected<std::shared_ptr<AdminClient>, TransportError> ServiceFactory::admin_service(
    const ServiceRequest& request) {
  auto channel = open_shared_channel(request.connection, request.address, true);
  if (!channel) return std::unexpected(std::move(channel.error()));
  return std::make_shared<AdminClient>(std::move(*channel), request.auth_url, request.identity,
                                       request.credentials, request.repository);
}

std::expected<std::shared_ptr<LockClient>, TransportError> ServiceFactory::lock_service(
    const ServiceRequest& request) {
  auto channel = open_shared_channel(request.connection, request.address, true);
  if (!channel) return std::unexpected(std::move(channel.error()));
  return std::make_shared<LockClient>(std::move(*channel), request.auth_url, request.identity,
                                      request.credentials, request.repository);
}

std::expected<std::shared_ptr<EnvironmentClient>, TransportError>
ServiceFactory::environment_service(const ServiceRequest& request) {
  auto channel = open_shared_channel(request.connection, request.address, true);
  if (!channel) return std::unexpected(std::move(channel.error()));
  return std::make_shared<EnvironmentClient>(std::move(*channel));
}

std::expected<std::shared_ptr<vorn::storage::StorageEndpoint>, TransportError>
GrpcServiceFactory::storage_service(const ServiceRequest&) {
  return std::unexpected(TransportError::make(es::kinds::NotSupported{"gRPC storage client"}));
}

std::expected<std::shared_ptr<vorn::storage::StorageEndpoint>, TransportError>
VornServiceFactory::storage_service(const ServiceRequest&) {
  return std::unexpected(TransportError::make(es::kinds::NotSupported{"QUIC storage client"}));
}

}  // namespace vorn::transport
