#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "facilities/runtime/join_handle.hpp"
#include "vorn-error-set/error_sets.hpp"
#include "vorn-revision/repository_config.hpp"
#include "vorn-storage/remote_storage.hpp"
#include "vorn-transport/repository_client.hpp"

namespace vorn::transport {
class RevisionClient;
}

namespace vorn::revision {

// What the repository set-up needs of an established connection to a remote; the
// connection layer implements it.
class RemoteConnection {
 public:
  virtual ~RemoteConnection() = default;
  virtual std::string remote_url() const = 0;
  // The authenticated identity, empty when there is none.
  virtual std::string identity() const = 0;
  // The storage side of the connection (its storage clients and session table); null when
  // the connection offers none.
  virtual std::shared_ptr<storage::Connection> storage() const { return nullptr; }
  // The storage side once it is ready, or why there is none ("connection has no storage
  // service" when the connection offers none).
  virtual std::expected<std::shared_ptr<storage::Connection>, error_set::TransportError>
  ready_storage() const;
  // The revision service client for a repository (`partition`), created on first use and
  // kept by the connection; null when the connection offers none.
  virtual std::shared_ptr<transport::RevisionClient> revision_service(
      const storage::Partition& partition) const {
    (void)partition;
    return nullptr;
  }
  // The remote's repository service, or null when the connection holds none.
  virtual std::shared_ptr<transport::RepositoryClient> repository_client() const { return nullptr; }
  // The `max_query_batch` of the server's configuration (from its environment service), when
  // the server sent one.
  virtual std::optional<std::uint64_t> max_query_batch() const { return std::nullopt; }
};

using ConnectionResult =
    std::expected<std::shared_ptr<RemoteConnection>, error_set::RemoteConnectionError>;

// The connection layer's entry points, registered once by that layer. Without them no
// connection is ever cached and a connect attempt fails with NotConnected.
struct RemoteConnector {
  // A connection this process already holds for the remote and repository, or null.
  std::function<std::shared_ptr<RemoteConnection>(std::string_view remote_url,
                                                  const std::array<std::uint8_t, 16>& repository)>
      cached;
  // Connects (blocking; runs on a task of its own, inside the opening call's context).
  std::function<ConnectionResult(const std::array<std::uint8_t, 16>& repository,
                                 const RepositoryConfig& config, std::string identity)>
      connect;
  // Starts the storage sessions of a new connection for a repository under a correlation
  // text and waits for the start; its outcome is not looked at. When unset, the connect task
  // starts them on the connection's storage side (start_connection_storage_sessions).
  std::function<void(const std::shared_ptr<RemoteConnection>& connection,
                     std::string_view correlation, const std::array<std::uint8_t, 16>& repository)>
      start_sessions;
  // A connection to the same remote as `connection` for another repository.
  std::function<ConnectionResult(const std::shared_ptr<RemoteConnection>& connection,
                                 const std::array<std::uint8_t, 16>& repository)>
      connect_same_remote;
};
void set_remote_connector(RemoteConnector connector);
// Registers `connector` when no connect entry point is registered; returns whether it did.
bool set_remote_connector_if_unset(RemoteConnector connector);
RemoteConnector remote_connector();

// The storage sessions of `connection` for `repository` under `session_key`: the ones a start
// under the same key already made while they live, else started now (one per storage
// endpoint). Sessions started under one key are found only under that key. Errors: the
// start's transport error; "connection has no storage service" for a connection without a
// storage side.
std::expected<std::shared_ptr<storage::StorageSession>, error_set::TransportError>
start_connection_storage_sessions(const RemoteConnection& connection, std::string_view session_key,
                                  const std::array<std::uint8_t, 16>& repository);

// One storage session of the connection for `repository`, in turn: every pick from the
// sessions of the key advances one counter shared by all their users, and its previous value
// modulo the number of sessions selects the session.
std::expected<std::shared_ptr<const storage::EndpointSession>, error_set::TransportError>
connection_storage_session(const RemoteConnection& connection, std::string_view session_key,
                           const std::array<std::uint8_t, 16>& repository);

// Waits for the connect task: its own result, or "connect task failed" when the task
// threw or was cancelled.
ConnectionResult await_connect_task(facilities::runtime::JoinHandle<ConnectionResult> task);

// The connection slot of an open repository: no remote, a connect in progress whose outcome
// every asker awaits (outside the slot's lock), an established connection, or the error of a
// connect. The first asker to see the outcome records it; nothing ever reconnects.
class ConnectionSlot {
 public:
  static std::shared_ptr<ConnectionSlot> none();
  static std::shared_ptr<ConnectionSlot> established(std::shared_ptr<RemoteConnection> c);
  static std::shared_ptr<ConnectionSlot> failed(error_set::RemoteConnectionError e);
  // `endpoint`: the endpoint text of the remote being connected to (empty: unknown).
  static std::shared_ptr<ConnectionSlot> pending(std::shared_future<ConnectionResult> f,
                                                 std::string endpoint = {});
  // The slot of an outcome already known: "No remote configured" gives no remote.
  static std::shared_ptr<ConnectionSlot> resolved(ConnectionResult outcome);

  enum class State { RemoteAbsent, Connecting, Connected, Failed };
  State state() const;
  bool has_remote() const { return state() != State::RemoteAbsent; }
  // The connection, waiting for a connect in progress. Without a remote a new "No remote
  // configured" per ask; a failure is copied to every asker. Under a local command's bound
  // (transport::LocalServerWait) the wait is a call's window of the bound on the call clock
  // (transport::ServerWindow): a connect whose server was not heard within it counts as not
  // reaching the server, one whose server was heard is waited for to the call's deadline. A
  // mark an earlier command left on the endpoint never refuses the wait (but for early copies,
  // transport::ServerWaitPurpose); a bound this command spent on a silent server already does,
  // at once. That asker alone gets the time-out, and
  // the connect goes on for the others.
  ConnectionResult connection() const;

 private:
  mutable std::mutex mu_;
  mutable State state_ = State::RemoteAbsent;
  mutable std::shared_future<ConnectionResult> future_;
  mutable std::shared_ptr<RemoteConnection> connection_;
  mutable std::optional<error_set::RemoteConnectionError> error_;
  std::string endpoint_;
};

// The connection decision of an open: no remote for an offline call or a configuration
// without remote address (an empty one too), else a connect task started at once, detached on
// the blocking pool inside the call's context (a cancel of the call ends it; nothing else
// does). The task connects and, for a non-zero repository, starts the storage sessions under
// the call's correlation text; the session table keeps them until that call and its tasks are
// done (its context goes), then they end.
struct ConnectionDecision {
  bool no_remote = true;
  std::shared_future<ConnectionResult> pending;
  std::string endpoint;  // of the remote connected to; empty when its address has none
};
ConnectionDecision start_remote_connection(const std::array<std::uint8_t, 16>& repository,
                                           bool offline, const RepositoryConfig& config,
                                           std::string identity);

}  // namespace vorn::revision
