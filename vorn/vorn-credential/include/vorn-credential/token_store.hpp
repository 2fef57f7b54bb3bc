#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorn-credential/token_map.hpp"

namespace vorn::credential {

// The operations on the token map, in process order: the token cache (one holder at a time,
// first come first served), then the cross-process file lock. Writers always reload the map
// from the file under both; readers use the cached map once one was loaded. Tokens are
// encrypted before and decrypted after the locks are held. Thread-safe.

// Stores (or replaces) the user token of (remote, user): the caller's domains followed by
// the remote's own domain; an existing refresh token of the entry stays.
CredentialResult<void> store_token(const std::vector<std::string>& acceptable_root_domains,
                                   std::string_view remote, std::string_view user_id,
                                   std::string_view token);
// Sets the refresh token of an existing (remote, user); TokenNotFound without one.
CredentialResult<void> store_refresh_token(std::string_view remote, std::string_view user_id,
                                           std::string_view refresh_token);
// Empties the token map.
CredentialResult<void> clear_tokens();

CredentialResult<std::string> encrypt_token(std::string_view token);
CredentialResult<std::string> decrypt_token(std::string_view encrypted);

// Runs `read` on the cached map under the token cache, loading it first when none is
// cached; a failed load leaves nullopt (no entries). Must not wait on the key.
void read_token_map(const std::function<void(const std::optional<TokenMap>&)>& read);

// The writer protocol: under both locks, reloads the map from the file (a missing or
// unparsable file leaves the cache as it was; any other read failure fails the update and
// writes nothing), runs `change` on it and, when that succeeds, writes the whole map. The
// cache keeps the change even when the write fails.
CredentialResult<void> update_token_map(
    const std::function<CredentialResult<void>(TokenMap&)>& change);

// The stored user token for (auth URL, identity) that may go to `remote_domain`.
CredentialResult<std::string> get_user_token(std::string_view remote_domain,
                                             std::string_view auth_url, std::string_view identity);
// The supplied identity token when there is one; TokenNotFound when only an access token
// was supplied; else the stored one.
CredentialResult<std::string> get_identity_token(std::string_view remote_domain,
                                                 std::string_view auth_url,
                                                 std::string_view identity,
                                                 std::string_view supplied_identity_token,
                                                 std::string_view supplied_access_token);
// The same lookup without the domain rule (the user record of an identity).
CredentialResult<std::string> get_identity_token_any_domain(
    std::string_view auth_url, std::string_view identity, std::string_view supplied_identity_token,
    std::string_view supplied_access_token);

}  // namespace vorn::credential
