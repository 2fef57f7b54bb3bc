/*
 * Stores, finds and clears tokens through one process-wide cached map backed by the file. Reads
 * fill the cache on first use and then answer from it; writes reload the file, apply one change
 * and store the whole map. The cache mutex is taken before the file lock throughout, and that
 * order must be kept, or two threads could wait on each other. Tokens are encrypted before they
 * enter the map and decrypted after they leave it.
 */
#include "vorn-credential/token_store.hpp"

#include <algorithm>

#include "credential_log.hpp"
#include "facilities/runtime/mutex.hpp"
#include "vorn-credential/encryption_key.hpp"
#include "vorn-credential/jwt.hpp"

namespace vorn::credential {

namespace es = vorn::error_set;
using vorn::base::kLogInfo;

namespace {

using Cache = facilities::runtime::Mutex<std::optional<TokenMap>>;

Cache& token_cache() {
  // Never deleted, so code that runs while the process exits can still use it. An unset optional
  // means not loaded yet, which differs from a loaded map with no entries.
  static Cache* cache = new Cache();  // lives to the end of the process
  return *cache;
}

// The default argument is evaluated at the call, so the error carries the caller's position rather
// than this function's.
CredentialError token_not_found(std::source_location site = std::source_location::current()) {
  return CredentialError::make(es::kinds::TokenNotFound{}, site);
}

// Under both locks: the map as the file holds it now, or the cache when the file is missing
// or no token map. A disk that failed to answer stops the writer: merging its one change
// into an empty cache would replace every sign-in.
CredentialResult<void> refresh_for_update(std::optional<TokenMap>& cache) {
  auto loaded = load_token_map_for_update();
  if (loaded) {
    // The file wins over the cache, so changes made by other processes since the last load are
    // kept when the map is written back.
    cache = std::move(*loaded);
    return {};
  }
  if (loaded.error().failure == LoadFailure::Unreadable)
    return std::unexpected(std::move(loaded.error().error));
  return {};
}

// The pointer leads into the map's own vectors and holds only until entries are added or removed.
// Null means that the remote or the user is unknown.
IdentityToken* find_entry(TokenMap& map, std::string_view remote, std::string_view user) {
  auto r = std::find_if(map.begin(), map.end(), [&](const auto& e) { return e.remote == remote; });
  if (r == map.end()) return nullptr;
  auto t = std::find_if(r->token.begin(), r->token.end(),
                        [&](const auto& e) { return e.user_id == user; });
  return t == r->token.end() ? nullptr : &*t;
}

// The encrypted token of the first eligible entry of the first remote named `auth`.
std::optional<std::string> find_token(const TokenMap& map, std::string_view auth,
                                      std::string_view identity,
                                      const std::optional<std::string_view>& remote_domain) {
  auto r = std::find_if(map.begin(), map.end(), [&](const auto& e) { return e.remote == auth; });
  if (r == map.end()) return std::nullopt;
  for (const auto& t : r->token) {
    if (t.user_id != identity) continue;
    // An entry without domains is valid for any host, and a caller that gives no domain skips the
    // test. A mismatch moves on, since a later entry for the same user may still fit.
    if (remote_domain && !t.acceptable_root_domains.empty() &&
        !domain_matches(*remote_domain, t.acceptable_root_domains))
      continue;
    return t.token;
  }
  return std::nullopt;
}

CredentialResult<std::string> lookup(std::optional<std::string_view> remote_domain,
                                     std::string_view auth_url, std::string_view identity) {
  // Reduced in the same way as in store_token; otherwise a trailing slash would hide the entry.
  const std::string auth = remote_key(auth_url);
  if (auth.empty()) {
    log_at(kLogInfo, kStoreTarget,
           [] { return std::string("Load user token failed, no auth endpoint provided"); });
    return std::unexpected(token_not_found());
  }
  if (identity.empty()) {
    log_at(kLogInfo, kStoreTarget,
           [] { return std::string("Load user token failed, no identity"); });
    return std::unexpected(token_not_found());
  }
  std::optional<std::string> encrypted;
  // Only the encrypted text is copied out here. Fetching the key and decrypting wait until the
  // cache mutex is free again.
  read_token_map([&](const std::optional<TokenMap>& map) {
    if (map) encrypted = find_token(*map, auth, identity, remote_domain);
  });
  // The same error covers a map that did not load, an unknown remote or user, and a domain that
  // does not match.
  if (!encrypted) return std::unexpected(token_not_found());
  return decrypt_token(*encrypted);
}

CredentialResult<std::string> identity_token(std::optional<std::string_view> remote_domain,
                                             std::string_view auth_url, std::string_view identity,
                                             std::string_view supplied_identity_token,
                                             std::string_view supplied_access_token) {
  // A supplied identity token wins and is returned as it is, without the domain test or the store.
  // With only an access token the store is not consulted either; it is read when both are empty.
  if (!supplied_identity_token.empty()) {
    log_at(kLogInfo, kStoreTarget,
           [&] { return "Using the supplied identity token for " + std::string(identity); });
    return std::string(supplied_identity_token);
  }
  if (!supplied_access_token.empty()) {
    log_at(kLogInfo, kStoreTarget, [&] {
      return "Only an access token was supplied, not reading an authentication token from the "
             "store for " +
             std::string(identity);
    });
    return std::unexpected(token_not_found());
  }
  return lookup(remote_domain, auth_url, identity);
}

}  // namespace

// Forgets the loaded map without touching the file, so the next read loads it again.
void reset_token_cache_for_tests() { *token_cache().lock() = std::nullopt; }

void read_token_map(const std::function<void(const std::optional<TokenMap>&)>& read) {
  auto cache = token_cache().lock();
  // If the lock or the load fails, the cache stays unset, read is handed an empty optional, and
  // the next call tries again. Once loaded, the map is not read from disk again here.
  if (!*cache) {
    if (auto lock = lock_store_file()) {
      if (auto map = load_token_map()) *cache = std::move(*map);
    }
  }
  // Runs with the cache mutex held, so the callback must not call back into functions that take
  // it, and should copy out what it needs. The file lock has already been released.
  read(*cache);
}

CredentialResult<void> update_token_map(
    const std::function<CredentialResult<void>(TokenMap&)>& change) {
  auto cache = token_cache().lock();
  // Held until the new map is stored, so no other process can change the file between the reload
  // and the write.
  auto lock = lock_store_file();
  if (!lock) return std::unexpected(std::move(lock.error()));
  if (auto fresh = refresh_for_update(*cache); !fresh) return fresh;
  // Neither file nor cache had a map, so the change starts from an empty one.
  if (!*cache) *cache = TokenMap{};
  // An error from the change returns before storing, which leaves the file as it was.
  if (auto changed = change(**cache); !changed) return changed;
  return store_token_map(**cache);
}

CredentialResult<std::string> encrypt_token(std::string_view token) {
  auto key = encryption_key();
  if (!key) return std::unexpected(std::move(key.error()));
  return encrypt_user_token(*key, token);
}

CredentialResult<std::string> decrypt_token(std::string_view encrypted) {
  auto key = encryption_key();
  if (!key) return std::unexpected(std::move(key.error()));
  return decrypt_user_token(*key, encrypted);
}

CredentialResult<void> store_token(const std::vector<std::string>& acceptable_root_domains,
                                   std::string_view remote, std::string_view user_id,
                                   std::string_view token) {
  const std::string key = remote_key(remote);
  IdentityToken record;
  record.user_id = std::string(user_id);
  record.acceptable_root_domains = acceptable_root_domains;
  // The remote's own domain always joins the list, so the token can be used for the service it was
  // stored for.
  record.acceptable_root_domains.push_back(remote_domain(key));
  // Done before any lock is taken: if the key is unavailable, neither the map nor the file is
  // touched.
  auto encrypted = encrypt_token(token);
  if (!encrypted) return std::unexpected(std::move(encrypted.error()));
  record.token = std::move(*encrypted);
  // update_token_map runs the change at most once and before it returns, so moving record out and
  // holding user_id as a view are both fine.
  return update_token_map([&](TokenMap& map) -> CredentialResult<void> {
    auto r = std::find_if(map.begin(), map.end(), [&](const auto& e) { return e.remote == key; });
    if (r == map.end()) {
      map.push_back(RemoteIdentity{key, {std::move(record)}});
      return {};
    }
    auto t = std::find_if(r->token.begin(), r->token.end(),
                          [&](const auto& e) { return e.user_id == user_id; });
    if (t == r->token.end()) {
      r->token.push_back(std::move(record));
    } else {
      // The new record has no refresh token; without this line, storing a renewed token would drop
      // the one kept earlier.
      record.refresh_token = std::move(t->refresh_token);
      *t = std::move(record);
    }
    return {};
  });
}

CredentialResult<void> store_refresh_token(std::string_view remote, std::string_view user_id,
                                           std::string_view refresh_token) {
  const std::string key = remote_key(remote);
  auto encrypted = encrypt_token(refresh_token);
  if (!encrypted) return std::unexpected(std::move(encrypted.error()));
  return update_token_map([&](TokenMap& map) -> CredentialResult<void> {
    // Only adds to an existing entry, so store_token has to come first for this remote and user.
    // Otherwise TokenNotFound is returned and nothing is written.
    IdentityToken* entry = find_entry(map, key, user_id);
    if (!entry) {
      log_at(kLogInfo, kStoreTarget, [&] {
        return "No identity entry found for " + std::string(user_id) + " at " + key +
               ", cannot store refresh token";
      });
      return std::unexpected(token_not_found());
    }
    entry->refresh_token = std::move(*encrypted);
    return {};
  });
}

CredentialResult<void> clear_tokens() {
  auto cache = token_cache().lock();
  auto lock = lock_store_file();
  if (!lock) return std::unexpected(std::move(lock.error()));
  // Writes an empty map without loading the old one, so it works even when the present file cannot
  // be parsed.
  auto stored = store_token_map({});
  // The cache is emptied only after the file was, so a failed write leaves the cached sign-ins
  // usable. An unloaded cache stays unloaded.
  if (stored && *cache) (*cache)->clear();
  return stored;
}

CredentialResult<std::string> get_user_token(std::string_view remote_domain,
                                             std::string_view auth_url, std::string_view identity) {
  return lookup(remote_domain, auth_url, identity);
}

CredentialResult<std::string> get_identity_token(std::string_view remote_domain,
                                                 std::string_view auth_url,
                                                 std::string_view identity,
                                                 std::string_view supplied_identity_token,
                                                 std::string_view supplied_access_token) {
  return identity_token(remote_domain, auth_url, identity, supplied_identity_token,
                        supplied_access_token);
}

CredentialResult<std::string> get_identity_token_any_domain(
    std::string_view auth_url, std::string_view identity, std::string_view supplied_identity_token,
    std::string_view supplied_access_token) {
  // Passing no domain switches off the domain test, so the first entry for the identity is taken.
  return identity_token(std::nullopt, auth_url, identity, supplied_identity_token,
                        supplied_access_token);
}

}  // namespace vorn::credential
