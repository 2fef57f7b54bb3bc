#pragma once

#include <atomic>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "vorn-error-set/error_sets.hpp"
#include "vorn-revision/repository.hpp"
#include "vorn-storage/remote_storage.hpp"

namespace vorn::revision {

using error_set::TransportError;

// A storage session of the repository's remote: one server-side session per storage client
// of the connection, used in turn.
struct RemoteStorageSession {
  std::vector<std::shared_ptr<const storage::StorageSession>> clients;
  std::atomic<std::uint64_t> next{0};

  // The next client in round-robin order. REQUIRES: at least one client.
  std::shared_ptr<const storage::StorageSession> pick();
};

// Where an open repository remembers its storage session without keeping it alive.
struct StorageSessionSlot {
  std::mutex mu;
  std::weak_ptr<RemoteStorageSession> session;
};

// The repository's remote connection (waiting for a connect in progress); NoRemote without a
// remote; "connection has no storage service" for a connection without a storage side.
std::expected<std::shared_ptr<storage::Connection>, TransportError> repository_storage_connection(
    const Repository& repository);

// Starts a storage session for `key` on `connection` (one per storage client) and hands it
// out; the caller picks its clients.
std::expected<std::shared_ptr<RemoteStorageSession>, TransportError> start_storage_session(
    const std::shared_ptr<storage::Connection>& connection, const storage::SessionKey& key);

// One client of the repository's storage session: the remembered one while anybody still
// holds it, else a new session (connect, start, remember). Errors of the connection and of
// the start come back unchanged and leave the slot as it was. The session stays alive while
// the returned client's holder keeps `*holder`.
std::expected<std::shared_ptr<const storage::StorageSession>, TransportError>
open_immutable_remote_session(std::string session_key, const Repository& repository,
                              std::shared_ptr<RemoteStorageSession>* holder = nullptr);

// The session key of the running call as text (invalid UTF-8 replaced); empty outside a call.
std::string call_session_key();

// The deferred remote of one state read or write: null without a remote; a pending cell
// that opens the repository's storage session when first used otherwise.
std::shared_ptr<storage::SessionCell> lazy_remote_session(const Repository& repository);

}  // namespace vorn::revision
