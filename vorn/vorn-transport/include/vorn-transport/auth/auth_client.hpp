#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <grpcpp/channel.h>

#include "vorn-transport/authorization_state.hpp"
#include "vorn-transport/transport_error.hpp"

namespace vorn::transport::auth {

// A user record of the login service.
struct UserInfo {
  std::string user_id;
  std::string display_name;
  friend bool operator==(const UserInfo&, const UserInfo&) = default;
};

// A token the service issued in exchange for a user token.
struct ExchangedToken {
  std::string token;
  std::vector<std::string> extra;  // always empty from the login service
  std::uint64_t expires_at = 0;    // the service's value, 0 when it gave none above 0
};

struct StartAuthSessionResponse {
  std::string session_code;
  std::string login_url;
};

// The user token a finished login session or an external-token exchange yields.
struct IssuedUserToken {
  std::string token, user_id, user_name;
  std::vector<std::string> extra;  // always empty from the login service
  std::optional<std::string> refresh_token;
  std::uint64_t expires_at = 0;
};

template <class T>
using AuthResult = std::expected<T, TransportError>;

// A client of a login service. Every operation connects afresh and makes one call. Thread-safe.
class AuthImplementation {
 public:
  virtual ~AuthImplementation() = default;
  virtual AuthResult<StartAuthSessionResponse> start_auth_session(std::string_view auth_url,
                                                                  std::string_view client_state,
                                                                  std::string_view correlation) = 0;
  // Nothing while the user has not finished signing in.
  virtual AuthResult<std::optional<IssuedUserToken>> poll_auth_session(
      std::string_view auth_url, std::string_view client_state, std::string_view session_code,
      std::string_view correlation) = 0;
  virtual AuthResult<IssuedUserToken> exchange_external_token_for_user_token(
      std::string_view auth_url, std::string_view first, std::string_view second) = 0;
  virtual AuthResult<void> refresh_authentication() = 0;
  virtual AuthResult<ExchangedToken> exchange_user_token_for_repository(
      std::string_view auth_url, std::string_view user_token, const RepositoryId& repository,
      std::string_view unused) = 0;
  virtual AuthResult<ExchangedToken> exchange_user_token_for_multiresource_token(
      std::string_view auth_url, std::string_view user_token, std::string_view resource) = 0;
  virtual AuthResult<std::vector<UserInfo>> get_user_info(
      std::string_view auth_url, std::string_view user_token, const RepositoryId& repository,
      const std::vector<std::string>& user_ids) = 0;
  virtual AuthResult<std::optional<UserInfo>> get_user_id(std::string_view auth_url,
                                                          std::string_view user_token,
                                                          const RepositoryId& repository,
                                                          std::string_view user_lookup) = 0;
};

// The client registered for the URL's scheme ("pkv-auth" and "https": the login service of
// vask_hvc.HvcAuthApi). Errors: "invalid auth URL (missing scheme): '<url>'", "no
// authentication implementation registered for scheme '<s>' (available: [...])".
AuthResult<std::shared_ptr<AuthImplementation>> auth_for_url(std::string_view auth_url);
void register_auth_implementation(std::string scheme, std::shared_ptr<AuthImplementation> impl);

// "hvc-" and the id in lowercase hex.
std::string repository_resource_name(const RepositoryId& repository);

// The address an auth URL is dialled at: always "https://", the URL's host part kept.
std::string auth_dial_address(std::string_view auth_url);

// Connects a channel to the login service and drives it to ready. TLS verifies the server
// against the system's roots, or the roots set with set_auth_tls_roots (tests). Honours the
// cancellation of the calling task. Errors: "invalid auth endpoint: ...", "failed to connect
// to auth endpoint: ..." (the first transient failure).
AuthResult<std::shared_ptr<grpc::Channel>> connect_auth_endpoint(std::string_view auth_url);
// PEM trust roots for the login service in place of the system's (empty: the system's).
void set_auth_tls_roots(std::string pem);

}  // namespace vorn::transport::auth
