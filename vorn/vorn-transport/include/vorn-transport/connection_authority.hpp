#pragma once

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "vorn-transport/authorization_state.hpp"
#include "vorn-transport/transport_error.hpp"

namespace vorn::transport {

// What connecting asks of the credentials and login layer.
struct AuthQuery {
  std::string host;
  std::string auth_url;
  std::string identity;
  std::string identity_token;
  std::string access_token;
  RepositoryId repository{};
};

enum class UserTokenLookup { SuppliedTokenUsed, StoredTokenFound, NoTokenStored };

// The credentials layer's operations that connecting uses; that layer supplies the real one.
// The default finds no identities and no tokens, and its exchange fails NotAuthenticated.
class ConnectionAuthority {
 public:
  virtual ~ConnectionAuthority() = default;
  // The identity name for which a repository token could be obtained, or an empty text.
  virtual std::expected<std::string, TransportError> exchange_repository_token(
      const AuthQuery& query) = 0;
  virtual std::expected<std::vector<std::string>, TransportError> stored_identities(
      const std::string& auth_url) = 0;
  virtual std::expected<UserTokenLookup, TransportError> load_user_token(
      const AuthQuery& query) = 0;
  // The start-up authorization of a connection for its repository.
  virtual std::expected<void, TransportError> auth_exchange(const AuthQuery& query) = 0;
};

// Installs the process's authority (null restores the default). Thread-safe.
void set_connection_authority(std::shared_ptr<ConnectionAuthority> authority);
std::shared_ptr<ConnectionAuthority> connection_authority();

}  // namespace vorn::transport
