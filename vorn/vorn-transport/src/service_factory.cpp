/*
 * Builds the service clients for a remote from one request. The base class methods obtain the
 * channel for the request's connection and address, then wrap it in a client together with the
 * login details that client needs. Storage is where the two factories differ: one runs it over the
 * same kind of shared channel, the other creates a QUIC client. An error while opening is passed
 * to the caller and no client is built.
 */
#include "vorn-transport/service_factory.hpp"

#include "vorn-transport/grpc_storage_service.hpp"
#include "vorn-transport/quic/storage_client.hpp"

namespace vorn::transport {

namespace es = vorn::error_set;

// The handle is tied to the request's repository, so another repository needs its own handle even
// on the same channel.
std::expected<std::shared_ptr<RevisionClient>, TransportError> ServiceFactory::revision_service(
    const ServiceRequest& request) {
  auto channel = open_shared_channel(request.connection, request.address, true);
  if (!channel) return std::unexpected(std::move(channel.error()));
  return std::make_shared<RevisionServiceHandle>(std::move(*channel), request.auth_url,
                                                 request.identity, request.credentials,
                                                 request.repository);
}

// No repository is passed on here, unlike for the revision, admin and lock clients.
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

// This client gets the channel alone, without auth URL, identity or credentials.
std::expected<std::shared_ptr<EnvironmentClient>, TransportError>
ServiceFactory::environment_service(const ServiceRequest& request) {
  auto channel = open_shared_channel(request.connection, request.address, true);
  if (!channel) return std::unexpected(std::move(channel.error()));
  return std::make_shared<EnvironmentClient>(std::move(*channel));
}

std::expected<std::shared_ptr<vorn::storage::StorageEndpoint>, TransportError>
GrpcServiceFactory::storage_service(const ServiceRequest& request) {
  auto channel = open_shared_channel(request.connection, request.address, true);
  if (!channel) return std::unexpected(std::move(channel.error()));
  // Taken before the channel is moved into the service below. The token callback holds only this
  // weak reference, so it does not keep the channel open by itself, and it copies the login
  // details because it outlives the request.
  std::weak_ptr<SharedChannel> weak = *channel;
  // A session copies the repository token of the channel's authorization at its start.
  auto tokens = [weak, auth_url = request.auth_url, identity = request.identity,
                 credentials = request.credentials](const RepositoryId& repository) {
    // The channel is pinned for the length of one lookup. Once it is gone, the callback returns an
    // empty token.
    auto shared = weak.lock();
    if (!shared) return std::string();
    return get_authorization_state(*shared, repository, auth_url, identity, credentials)
        ->texts()
        .second_token;
  };
  return std::make_shared<GrpcStorageService>(std::move(*channel), std::move(tokens));
}

// Opens no shared channel here: the QUIC client receives the connection and address and does its
// own setup. The request's index is read on this path only.
std::expected<std::shared_ptr<vorn::storage::StorageEndpoint>, TransportError>
VornServiceFactory::storage_service(const ServiceRequest& request) {
  quic::QuicStorageClientInputs inputs;
  inputs.connection = request.connection;
  inputs.url = request.address;
  inputs.auth_url = request.auth_url;
  inputs.identity = request.identity;
  inputs.repository = request.repository;
  inputs.index = request.index;
  inputs.credentials = request.credentials;
  auto client = quic::create_quic_storage_client(std::move(inputs));
  if (!client) return std::unexpected(std::move(client.error()));
  // Ownership moves into a pointer to the common endpoint type, so callers handle both protocols
  // alike.
  return std::shared_ptr<vorn::storage::StorageEndpoint>(std::move(*client));
}

}  // namespace vorn::transport
