#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "vorn-storage/remote_storage.hpp"
#include "vorn-transport/connection.hpp"

namespace vorn {

using RepositoryBytes = std::array<std::uint8_t, 16>;

// The remote side of an open storage: its address, the identity its connects name, and one
// connection per repository id, made on first use and kept while it stays open. The lock is
// held across a connect, so two first uses of a repository make one connection.
struct RemoteStorage {
  std::string remote_url;
  std::optional<std::string> identity;
  std::mutex mu;
  std::map<RepositoryBytes, std::shared_ptr<transport::RemoteConnection>> connections;
};

// Connects for the running call: its identity and access tokens and its connection count go
// with the connect. Outside a call: Internal "ExecutionContext not set on VORN_CONTEXT".
std::expected<std::shared_ptr<transport::RemoteConnection>, storage::TransportError>
connect_for_call(const RepositoryBytes& repository, std::string_view url,
                 const std::string& identity);

// The connection of `repository`: the kept one, else a new connect for the running call. A
// failed connect keeps nothing; a kept connection that has closed since is replaced.
std::expected<std::shared_ptr<transport::RemoteConnection>, storage::TransportError>
remote_storage_connection(RemoteStorage& remote, const RepositoryBytes& repository);

// A ready session of `repository` on its connection, named after the running call's session
// key (undecodable bytes replaced). Any failure is a message error "remote session: <text>".
std::expected<std::shared_ptr<storage::SessionCell>, storage::TransportError>
remote_storage_session(const std::shared_ptr<RemoteStorage>& remote,
                       const RepositoryBytes& repository);

// The starter a pending remote handle of a storage runs: one remote_storage_session.
std::shared_ptr<storage::SessionStarter> remote_session_starter(
    std::shared_ptr<RemoteStorage> remote, const RepositoryBytes& repository);

// The remote handle the items of one batch call share while they name the same repository.
struct RemoteSessionCache {
  bool valid = false;
  RepositoryBytes repository{};
  std::shared_ptr<storage::SessionCell> handle;
};

// None for a local-only call. The cached handle when the cache holds `repository`; else a new
// pending handle of the storage's remote (none without a remote), which replaces the cache's.
std::shared_ptr<storage::SessionCell> cached_remote_session_handle(
    RemoteSessionCache& cache, const std::shared_ptr<RemoteStorage>& remote,
    const RepositoryBytes& repository, bool remote_allowed);

}  // namespace vorn
