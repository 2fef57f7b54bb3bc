#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "vorn-transport/authorization_state.hpp"
#include "vorn-transport/connection_authority.hpp"
#include "vorn-transport/quic/storage_client.hpp"
#include "vorn-transport/transport_error.hpp"

namespace vorn::transport::auth {

// The per-repository token of one identity: the supplied access token when there is one;
// else a cached or stored token that has not expired; else the user token (supplied, or
// stored for the auth URL and allowed to go to its domain) exchanged at the login service,
// checked against `remote_domain`, cached and (for a stored user token) stored under
// "<auth url>/<repository hex>". Exchanges of the process run one at a time, so concurrent
// callers for one key make one call. Thread-safe.
std::expected<std::string, TransportError> get_authz_token(std::string remote_domain,
                                                           std::string_view auth_url,
                                                           std::string_view identity,
                                                           std::string_view supplied_identity_token,
                                                           std::string_view supplied_access_token,
                                                           const RepositoryId& repository);

struct IdentityAuthorization {
  std::string user_token;
  std::string authz_token;
  std::string identity;
};

// Tries one identity: its user token (skipped when a stored one has expired) and, for a
// repository that is not all zero, its authz token. Never fails: empty texts.
IdentityAuthorization authorize_identity(const RepositoryId& repository, std::string_view auth_url,
                                         std::string_view remote_domain, std::string_view identity,
                                         std::string_view supplied_identity_token,
                                         std::string_view supplied_access_token);

// The user ids stored for an auth URL (the first remote entry of that key), in order.
std::vector<std::string> stored_identities(std::string_view auth_url);

// The exchanges the transport's clients call: the gRPC clients' per-endpoint authorization
// and the QUIC session start's repository token.
std::shared_ptr<AuthorizationExchange> credential_authorization_exchange();
quic::TokenExchange credential_token_exchange();
// What connecting asks of the token store (the identity loop, stored identities and user
// tokens, the start-up exchange).
std::shared_ptr<ConnectionAuthority> credential_connection_authority();
// Installs the gRPC clients' exchange and the connection authority for the process.
void install_credential_exchanges();

// Forgets the authz cache and the last selections (tests).
void reset_exchange_state_for_tests();

}  // namespace vorn::transport::auth
