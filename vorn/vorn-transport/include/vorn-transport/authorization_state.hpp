#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <thread>

#include "vorn-transport/connection_credentials.hpp"

namespace vorn::transport {

class SharedChannel;

using RepositoryId = std::array<std::uint8_t, 16>;

// The texts an authorization exchange produced; the tokens are empty when none was obtained.
struct AuthorizationTexts {
  std::string first_token;   // sent by the repository service client
  std::string second_token;  // sent by every other intercepted client
};

struct AuthorizationRequest {
  std::string host;
  std::string auth_url;  // first scope of the connection
  std::string identity;  // second scope of the connection
  RepositoryId repository{};
};

// The exchange that turns the identities known for an endpoint into tokens; the credentials
// and login layer supplies the real one. It never fails: no identity gives empty tokens.
class AuthorizationExchange {
 public:
  virtual ~AuthorizationExchange() = default;
  virtual AuthorizationTexts exchange(const AuthorizationRequest& request,
                                      const CredentialsSnapshot& credentials) = 0;
};

// Installs the process's exchange (null restores the default: the credential store's identity
// loop, which logs "No identities found for {host}" when the store has none). Thread-safe.
void set_authorization_exchange(std::shared_ptr<AuthorizationExchange> exchange);
std::shared_ptr<AuthorizationExchange> authorization_exchange();

// The shared authorization of one endpoint, repository and credential situation. A background
// refresher runs the exchange again every 60 s of the transport's refresh clock, or at once
// when the connection's supplied credentials are replaced, until the state is released.
// Thread-safe.
class AuthorizationState {
 public:
  AuthorizationState(AuthorizationRequest request, AuthorizationTexts texts);
  ~AuthorizationState();

  AuthorizationTexts texts() const;
  // How many exchanges have produced the current texts (1 after creation).
  std::uint64_t exchanges() const { return exchanges_.load(); }

  void start_refresh(CredentialsSnapshot snapshot);

 private:
  AuthorizationRequest request_;
  mutable std::shared_mutex lock_;
  AuthorizationTexts texts_;
  std::atomic<std::uint64_t> exchanges_{1};
  facilities::runtime::CancellationToken stop_;
  std::shared_ptr<ConnectionCredentials> watched_;
  std::thread refresher_;
};

// Finds or creates the endpoint's state for this repository, scopes and credential situation.
std::shared_ptr<AuthorizationState> get_authorization_state(
    SharedChannel& channel, const RepositoryId& repository, const std::string& auth_url,
    const std::string& identity, const std::shared_ptr<ConnectionCredentials>& credentials);

}  // namespace vorn::transport
