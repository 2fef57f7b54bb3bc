/*
 * Adapts the transport layer's connections to the RemoteConnection interface of the revision code.
 * The connector built here holds three callbacks: one finds a connection that already exists, one
 * connects to the remote named in a repository's config, and one opens a linked connection for
 * another repository from a given one. Each connection found or made is wrapped in a
 * TransportConnection, whose accessors go to the transport connection it holds. The two connecting
 * callbacks return errors, while the lookup and the client accessors answer nullptr.
 */
#include "vorn-revision/repository/transport_connector.hpp"

#include "vorn-transport/linked_connection.hpp"

namespace vorn::revision {

namespace es = vorn::error_set;

namespace {

std::shared_ptr<RemoteConnection> wrapped(std::shared_ptr<transport::RemoteConnection> c) {
  return std::make_shared<TransportConnection>(std::move(c));
}

ConnectionResult wrapped(
    std::expected<std::shared_ptr<transport::RemoteConnection>, es::TransportError> c) {
  if (!c) return std::unexpected(std::move(c.error()));
  return wrapped(std::move(*c));
}

}  // namespace

std::expected<std::shared_ptr<storage::Connection>, es::TransportError>
TransportConnection::ready_storage() const {
  // A storage start-up that failed closes the connection, so the next connect makes a new one.
  if (auto ready = transport::connect_or_close(connection_); !ready)
    return std::unexpected(std::move(ready.error()));
  return transport::connection_storage_client(*connection_);
}

// Drops the error of ready_storage(), so a caller that must report why storage is unavailable has
// to call that one instead.
std::shared_ptr<storage::Connection> TransportConnection::storage() const {
  auto s = ready_storage();
  return s ? *s : nullptr;
}

std::shared_ptr<transport::RevisionClient> TransportConnection::revision_service(
    const storage::Partition& partition) const {
  auto client = transport::connection_revision_client(connection_, partition.bytes);
  return client ? *client : nullptr;
}

std::shared_ptr<transport::RepositoryClient> TransportConnection::repository_client() const {
  // The client is read only after the repository cell has been waited for; a cell that fails gives
  // nullptr, without the reason.
  if (!connection_->cell(transport::RemoteConnection::kRepositoryCell).wait()) return nullptr;
  return connection_->repository_client();
}

// Gives nullopt both when the environment has no config and when its config sets no limit, so a
// caller cannot tell the two apart.
std::optional<std::uint64_t> TransportConnection::max_query_batch() const {
  const auto& config = connection_->environment().config;
  return config ? config->max_query_batch : std::nullopt;
}

// Another implementation of RemoteConnection fails the cast and gives nullptr, which
// connect_same_remote reports as an error.
std::shared_ptr<transport::RemoteConnection> transport_connection_of(
    const RemoteConnection& connection) {
  const auto* t = dynamic_cast<const TransportConnection*>(&connection);
  return t ? t->held() : nullptr;
}

transport::ConnectOptions call_connect_options(const transport::RepositoryId& repository,
                                               std::string identity,
                                               const ExecutionContext* context) {
  transport::ConnectOptions options;
  options.repository = repository;
  options.identity = std::move(identity);
  // Without a context the two tokens and the storage client count keep the defaults of
  // ConnectOptions.
  if (context) {
    options.identity_token = context->globals.identity_token;
    options.access_token = context->globals.access_token;
    options.storage_clients = context->globals.max_connections;
  }
  return options;
}

RemoteConnector transport_remote_connector() {
  RemoteConnector c;
  c.cached = [](std::string_view remote_url,
                const transport::RepositoryId&) -> std::shared_ptr<RemoteConnection> {
    auto remote = transport::parse_remote(remote_url);
    if (!remote) return nullptr;
    // The lookup uses the parsed URL's own serialization, not the text it was given, so spellings
    // that parse alike find the same connection.
    auto found = transport::find_connection(remote->url.href(), "", false);
    return found ? wrapped(std::move(found)) : nullptr;
  };
  c.connect = [](const transport::RepositoryId& repository, const RepositoryConfig& config,
                 std::string identity) -> ConnectionResult {
    const auto url = config.remote();
    if (!url) return std::unexpected(es::RemoteConnectionError::make(es::kinds::NoRemote{}));
    // The local shared_ptr keeps the context alive while call_connect_options reads it through a
    // plain pointer.
    auto context = current_execution_context();
    return wrapped(transport::connect(
        *url, call_connect_options(repository, std::move(identity), context.get())));
  };
  // Sessions start through the default path (the connection's ready storage side).
  c.connect_same_remote = [](const std::shared_ptr<RemoteConnection>& connection,
                             const transport::RepositoryId& repository) -> ConnectionResult {
    // A null connection and one of another implementation end in the same error below.
    auto source = connection ? transport_connection_of(*connection) : nullptr;
    if (!source) {
      return std::unexpected(es::traced_error_from_message<es::RemoteConnectionError>(
          "connection has no transport connection"));
    }
    return wrapped(transport::open_linked_connection(*source, repository));
  };
  return c;
}

void install_transport_remote_connector() {
  (void)set_remote_connector_if_unset(transport_remote_connector());
}

}  // namespace vorn::revision
