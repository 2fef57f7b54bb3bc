/*
 * Keeps what the users of one remote connection share: service clients, storage endpoints, the
 * connected state and the running tasks. Clients and endpoints, the connected state and the tasks
 * each have their own lock, and getters hand out shared pointers, so a client stays alive for its
 * user after it is replaced. The cells are filled once, with a client or an error, and threads
 * block on them until then. Cancelling stops the tasks and fills the cells still empty, so that no
 * waiter is left hanging.
 */
#include "vorn-transport/remote_connection.hpp"

#include "vorn-transport/service_factory.hpp"

namespace vorn::transport {

// The first outcome wins, whether client or error. A client that arrives after cancel() has stored
// its error gets false here, and the cell keeps the error.
bool ServiceClientCell::set(std::shared_ptr<void> client) {
  {
    std::lock_guard guard(lock_);
    if (outcome_) return false;
    outcome_.emplace(std::in_place_index<0>, std::move(client));
  }
  // Notified after the lock is released, so a woken waiter does not run straight into a held
  // mutex.
  filled_.notify_all();
  return true;
}

bool ServiceClientCell::set_error(TransportError error) {
  {
    std::lock_guard guard(lock_);
    if (outcome_) return false;
    outcome_.emplace(std::in_place_index<1>, std::move(error));
  }
  filled_.notify_all();
  return true;
}

bool ServiceClientCell::is_set() const {
  std::lock_guard guard(lock_);
  return outcome_.has_value();
}

// Blocks without a time limit. The outcome stays in the cell for the next waiter, which is why an
// error is duplicated and not moved out.
std::expected<std::shared_ptr<void>, TransportError> ServiceClientCell::wait() const {
  std::unique_lock guard(lock_);
  filled_.wait(guard, [&] { return outcome_.has_value(); });
  if (outcome_->index() == 0) return std::get<0>(*outcome_);
  return std::unexpected(duplicate_transport_error(std::get<1>(*outcome_)));
}

// Null credentials are replaced by a new object. Each cell is created here, so cancel() can use
// them without a null check.
RemoteConnection::RemoteConnection(std::string address, std::shared_ptr<ServiceFactory> factory,
                                   std::string auth_url, std::string identity,
                                   std::shared_ptr<ConnectionCredentials> credentials,
                                   EnvironmentConfig environment)
    : address_(std::move(address)),
      factory_(std::move(factory)),
      auth_url_(std::move(auth_url)),
      identity_(std::move(identity)),
      credentials_(credentials ? std::move(credentials) : ConnectionCredentials::create()),
      environment_(std::move(environment)) {
  for (auto& c : cells_) c = std::make_unique<ServiceClientCell>();
}

RemoteConnection::~RemoteConnection() {
  // The last reference cancels what the connection still runs without waiting for it: it may
  // be released on one of those very tasks.
  auto background = take_background_task();
  cancel(background ? &*background : nullptr);
}

void RemoteConnection::store_lock_client(const RepositoryId& repository,
                                         std::shared_ptr<LockClient> client) {
  lock_clients_.insert(repository, std::move(client));
}

std::shared_ptr<LockClient> RemoteConnection::lock_client(const RepositoryId& repository) const {
  // A repository with no stored client gives null, not an error.
  return lock_clients_.get(repository).value_or(nullptr);
}

void RemoteConnection::store_revision_client(const RepositoryId& repository,
                                             std::shared_ptr<RevisionClient> client) {
  revision_clients_.insert(repository, std::move(client));
}

std::shared_ptr<RevisionClient> RemoteConnection::revision_client(
    const RepositoryId& repository) const {
  return revision_clients_.get(repository).value_or(nullptr);
}

void RemoteConnection::set_repository_client(std::shared_ptr<RepositoryClient> client) {
  std::unique_lock guard(clients_lock_);
  repository_client_ = std::move(client);
}

std::shared_ptr<RepositoryClient> RemoteConnection::repository_client() const {
  std::shared_lock guard(clients_lock_);
  return repository_client_;
}

void RemoteConnection::add_storage_endpoint(
    std::shared_ptr<vorn::storage::StorageEndpoint> endpoint) {
  std::unique_lock guard(clients_lock_);
  storage_list_.push_back(std::move(endpoint));
}

// Hands the endpoints over and leaves the list empty, so a second call returns only those added in
// between.
std::vector<std::shared_ptr<vorn::storage::StorageEndpoint>> RemoteConnection::take_storage_list() {
  std::unique_lock guard(clients_lock_);
  return std::exchange(storage_list_, {});
}

void RemoteConnection::set_storage_client(std::shared_ptr<vorn::storage::Connection> client) {
  std::unique_lock guard(clients_lock_);
  storage_client_ = std::move(client);
}

std::shared_ptr<vorn::storage::Connection> RemoteConnection::storage_client() const {
  std::shared_lock guard(clients_lock_);
  return storage_client_;
}

void RemoteConnection::clear_sessions() {
  // The getter releases its lock before the sessions are cleared, and the local copy keeps the
  // client alive during the call.
  if (auto client = storage_client()) client->clear_sessions();
}

std::expected<std::shared_ptr<ConnectedState>, TransportError> RemoteConnection::connected_state()
    const {
  std::shared_lock guard(connected_lock_);
  // A null state counts as not connected, so storing null brings this error back.
  if (!connected_) return std::unexpected(transport_error_internal("not connected"));
  return connected_;
}

void RemoteConnection::set_connected_state(std::shared_ptr<ConnectedState> state) {
  std::unique_lock guard(connected_lock_);
  connected_ = std::move(state);
}

void RemoteConnection::set_background_task(facilities::runtime::JoinHandle<void> task) {
  std::lock_guard guard(task_lock_);
  background_ = std::move(task);
}

void RemoteConnection::add_pending_task(facilities::runtime::JoinHandle<void> task) {
  std::lock_guard guard(task_lock_);
  pending_.push_back(std::move(task));
}

std::optional<facilities::runtime::JoinHandle<void>> RemoteConnection::take_background_task() {
  std::lock_guard guard(task_lock_);
  auto out = std::move(background_);
  // Moving from an optional leaves it engaged with an emptied handle; the reset makes the next
  // call return nothing.
  background_.reset();
  return out;
}

// The background handle stays with the caller and may be null. A repeated call finds the pending
// list already emptied and the cells already filled.
void RemoteConnection::cancel(facilities::runtime::JoinHandle<void>* background) {
  closed_.store(true);
  if (background && background->valid()) background->cancel();
  // The tasks are swapped out under the lock and cancelled after its release, so cancelling one
  // cannot deadlock on this mutex.
  std::vector<facilities::runtime::JoinHandle<void>> pending;
  {
    std::lock_guard guard(task_lock_);
    pending.swap(pending_);
  }
  for (auto& task : pending)
    if (task.valid()) task.cancel();
  // A cell that already has a client refuses the error and keeps the client.
  for (auto& cell : cells_) cell->set_error(transport_error_internal("connection cancelled"));
}

}  // namespace vorn::transport
