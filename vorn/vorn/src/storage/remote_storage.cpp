/*
 * Connects a storage to its remote and starts sessions on that connection. One connection per
 * repository is kept in the RemoteStorage and reused until it closes. Session starts can be
 * deferred: cached_remote_session_handle hands out a pending cell whose starter later runs
 * remote_storage_session, which fetches or makes the connection and opens the session on it.
 */
#include "vorn/remote_storage.hpp"

#include "facilities/text/utf8_lossy.hpp"
#include "vorn-revision/execution_context.hpp"
#include "vorn-revision/repository/transport_connector.hpp"
#include "vorn-transport/transport_error.hpp"

namespace vorn {

std::expected<std::shared_ptr<transport::RemoteConnection>, storage::TransportError>
connect_for_call(const RepositoryBytes& repository, std::string_view url,
                 const std::string& identity) {
  // The connect options are built from the current call, so a new connection can only be made
  // inside one.
  auto context = revision::current_execution_context();
  if (!context)
    return std::unexpected(
        transport::transport_error_internal("ExecutionContext not set on VORN_CONTEXT"));
  return transport::connect(url,
                            revision::call_connect_options(repository, identity, context.get()));
}

std::expected<std::shared_ptr<transport::RemoteConnection>, storage::TransportError>
remote_storage_connection(RemoteStorage& remote, const RepositoryBytes& repository) {
  // Held while connecting too, so two calls that need the same repository do not both connect; the
  // second waits and then finds the first one's connection.
  std::lock_guard lock(remote.mu);
  auto it = remote.connections.find(repository);
  // A connection that failed and closed would answer every later use with its old failure:
  // the next use connects again instead.
  if (it != remote.connections.end() && !it->second->closed()) return it->second;
  auto connection = connect_for_call(repository, remote.remote_url, remote.identity.value_or(""));
  if (!connection) {
    // Drops the closed connection that led here. The iterator is still valid because the lock has
    // been held since the lookup.
    if (it != remote.connections.end()) remote.connections.erase(it);
    return connection;
  }
  // Adds the first connection for this repository or replaces a closed one.
  remote.connections[repository] = *connection;
  return connection;
}

std::expected<std::shared_ptr<storage::SessionCell>, storage::TransportError>
remote_storage_session(const std::shared_ptr<RemoteStorage>& remote,
                       const RepositoryBytes& repository) {
  auto failed = [](const storage::TransportError& e) {
    return std::unexpected(
        storage::TransportError::from_message("remote session: " + e.to_string()));
  };
  auto connection = remote_storage_connection(*remote, repository);
  if (!connection) return failed(connection.error());
  auto context = revision::current_execution_context();
  // A reused connection needs no context, so this point can be reached without one, and the
  // session name is then empty.
  const std::string name =
      context ? facilities::text::utf8_lossy(context->session_key) : std::string();
  storage::Partition id;
  id.bytes = repository;
  auto session = transport::storage_session_endpoint(*connection, id, name);
  if (!session) return failed(session.error());
  return session;
}

namespace {

// Owns a share of the remote and a copy of the repository id, because start() may run after the
// function that made it has returned.
class RemoteStorageStarter final : public storage::SessionStarter {
 public:
  RemoteStorageStarter(std::shared_ptr<RemoteStorage> remote, const RepositoryBytes& repository)
      : remote_(std::move(remote)), repository_(repository) {}
  std::expected<std::shared_ptr<storage::SessionCell>, storage::TransportError> start() override {
    return remote_storage_session(remote_, repository_);
  }

 private:
  std::shared_ptr<RemoteStorage> remote_;
  RepositoryBytes repository_;
};

}  // namespace

std::shared_ptr<storage::SessionStarter> remote_session_starter(
    std::shared_ptr<RemoteStorage> remote, const RepositoryBytes& repository) {
  return std::make_shared<RemoteStorageStarter>(std::move(remote), repository);
}

// Remembers one handle for the last repository asked for. The remote is not part of the
// comparison, so a cache must be used with a single remote. When remote use is not allowed, the
// cache is neither read nor changed.
std::shared_ptr<storage::SessionCell> cached_remote_session_handle(
    RemoteSessionCache& cache, const std::shared_ptr<RemoteStorage>& remote,
    const RepositoryBytes& repository, bool remote_allowed) {
  if (!remote_allowed) return nullptr;
  if (cache.valid && cache.repository == repository) return cache.handle;
  std::shared_ptr<storage::SessionCell> handle;
  if (remote) handle = storage::SessionCell::pending(remote_session_starter(remote, repository));
  // A separate flag is needed because a null handle is also a cached answer: it records that there
  // is no remote.
  cache.valid = true;
  cache.repository = repository;
  cache.handle = handle;
  return handle;
}

}  // namespace vorn
