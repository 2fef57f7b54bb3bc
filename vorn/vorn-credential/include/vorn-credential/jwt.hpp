#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "facilities/text/url.hpp"
#include "vorn-error-set/error_sets.hpp"

namespace vorn::credential {

// The claims of a user token (a JSON Web Token whose signature is not checked here).
struct JWTUserInfo {
  std::string iss, sub, name;
  std::optional<std::string> preferred_username;
  std::optional<bool> is_service_account;
  std::uint64_t exp = 0;
  std::vector<std::string> aud;
  friend bool operator==(const JWTUserInfo&, const JWTUserInfo&) = default;
};

struct JWTHeader {
  std::string alg;
};

// The user record of a token.
struct JWTUser {
  std::string id, name, token, preferred_username;
  std::uint64_t expires = 0;  // ms since the Unix epoch
  bool flag_service_account = false;
  friend bool operator==(const JWTUser&, const JWTUser&) = default;
};

struct DecodedToken {
  JWTHeader header;
  JWTUserInfo claims;
};

// Splits header.claims.signature, decodes the two base64url parts and reads them: a header
// naming one of the HMAC, RSA, ECDSA, RSA-PSS or EdDSA algorithms ("none" is refused), claims
// with the required iss, sub, name, exp (an unsigned integer) and aud (a string or an array
// of strings); a repeated claim is refused. The error text names what was wrong and never
// holds a part of the token.
std::expected<DecodedToken, std::string> decode_user_claims(std::string_view token);
// The user of a token, or nothing when it does not decode.
std::optional<JWTUser> user_from_token(std::string token);

// iss, then every aud entry.
std::vector<std::string> acceptable_domains(const JWTUserInfo& claims);
// Whether `host` is one of the domains (a leading "." ignored) or lies below one; exact bytes.
bool domain_matches(std::string_view host, const std::vector<std::string>& domains);
// Fails (and logs) when the token may not go to `remote_domain`.
std::expected<void, vorn::error_set::TracedInternal> verify_jwt_domain(
    const JWTUserInfo& claims, std::string_view remote_domain);

// The host of a URL when it is a domain (special schemes: after IDNA and lower-casing; other
// schemes: the opaque host as written), else the whole serialized URL.
std::string url_domain(const facilities::text::Url& url);
std::expected<std::string, facilities::text::TextError> parse_remote_domain(std::string_view url);
// parse_remote_domain, empty for a text that is not a URL.
std::string remote_domain(std::string_view url);

// now >= expires, in ms since the Unix epoch of the system clock (a clock before 1970 is 0).
bool has_expired(std::uint64_t expires_ms);
bool has_expired(std::uint64_t expires_ms, std::uint64_t now_ms);
std::uint64_t unix_millis_now();

// The user record of an identity: the supplied identity token, else the stored one (any
// domain); nothing when there is none or it does not decode.
std::optional<JWTUser> get_user(std::string_view auth_url, std::string_view identity,
                                std::string_view supplied_identity_token,
                                std::string_view supplied_access_token);

}  // namespace vorn::credential
