/*
 * Finds or opens the storage session through which a repository reaches its remote. The
 * repository's slot remembers the session weakly, so it is reused while something else keeps it
 * alive and reopened afterwards. Callers that may never need the remote get a pending cell, whose
 * starter goes through the same slot when it first runs.
 */
#include "vorn-revision/immutable/remote_session.hpp"

#include "facilities/text/utf8_lossy.hpp"
#include "vorn-revision/execution_context.hpp"

namespace vorn::revision {
namespace es = error_set;

// Shared ownership lets copies of a repository use one slot, and so one mutex and one session.
std::shared_ptr<StorageSessionSlot> make_storage_session_slot() {
  return std::make_shared<StorageSessionSlot>();
}

// Fails in three distinct ways: no remote configured, the connection's own error, or a connection
// that offers no storage service.
std::expected<std::shared_ptr<storage::Connection>, TransportError> repository_storage_connection(
    const Repository& repository) {
  if (!repository.connection || !repository.connection->has_remote()) {
    return std::unexpected(TransportError::make(es::kinds::NoRemote{}));
  }
  auto connection = repository.connection->connection();
  if (!connection) return std::unexpected(std::move(connection.error()));
  auto storage = (*connection)->storage();
  if (!storage) {
    return std::unexpected(TransportError::from_message("connection has no storage service"));
  }
  return storage;
}

std::expected<std::shared_ptr<storage::StorageSession>, TransportError> start_storage_session(
    const std::shared_ptr<storage::Connection>& connection, const storage::SessionKey& key) {
  return connection->open_session(key);
}

// The session key matters only when a new session is opened; a reused session keeps the one it
// started with.
std::expected<std::shared_ptr<const storage::EndpointSession>, TransportError>
open_immutable_remote_session(std::string session_key, const Repository& repository) {
  auto& slot = *repository.session_slot;
  std::shared_ptr<storage::StorageSession> session;
  {
    // The mutex covers just the look at the slot, not the connecting below, so a slow connect does
    // not hold up other users of the slot.
    std::lock_guard lock(slot.mu);
    session = slot.session.lock();
  }
  if (!session) {
    auto connection = repository_storage_connection(repository);
    if (!connection) return std::unexpected(std::move(connection.error()));
    auto started =
        start_storage_session(*connection, {repository.partition(), std::move(session_key)});
    if (!started) return std::unexpected(std::move(started.error()));
    session = std::move(*started);
    std::lock_guard lock(slot.mu);
    slot.session = session;
  }
  return session->pick();
}

std::string call_session_key() {
  auto context = current_execution_context();
  return context ? facilities::text::utf8_lossy(context->session_key) : std::string();
}

namespace {

// Opens the repository's storage session on first use.
class LazySessionStarter final : public storage::SessionStarter {
 public:
  LazySessionStarter(std::string key, const Repository& repository)
      : key_(std::move(key)), repository_(repository) {}
  std::expected<std::shared_ptr<storage::SessionCell>, TransportError> start() override {
    auto client = open_immutable_remote_session(key_, repository_);
    if (!client) return std::unexpected(std::move(client.error()));
    return storage::SessionCell::open(std::move(*client));
  }

 private:
  std::string key_;
  // The parts of the repository the open needs, copied so the cell may outlive the caller's
  // reference.
  Repository repository_;
};

}  // namespace

// An already attached remote wins; null means there is no remote to read from or write to.
std::shared_ptr<storage::SessionCell> lazy_remote_session(const Repository& repository) {
  if (repository.remote_storage) return repository.remote_storage;
  if (!repository.connection || !repository.connection->has_remote()) return nullptr;
  // Only what open_immutable_remote_session reads is copied, the id being needed for partition().
  // If that function starts using another field, it must be copied here too.
  Repository parts;
  parts.connection = repository.connection;
  parts.session_slot = repository.session_slot;
  parts.repository_id = repository.repository_id;
  // The key is read now, since the starter may run later under a different execution context.
  return storage::SessionCell::pending(
      std::make_shared<LazySessionStarter>(call_session_key(), parts));
}

}  // namespace vorn::revision
