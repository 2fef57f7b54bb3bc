/*
 * Obtains the tokens a connection needs for a repository and decides which identity to use.
 * get_authz_token serves one identity: it tries a supplied access token, the in-process cache and
 * the token store before it asks the auth service. authorize_identity adds the user token and
 * turns failures into empty texts, so that first_authorized can move on to the next identity. The
 * classes and the token function at the end adapt this loop to the interfaces that connections
 * use. The authorization cache and the last reported selections are shared by the whole process,
 * each under its own lock.
 */
#include "vorn-transport/auth/exchange.hpp"

#include <algorithm>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "../transport_log.hpp"
#include "facilities/runtime/mutex.hpp"
#include "facilities/text/hex.hpp"
#include "vorn-credential/jwt.hpp"
#include "vorn-credential/token_cipher.hpp"
#include "vorn-credential/token_store.hpp"
#include "vorn-transport/auth/auth_client.hpp"
#include "vorn-transport/connection_authority.hpp"

namespace vorn::transport::auth {

namespace cr = vorn::credential;
namespace es = vorn::error_set;
using vorn::base::kLogError;
using vorn::base::kLogInfo;

namespace {

constexpr std::string_view kTarget = "vorn_transport::auth::exchange";

// What an authorization token depends on. The fingerprint is that of the supplied identity token,
// which keeps tokens obtained with different supplied tokens apart.
struct CacheKey {
  std::string auth_url, identity, repository, domain, fingerprint;
  friend bool operator==(const CacheKey&, const CacheKey&) = default;
};
struct CacheKeyHash {
  // Multiplication binds tighter than the xor, so each step is (v * 1000003) ^ hash. The running
  // value is scaled before each field, so the order of the fields matters and equal texts in two
  // fields do not simply cancel out. Overflow wraps, as the type is unsigned.
  std::size_t operator()(const CacheKey& k) const {
    std::hash<std::string> h;
    std::size_t v = h(k.auth_url);
    for (const auto* s : {&k.identity, &k.repository, &k.domain, &k.fingerprint})
      v = v * 1'000'003 ^ h(*s);
    return v;
  }
};
using Cache = std::unordered_map<CacheKey, std::string, CacheKeyHash>;

// Created on first use and never freed, so it stays valid for code that still runs during static
// destruction. One lock covers the whole map: while get_authz_token performs an exchange, callers
// for other keys wait too.
facilities::runtime::Mutex<Cache>& authz_cache() {
  static auto* cache = new facilities::runtime::Mutex<Cache>();
  return *cache;
}

// The selection last written to the log, kept only so that a repeated identical one is not logged
// again. No authorization decision reads it.
struct Selections {
  std::mutex lock;
  std::optional<std::tuple<std::string, RepositoryId, std::string>> authorized;
  std::optional<std::pair<std::string, std::string>> authenticated;
};
Selections& selections() {
  static auto* s = new Selections();
  return *s;
}

// Escapes only quotes and backslashes, so a"b comes out as "a\"b"; control characters pass through
// unchanged.
std::string quote_text(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string key_text(const CacheKey& k) {
  return "(" + quote_text(k.auth_url) + ", " + quote_text(k.identity) + ", " +
         quote_text(k.repository) + ", " + quote_text(k.domain) + ", " + quote_text(k.fingerprint) +
         ")";
}

std::string hex(const RepositoryId& id) { return facilities::text::hex_encode(id); }

// An all-zero id stands for no repository: authorize_identity then only authenticates and requests
// no authorization token.
bool all_zero(const RepositoryId& id) {
  return std::all_of(id.begin(), id.end(), [](std::uint8_t b) { return b == 0; });
}

TransportError generic(std::string_view context, std::string cause) {
  return TransportError::with_context(es::StringError(std::move(cause)), context);
}

}  // namespace

void reset_exchange_state_for_tests() {
  // The guard is a temporary released at the end of this statement, so the two locks are never
  // held together.
  authz_cache().lock()->clear();
  Selections& s = selections();
  std::lock_guard g(s.lock);
  s.authorized.reset();
  s.authenticated.reset();
}

// Returns a token for one identity and one repository. The order of the steps matters: cheap local
// answers come first, and a newly exchanged token is cached and stored only after its domain has
// been verified.
std::expected<std::string, TransportError> get_authz_token(std::string remote_domain,
                                                           std::string_view auth_url,
                                                           std::string_view identity,
                                                           std::string_view supplied_identity_token,
                                                           std::string_view supplied_access_token,
                                                           const RepositoryId& repository) {
  // 1-3.
  if (!supplied_access_token.empty()) {
    // A supplied access token is returned as it is, before the auth URL and the identity are
    // looked at, so this path works with both empty. It is not entered into the cache.
    log_at(kLogInfo, kTarget,
           [&] { return "Using the supplied access token for repository " + hex(repository); });
    return std::string(supplied_access_token);
  }
  if (auth_url.empty()) {
    log_at(kLogInfo, kTarget,
           [] { return std::string("No auth url, unable to perform authz exchange"); });
    return std::unexpected(
        TransportError::make(es::kinds::NotSupported{"No authentication configured on server"}));
  }
  if (identity.empty()) {
    log_at(kLogInfo, kTarget,
           [] { return std::string("No identity, unable to perform authz exchange"); });
    return std::unexpected(TransportError::make(es::kinds::NotAuthenticated{}));
  }
  // 4.
  const std::string auth_domain = cr::remote_domain(auth_url);
  const std::string repository_text = hex(repository);
  const std::string fingerprint = cr::token_fingerprint(supplied_identity_token);
  const CacheKey key{std::string(auth_url), std::string(identity), repository_text, remote_domain,
                     fingerprint};
  // 5. Held to the end: concurrent callers for one key find the first one's token.
  auto cache = authz_cache().lock();
  // 6-8.
  std::string candidate;
  if (auto it = cache->find(key); it != cache->end()) candidate = it->second;
  const std::string remote_key = std::string(auth_url) + "/" + repository_text;
  // The store is consulted only without a fingerprint. Its key does not include the fingerprint,
  // so a token found there could not be tied to the supplied identity token.
  if (candidate.empty() && fingerprint.empty())
    candidate = cr::get_user_token(remote_domain, remote_key, identity).value_or("");
  // 9.
  if (!candidate.empty()) {
    // A candidate that cannot be decoded or has expired is not an error: control falls through to
    // a new exchange, whose token replaces the cache entry. A usable one is written to the cache,
    // so a token from the store need not be looked up there next time.
    auto user = cr::user_from_token(candidate);
    if (!user) {
      log_at(kLogError, kTarget, [&] { return "Invalid authz token found for " + key_text(key); });
    } else if (!cr::has_expired(user->expires)) {
      (*cache)[key] = candidate;
      return candidate;
    } else {
      log_at(kLogInfo, kTarget,
             [&] { return "Authz token for " + key_text(key) + " has expired"; });
    }
  }
  // 10-11.
  log_at(kLogInfo, "vorn_credential::jwt", [&] {
    return "Get user " + std::string(identity) + " info from " + std::string(auth_url);
  });
  // The supplied access token is empty by now, since any other value returned at the top.
  auto user_token = cr::get_identity_token(auth_domain, auth_url, identity, supplied_identity_token,
                                           supplied_access_token);
  // A missing user token and one that cannot be decoded both leave this empty and end as
  // NotAuthenticated.
  std::optional<cr::JWTUser> user;
  if (user_token) user = cr::user_from_token(std::move(*user_token));
  if (!user) {
    log_at(kLogInfo, kTarget,
           [] { return std::string("Not authenticated, unable to perform authz exchange"); });
    return std::unexpected(TransportError::make(es::kinds::NotAuthenticated{}));
  }
  // 12-14.
  auto client = auth_for_url(auth_url);
  if (!client) {
    TransportError e = std::move(client.error());
    // Only an Internal error is wrapped. Other kinds keep their kind and gain a trace entry, so a
    // caller can still recognise Disconnected, the one kind that leads to a reconnection.
    if (e.kind() == es::Kind::Internal)
      return std::unexpected(TransportError::with_context(
          std::move(e), "Unable to connect to auth exchange endpoint"));
    transport_error_add_trace(e, "Unable to connect to auth exchange endpoint");
    return std::unexpected(std::move(e));
  }
  auto exchanged =
      (*client)->exchange_user_token_for_repository(auth_url, user->token, repository, "");
  if (!exchanged) {
    // A refusal is passed on as a plain NotAuthorized so that callers can tell it from a failed
    // exchange.
    if (exchanged.error().kind() == es::Kind::NotAuthorized)
      return std::unexpected(TransportError::make(es::kinds::NotAuthorized{}));
    return std::unexpected(
        TransportError::with_context(std::move(exchanged.error()), "Failed to exchange token"));
  }
  // 15-17.
  std::string token = std::move(exchanged->token);
  // Checked before decoding so that an empty answer gets its own message and not a decoding error.
  if (token.empty()) return std::unexpected(transport_error_internal("Empty token response"));
  auto claims = cr::decode_user_claims(token);
  if (!claims) return std::unexpected(generic("Could not decode token", claims.error()));
  // Must come before the cache and store writes: a token meant for another domain would otherwise
  // be returned to later callers as a cached candidate.
  if (auto ok = cr::verify_jwt_domain(claims->claims, remote_domain); !ok) {
    const std::string why = ok.error().to_string();
    log_at(kLogError, kTarget, [&] { return why; });
    return std::unexpected(generic("The token is not suitable for what you intend to do", why));
  }
  // 18-21.
  (*cache)[key] = token;
  // Mirrors the lookup above: a token obtained with a supplied identity token stays in memory
  // only. A failed write is just logged, because the token itself is usable and already cached.
  if (fingerprint.empty()) {
    if (auto stored =
            cr::store_token(cr::acceptable_domains(claims->claims), remote_key, identity, token);
        !stored)
      log_at(kLogError, kTarget,
             [&] { return "Failed to store token: " + stored.error().to_string(); });
  }
  return token;
}

// Never reports an error. An empty user token or authorization token in the result tells the
// caller what is lacking, and the reason goes to the log.
IdentityAuthorization authorize_identity(const RepositoryId& repository, std::string_view auth_url,
                                         std::string_view remote_domain, std::string_view identity,
                                         std::string_view supplied_identity_token,
                                         std::string_view supplied_access_token) {
  std::string user_token = cr::get_identity_token(remote_domain, auth_url, identity,
                                                  supplied_identity_token, supplied_access_token)
                               .value_or("");
  // An empty user token is acceptable when an access token was supplied, since get_authz_token
  // then needs nothing else.
  if (user_token.empty() && supplied_access_token.empty()) {
    log_at(kLogInfo, kTarget, [&] {
      return "Auth exchange failed, no user authentication token found for " +
             std::string(identity);
    });
    return {};
  }
  // Expiry is checked here only when nothing was supplied. A user token that cannot be decoded is
  // not skipped at this point; get_authz_token goes on to deal with it.
  if (supplied_identity_token.empty() && supplied_access_token.empty()) {
    if (auto user = cr::user_from_token(user_token); user && cr::has_expired(user->expires)) {
      log_at(kLogInfo, kTarget, [&] {
        return "Skipping identity " + std::string(identity) + ", authn token is expired";
      });
      return {};
    }
  }
  std::string authz;
  Selections& s = selections();
  if (!all_zero(repository)) {
    auto got = get_authz_token(std::string(remote_domain), auth_url, identity,
                               supplied_identity_token, supplied_access_token, repository);
    // The failure ends here, and the empty `authz` lets the identity loop try the next candidate.
    if (!got) {
      log_at(kLogInfo, kTarget, [&] {
        return "Auth exchange failed for repository " + hex(repository) + ": " +
               got.error().to_string();
      });
    } else {
      authz = std::move(*got);
    }
    if (!authz.empty()) {
      bool changed = false;
      {
        std::lock_guard g(s.lock);
        auto now = std::make_tuple(std::string(identity), repository, std::string(remote_domain));
        // Compared and replaced under the lock, but logged after its release. For one repository
        // and domain, authorizing identities a, a, b in turn logs twice.
        if (s.authorized != now) {
          s.authorized = std::move(now);
          changed = true;
        }
      }
      if (changed)
        log_at(kLogInfo, kTarget, [&] {
          return "Selected identity " + std::string(identity) + ", authorized for repository " +
                 hex(repository) + " on " + std::string(remote_domain);
        });
    }
  } else {
    // Without a repository the same change check runs on identity and domain alone, and `authz`
    // stays empty.
    bool changed = false;
    {
      std::lock_guard g(s.lock);
      auto now = std::make_pair(std::string(identity), std::string(remote_domain));
      if (s.authenticated != now) {
        s.authenticated = std::move(now);
        changed = true;
      }
    }
    if (changed)
      log_at(kLogInfo, kTarget, [&] {
        return "Selected identity " + std::string(identity) + ", authenticated for " +
               std::string(remote_domain);
      });
  }
  return IdentityAuthorization{std::move(user_token), std::move(authz), std::string(identity)};
}

// Lists the user ids of the first entry whose remote matches the auth URL's key, in stored order.
// A missing token map or entry gives an empty list, not an error.
std::vector<std::string> stored_identities(std::string_view auth_url) {
  const std::string key = cr::remote_key(auth_url);
  std::vector<std::string> out;
  cr::read_token_map([&](const std::optional<cr::TokenMap>& map) {
    if (!map) return;
    auto r = std::find_if(map->begin(), map->end(), [&](const auto& e) { return e.remote == key; });
    if (r == map->end()) return;
    for (const auto& t : r->token) out.push_back(t.user_id);
  });
  return out;
}

namespace {

// The identity loop: the connection's identity, or every identity stored for the auth URL,
// until one is authorized.
std::optional<IdentityAuthorization> first_authorized(const std::string& host,
                                                      const std::string& auth_url,
                                                      const std::string& identity,
                                                      const RepositoryId& repository,
                                                      const std::string& identity_token,
                                                      const std::string& access_token) {
  std::vector<std::string> identities;
  // A named identity is the only candidate, so stored identities are never tried as a fallback for
  // it.
  if (!identity.empty())
    identities.push_back(identity);
  else
    identities = stored_identities(auth_url);
  // With no named or stored identity, a supplied token still deserves one attempt, so the empty
  // identity is pushed to make the loop run once.
  if (identities.empty() && (!identity_token.empty() || !access_token.empty()))
    identities.push_back(identity);
  if (identities.empty()) {
    log_at(kLogInfo, kTarget, [&] { return "No identities found for " + host; });
    return std::nullopt;
  }
  for (const auto& id : identities) {
    auto got = authorize_identity(repository, auth_url, host, id, identity_token, access_token);
    // What counts as success depends on the repository. With an all-zero id a user token is
    // enough; with a real id, a user token without an authorization token moves on to the next
    // identity.
    const bool ok = all_zero(repository) ? !got.user_token.empty() : !got.authz_token.empty();
    if (ok) return got;
  }
  log_at(kLogInfo, kTarget,
         [&] { return "No identity could be authorized for repository " + hex(repository); });
  return std::nullopt;
}

class CredentialExchange final : public AuthorizationExchange {
 public:
  AuthorizationTexts exchange(const AuthorizationRequest& request,
                              const CredentialsSnapshot& credentials) override {
    auto got =
        first_authorized(request.host, request.auth_url, request.identity, request.repository,
                         credentials.identity_token, credentials.access_token);
    // Two empty texts mean that no identity was authorized; the reasons appear only in the log.
    if (!got) return {};
    return AuthorizationTexts{std::move(got->user_token), std::move(got->authz_token)};
  }
};

// What connecting asks of the token store: the identity loop, the stored identities, the user
// token of a named identity and the start-up exchange.
class CredentialAuthority final : public ConnectionAuthority {
 public:
  std::expected<std::string, TransportError> exchange_repository_token(
      const AuthQuery& q) override {
    // The result is the name of the chosen identity, not its token. An empty string means none was
    // authorized, or that a supplied token was accepted under an empty identity.
    auto got = first_authorized(q.host, q.auth_url, q.identity, q.repository, q.identity_token,
                                q.access_token);
    return got ? got->identity : std::string();
  }
  std::expected<std::vector<std::string>, TransportError> stored_identities(
      const std::string& auth_url) override {
    // The qualifier is needed: the unqualified name would find this member function and not the
    // free one.
    return auth::stored_identities(auth_url);
  }
  std::expected<UserTokenLookup, TransportError> load_user_token(const AuthQuery& q) override {
    // A supplied token of either sort answers the question without touching the store.
    if (!q.identity_token.empty() || !q.access_token.empty())
      return UserTokenLookup::SuppliedTokenUsed;
    auto token = cr::get_user_token(q.host, q.auth_url, q.identity);
    if (token) return UserTokenLookup::StoredTokenFound;
    // Having no stored token is a normal answer here; other store failures are returned as errors.
    if (token.error().kind() == es::Kind::TokenNotFound) return UserTokenLookup::NoTokenStored;
    return std::unexpected(
        TransportError::with_context(std::move(token.error()), "loading user token"));
  }
  std::expected<void, TransportError> auth_exchange(const AuthQuery& q) override {
    // Tries just the given identity, without the loop, so the error kind reaches the caller. The
    // token is dropped, but unless it was supplied by the caller it remains in the cache for later
    // requests.
    auto got = get_authz_token(q.host, q.auth_url, q.identity, q.identity_token, q.access_token,
                               q.repository);
    if (!got) return std::unexpected(std::move(got.error()));
    return {};
  }
};

}  // namespace

std::shared_ptr<ConnectionAuthority> credential_connection_authority() {
  return std::make_shared<CredentialAuthority>();
}

std::shared_ptr<AuthorizationExchange> credential_authorization_exchange() {
  return std::make_shared<CredentialExchange>();
}

quic::TokenExchange credential_token_exchange() {
  // Captures nothing, so the returned function can be copied freely and outlive its creator.
  return [](const quic::AuthorizationSettings& settings, const std::string& identity_token,
            const std::string& access_token,
            const RepositoryId& repository) -> std::expected<std::string, TransportError> {
    if (!access_token.empty()) return access_token;
    auto got = first_authorized(settings.remote_host, settings.auth_url, settings.identity,
                                repository, identity_token, access_token);
    // An all-zero repository also ends here: the loop accepts it on the user token alone and
    // leaves the authorization token empty.
    if (!got || got->authz_token.empty())
      return std::unexpected(TransportError::from_string(
          "No identity could be authorized for repository " + hex(repository)));
    return std::move(got->authz_token);
  };
}

void install_credential_exchanges() {
  set_authorization_exchange(credential_authorization_exchange());
  set_connection_authority(credential_connection_authority());
}

}  // namespace vorn::transport::auth
