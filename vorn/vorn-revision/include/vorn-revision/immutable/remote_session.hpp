#pragma once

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

// Where an open repository remembers its storage session without keeping it alive.
struct StorageSessionSlot {
  std::mutex mu;
  std::weak_ptr<storage::StorageSession> session;
};

// The repository's remote connection (waiting for a connect in progress); NoRemote without a
// remote; "connection has no storage service" for a connection without a storage side.
std::expected<std::shared_ptr<storage::Connection>, TransportError> repository_storage_connection(
    const Repository& repository);

// The storage session of `key` on `connection` (one endpoint session per endpoint).
std::expected<std::shared_ptr<storage::StorageSession>, TransportError> start_storage_session(
    const std::shared_ptr<storage::Connection>& connection, const storage::SessionKey& key);

// One endpoint session of the repository's storage session, in turn: the remembered session
// while anybody still holds it, else a new one (connect, start, remember). Errors of the
// connection and of the start come back unchanged and leave the slot as it was.
std::expected<std::shared_ptr<const storage::EndpointSession>, TransportError>
open_immutable_remote_session(std::string session_key, const Repository& repository);

// The session key of the running call as text (invalid UTF-8 replaced); empty outside a call.
std::string call_session_key();

// The deferred remote of one state read or write: null without a remote; a pending cell
// that opens the repository's storage session when first used otherwise.
std::shared_ptr<storage::SessionCell> lazy_remote_session(const Repository& repository);

}  // namespace vorn::revision
