#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "facilities/runtime/cancellation_token.hpp"
#include "vorn-transport/remote_address.hpp"
#include "vorn-transport/remote_connection.hpp"

namespace vorn::transport {

// The key of the connection registry.
struct ConnectionKey {
  std::string url;
  std::string identity;
  bool credentials_supplied = false;
  friend bool operator==(const ConnectionKey&, const ConnectionKey&) = default;
};

// The registry's entries, in registration order.
using ConnectionMap = std::vector<std::pair<ConnectionKey, std::shared_ptr<RemoteConnection>>>;

// Inserts or replaces the entry of `key`; returns the connection it replaced. Creates the
// registry map when there is none. Thread-safe.
std::shared_ptr<RemoteConnection> register_connection(ConnectionKey key,
                                                      std::shared_ptr<RemoteConnection> connection);

// An open connection registered under the exact key; a closed one found there is removed. When
// none and `identity` is empty and no credentials were supplied: the first open entry of the
// same url without supplied credentials, whatever its identity. Nothing when the registry map
// does not exist. Thread-safe.
std::shared_ptr<RemoteConnection> find_connection(std::string_view url, std::string_view identity,
                                                  bool credentials_supplied);

// Marks the connection closed (once), removes every entry holding it and logs
// "Connection to {address} failed" (user info masked) at error level. A second close does
// nothing. Thread-safe.
void connection_close(const std::shared_ptr<RemoteConnection>& connection);

// Waits until the connection's storage client is ready; when that fails, closes the
// connection (it leaves the registry) and returns the failure.
std::expected<void, TransportError> connect_or_close(
    const std::shared_ptr<RemoteConnection>& connection);

// The connection's storage client, or Internal "not connected" while it has none.
std::expected<std::shared_ptr<vorn::storage::Connection>, TransportError> connection_storage_client(
    const RemoteConnection& connection);

// The storage session of (`repository`, `name`) on the connection once its storage is ready:
// a live one, else one endpoint session per storage endpoint (see Connection::open_session).
std::expected<std::shared_ptr<vorn::storage::StorageSession>, TransportError> start_storage_session(
    const std::shared_ptr<RemoteConnection>& connection, const vorn::storage::Partition& repository,
    const std::string& name);

// One endpoint session of that storage session, in turn, as a ready remote handle.
std::expected<std::shared_ptr<vorn::storage::SessionCell>, TransportError> storage_session_endpoint(
    const std::shared_ptr<RemoteConnection>& connection, const vorn::storage::Partition& repository,
    const std::string& name);

// The revision service client of `repository` on the connection once its start-up has made
// its own: the kept one, else one built now at the connection's revision address and kept (a
// connection found in the registry may have been made for another repository). The start-up's
// failure (an auth exchange refused, say) comes back as a copy.
std::expected<std::shared_ptr<RevisionClient>, TransportError> connection_revision_client(
    const std::shared_ptr<RemoteConnection>& connection, const RepositoryId& repository);

// What a caller supplies with a connect.
struct ConnectOptions {
  RepositoryId repository{};
  std::string identity;
  std::string identity_token;
  std::string access_token;
  std::uint64_t storage_clients = 10;
};

// Parses the address, returns a registered open connection (handing it the supplied tokens when
// an identity is named), or establishes a new one. Cancelling `cancel` (or the token of the
// task the connect runs in) stops it at its next step with Internal "connection cancelled";
// nothing is registered and a connection built meanwhile has its start-up cancelled.
std::expected<std::shared_ptr<RemoteConnection>, TransportError> connect(
    std::string_view address, const ConnectOptions& options,
    const facilities::runtime::CancellationToken& cancel = {});

// Fetches the environment, settles the identity and its token, builds the connection, starts
// its start-up task and registers it. Nothing is registered on failure.
std::expected<std::shared_ptr<RemoteConnection>, TransportError> establish_connection(
    const Remote& remote, const ConnectOptions& options,
    const facilities::runtime::CancellationToken& cancel = {});

// Closes every connection of `connections` in order (cancel and wait for its background task,
// then close its sessions) within `timeout`. True when all were closed in time; connections
// not reached are released unclosed. Returns soon after `token` is cancelled.
bool close_registered_connections(ConnectionMap connections, std::chrono::milliseconds timeout,
                                  const facilities::runtime::CancellationToken& token = {});

// Registers the library shutdown's connection stage: it takes the registry map out under the
// registry mutex (held until the stage ends) and closes its connections.
void install_connection_shutdown();

// Takes the registry map out (nothing when none exists); for the shutdown and tests.
std::optional<ConnectionMap> take_registered_connections();

}  // namespace vorn::transport
