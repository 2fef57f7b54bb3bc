#pragma once

#include <memory>
#include <string>

#include "vorn-revision/execution_context.hpp"
#include "vorn-revision/remote_connection.hpp"
#include "vorn-transport/connection.hpp"

namespace vorn::revision {

// A connection of the transport layer seen as the repository's remote connection: its storage
// side once its storage clients are ready, the revision service of any repository on it and
// its repository service.
class TransportConnection final : public RemoteConnection {
 public:
  explicit TransportConnection(std::shared_ptr<transport::RemoteConnection> connection)
      : connection_(std::move(connection)) {}

  std::string remote_url() const override { return connection_->address(); }
  std::string identity() const override { return connection_->identity(); }
  std::shared_ptr<storage::Connection> storage() const override;
  std::expected<std::shared_ptr<storage::Connection>, error_set::TransportError> ready_storage()
      const override;
  std::shared_ptr<transport::RevisionClient> revision_service(
      const storage::Partition& partition) const override;
  std::shared_ptr<transport::RepositoryClient> repository_client() const override;
  std::optional<std::uint64_t> max_query_batch() const override;

  const std::shared_ptr<transport::RemoteConnection>& held() const { return connection_; }

 private:
  std::shared_ptr<transport::RemoteConnection> connection_;
};

// The transport connection behind a repository's connection, or null when it has none.
std::shared_ptr<transport::RemoteConnection> transport_connection_of(
    const RemoteConnection& connection);

// What a connect made for `repository` within the running call supplies: the identity, the
// call's identity and access tokens and its connection count (none of them outside a call).
transport::ConnectOptions call_connect_options(const transport::RepositoryId& repository,
                                               std::string identity,
                                               const ExecutionContext* context);

// The connection layer's entry points over the transport's connects and its registry: the one
// library start registers.
RemoteConnector transport_remote_connector();

// Registers transport_remote_connector() unless a connector is registered already (a test's
// stand-in stays in place).
void install_transport_remote_connector();

}  // namespace vorn::revision
