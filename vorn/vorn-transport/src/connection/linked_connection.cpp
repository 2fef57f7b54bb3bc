/*
 * Opens a connection for a linked repository on the server of an existing one, carrying over its
 * identity, its current tokens and its number of storage clients. The work goes through connect,
 * so the result may be a connection that is already registered.
 */
#include "vorn-transport/linked_connection.hpp"

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>

#include "vorn-storage/remote_storage.hpp"
#include "vorn-transport/connection.hpp"
#include "vorn-transport/connection_credentials.hpp"

namespace vorn::transport {

// If the source has no storage client yet, storage_clients keeps its default. Otherwise the
// endpoint count is used, with at least 1, and start-up caps it at 10.
std::expected<std::shared_ptr<RemoteConnection>, TransportError> open_linked_connection(
    const RemoteConnection& connection, const RepositoryId& linked,
    const facilities::runtime::CancellationToken& cancel) {
  ConnectOptions options;
  options.repository = linked;
  options.identity = connection.identity();
  if (const auto& held = connection.credentials()) {
    auto [identity_token, access_token] = held->read_credentials();
    options.identity_token = std::move(identity_token);
    options.access_token = std::move(access_token);
  }
  // As many storage clients as the source connection holds, so a link costs no more.
  if (const auto storage = connection.storage_client())
    options.storage_clients = std::max<std::uint64_t>(storage->endpoints().size(), 1);
  return connect(connection.address(), options, cancel);
}

}  // namespace vorn::transport
