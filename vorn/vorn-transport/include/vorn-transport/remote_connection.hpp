#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "facilities/runtime/join_handle.hpp"
#include "facilities/runtime/sharded_map.hpp"
#include "vorn-storage/remote_storage.hpp"
#include "vorn-transport/connection_credentials.hpp"
#include "vorn-transport/environment_client.hpp"
#include "vorn-transport/service_factory.hpp"
#include "vorn-transport/transport_error.hpp"

namespace vorn::transport {

// An open session handle of a connected connection, closed during shutdown.
class SessionHandle {
 public:
  virtual ~SessionHandle() = default;
  // Closes the session; should return soon after `token` is cancelled.
  virtual void close(const facilities::runtime::CancellationToken& token) = 0;
};

// The state a connection has while connected; the storage client issue fills it further.
struct ConnectedState {
  std::vector<std::shared_ptr<SessionHandle>> sessions;
};

// A cell that is filled once with the outcome of building one service client (a client or an
// error) and wakes everyone waiting for it. Thread-safe.
class ServiceClientCell {
 public:
  // Fills an empty cell; a filled cell keeps its outcome. Returns whether it filled it.
  bool set(std::shared_ptr<void> client);
  bool set_error(TransportError error);
  bool is_set() const;
  // Waits for the outcome; the error comes back as a copy.
  std::expected<std::shared_ptr<void>, TransportError> wait() const;

 private:
  mutable std::mutex lock_;
  mutable std::condition_variable filled_;
  std::optional<std::variant<std::shared_ptr<void>, TransportError>> outcome_;
};

// The shared state of one connection to a remote. Thread-safe.
class RemoteConnection {
 public:
  RemoteConnection(std::string address, std::shared_ptr<ServiceFactory> factory,
                   std::string auth_url, std::string identity,
                   std::shared_ptr<ConnectionCredentials> credentials,
                   EnvironmentConfig environment);
  ~RemoteConnection();

  const std::string& address() const { return address_; }
  const std::shared_ptr<ServiceFactory>& factory() const { return factory_; }
  const std::string& auth_url() const { return auth_url_; }
  const std::string& identity() const { return identity_; }
  const std::shared_ptr<ConnectionCredentials>& credentials() const { return credentials_; }
  const EnvironmentConfig& environment() const { return environment_; }

  bool closed() const { return closed_.load(); }
  // Sets the closed flag; returns its previous value.
  bool mark_closed() { return closed_.exchange(true); }

  // The readiness cells of the storage, revision, lock and repository clients.
  enum CellIndex { kStorageCell = 0, kRevisionCell = 1, kLockCell = 2, kRepositoryCell = 3 };
  ServiceClientCell& cell(int index) { return *cells_[index]; }

  // The clients the start-up tasks made.
  void store_lock_client(const RepositoryId& repository, std::shared_ptr<LockClient> client);
  std::shared_ptr<LockClient> lock_client(const RepositoryId& repository) const;
  void store_revision_client(const RepositoryId& repository,
                             std::shared_ptr<RevisionClient> client);
  std::shared_ptr<RevisionClient> revision_client(const RepositoryId& repository) const;
  void set_repository_client(std::shared_ptr<RepositoryClient> client);
  std::shared_ptr<RepositoryClient> repository_client() const;
  // Storage endpoints collect in a list as their tasks finish; the last task turns the list
  // into the connection's storage client (its endpoints, session index and session table).
  void add_storage_endpoint(std::shared_ptr<vorn::storage::StorageEndpoint> endpoint);
  std::vector<std::shared_ptr<vorn::storage::StorageEndpoint>> take_storage_list();
  void set_storage_client(std::shared_ptr<vorn::storage::Connection> client);
  std::shared_ptr<vorn::storage::Connection> storage_client() const;

  // Empties the storage client's session table (nothing before it exists).
  void clear_sessions();

  // The connected state, or Internal "not connected".
  std::expected<std::shared_ptr<ConnectedState>, TransportError> connected_state() const;
  void set_connected_state(std::shared_ptr<ConnectedState> state);

  // The background (start-up) task and the tasks it started.
  void set_background_task(facilities::runtime::JoinHandle<void> task);
  void add_pending_task(facilities::runtime::JoinHandle<void> task);
  std::optional<facilities::runtime::JoinHandle<void>> take_background_task();

  // Marks the connection closed, cancels its background task and pending tasks, and fills
  // every empty cell with Internal "connection cancelled".
  void cancel(facilities::runtime::JoinHandle<void>* background);

 private:
  std::string address_;
  std::shared_ptr<ServiceFactory> factory_;
  std::string auth_url_;
  std::string identity_;
  std::shared_ptr<ConnectionCredentials> credentials_;
  EnvironmentConfig environment_;
  std::atomic<bool> closed_{false};
  std::array<std::unique_ptr<ServiceClientCell>, 4> cells_;

  facilities::runtime::ShardedMap<RepositoryId, std::shared_ptr<LockClient>,
                                  facilities::runtime::ByteHash>
      lock_clients_;
  facilities::runtime::ShardedMap<RepositoryId, std::shared_ptr<RevisionClient>,
                                  facilities::runtime::ByteHash>
      revision_clients_;
  mutable std::shared_mutex clients_lock_;
  std::shared_ptr<RepositoryClient> repository_client_;
  std::vector<std::shared_ptr<vorn::storage::StorageEndpoint>> storage_list_;
  std::shared_ptr<vorn::storage::Connection> storage_client_;

  mutable std::shared_mutex connected_lock_;
  std::shared_ptr<ConnectedState> connected_;

  std::mutex task_lock_;
  std::optional<facilities::runtime::JoinHandle<void>> background_;
  std::vector<facilities::runtime::JoinHandle<void>> pending_;
};

}  // namespace vorn::transport
