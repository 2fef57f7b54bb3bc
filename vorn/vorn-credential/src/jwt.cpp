/*
 * Takes a JWT apart, reads its claims and decides which hosts the token may go to.
 * decode_user_claims splits the token, checks the algorithm named in the header and streams the
 * claims through ClaimsReader; user_from_token and get_user turn the result into a JWTUser.
 * verify_jwt_domain compares a host with the issuer and audience through domain_matches, while
 * remote_domain derives such hosts from URLs. No state is kept between calls, and the signature
 * part is split off without being decoded.
 */
#include "vorn-credential/jwt.hpp"

#include <chrono>
#include <set>

#include <nlohmann/json.hpp>

#include "credential_log.hpp"
#include "facilities/json/lossy_dump.hpp"
#include "facilities/text/base64.hpp"
#include "vorn-credential/token_store.hpp"

namespace vorn::credential {

using vorn::base::kLogInfo;
using json = nlohmann::json;

namespace {

// The header must match one of these exactly, case included; a token that names "none" is turned
// down because it is absent here.
constexpr std::string_view kAlgorithms[] = {"HS256", "HS384", "HS512", "ES256", "ES384", "RS256",
                                            "RS384", "RS512", "PS256", "PS384", "PS512", "EdDSA"};

// Reads the claims object through the parser's events, which tell a repeated key and the
// kinds of numbers apart (a DOM would keep one of two keys and turn 1.0 into 1).
class ClaimsReader {
 public:
  // Filled event by event, so it is complete only once the parse has succeeded and error is still
  // empty.
  JWTUserInfo claims;
  std::string error;
  std::set<std::string> seen;

  bool null() { return value(Kind::Null, {}); }
  bool boolean(bool b) { return value(b ? Kind::True : Kind::False, {}); }
  bool number_integer(json::number_integer_t) { return value(Kind::Negative, {}); }
  // Integers without a minus sign arrive here. One too large for 64 bits is reported through
  // number_float instead and so counts as a Fraction. The number travels in unsigned_ because
  // value() carries only a kind and a text.
  bool number_unsigned(json::number_unsigned_t v) {
    unsigned_ = v;
    return value(Kind::Unsigned, {});
  }
  bool number_float(json::number_float_t, const json::string_t&) {
    return value(Kind::Fraction, {});
  }
  bool string(json::string_t& s) { return value(Kind::String, s); }
  bool binary(json::binary_t&) { return value(Kind::Other, {}); }
  bool start_object(std::size_t) {
    if (depth_ == 0) {
      ++depth_;
      return true;
    }
    // An object is refused as the value of a claim read by name, or as an entry of aud; under
    // another claim it passes, and its contents are then skipped by depth.
    if (!value(Kind::Other, {})) return false;
    ++depth_;
    return true;
  }
  bool end_object() {
    --depth_;
    // The depth returns to 0 only at the outer closing brace, so the required claims are checked
    // once, after all of them have been seen.
    return depth_ > 0 || finish();
  }
  bool start_array(std::size_t) {
    if (depth_ == 0) return fail("the claims are not a JSON object");
    // aud may be one string or a list. For {"aud":["a","b"]} the brace makes the depth 1 and the
    // bracket 2, value() appends "a" and "b" there, and the closing bracket returns to 1 and
    // clears in_aud_.
    if (depth_ == 1 && key_ == "aud") {
      if (!first_time("aud")) return false;
      in_aud_ = true;
      has_aud_ = true;
      claims.aud.clear();
    }
    ++depth_;
    return true;
  }
  bool end_array() {
    --depth_;
    if (depth_ == 1) in_aud_ = false;
    return true;
  }
  bool key(json::string_t& k) {
    // Keys of nested objects are passed over, so key_ keeps naming a claim of the outer object.
    if (depth_ == 1) key_ = k;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    if (error.empty()) error = std::string("invalid JSON: ") + e.what();
    return false;
  }

 private:
  enum class Kind { Null, True, False, Negative, Unsigned, Fraction, String, Other };

  bool fail(std::string why) {
    // The first reason is kept; returning false stops the parser.
    if (error.empty()) error = std::move(why);
    return false;
  }
  bool first_time(const std::string& k) {
    // Called before the type checks, so a repeated claim is reported as a duplicate even if its
    // second value also has the wrong type. Claims that are not read by name never get here and
    // may repeat.
    if (!seen.insert(k).second) return fail("duplicate field `" + k + "`");
    return true;
  }
  bool wrong(const std::string& k) { return fail("invalid type for `" + k + "`"); }

  bool value(Kind kind, std::string_view text) {
    if (depth_ == 0) return fail("the claims are not a JSON object");
    if (in_aud_ && depth_ == 2) {
      if (kind != Kind::String) return wrong("aud");
      claims.aud.emplace_back(text);
      return true;
    }
    if (depth_ != 1) return true;  // inside an ignored claim
    const std::string& k = key_;
    auto text_claim = [&](std::string& out) {
      if (!first_time(k)) return false;
      if (kind != Kind::String) return wrong(k);
      out = std::string(text);
      return true;
    };
    // The assignment after && runs only when the claim was stored, and it yields true, so the flag
    // and the result agree.
    if (k == "iss") return text_claim(claims.iss) && (has_iss_ = true);
    if (k == "sub") return text_claim(claims.sub) && (has_sub_ = true);
    if (k == "name") return text_claim(claims.name) && (has_name_ = true);
    if (k == "preferred_username") {
      if (!first_time(k)) return false;
      // Null leaves the optional claim unset, yet its name is already in seen, so a second
      // occurrence still fails.
      if (kind == Kind::Null) return true;
      if (kind != Kind::String) return wrong(k);
      claims.preferred_username = std::string(text);
      return true;
    }
    if (k == "is_service_account") {
      if (!first_time(k)) return false;
      if (kind == Kind::Null) return true;
      if (kind != Kind::True && kind != Kind::False) return wrong(k);
      claims.is_service_account = kind == Kind::True;
      return true;
    }
    if (k == "exp") {
      if (!first_time(k)) return false;
      // 1700000000 is accepted; -1, 1700000000.0 and "1700000000" are not, as each arrives as
      // another kind.
      if (kind != Kind::Unsigned) return wrong(k);
      claims.exp = unsigned_;
      has_exp_ = true;
      return true;
    }
    if (k == "aud") {
      if (!first_time(k)) return false;
      if (kind != Kind::String) return wrong(k);
      claims.aud = {std::string(text)};
      has_aud_ = true;
      return true;
    }
    return true;
  }

  bool finish() {
    // The order decides which absent claim is named: an empty object reports iss.
    const std::pair<const char*, bool> required[] = {{"iss", has_iss_},
                                                     {"sub", has_sub_},
                                                     {"name", has_name_},
                                                     {"exp", has_exp_},
                                                     {"aud", has_aud_}};
    for (const auto& [name, present] : required)
      if (!present) return fail(std::string("missing field `") + name + "`");
    return true;
  }

  // 0 before the outer brace, 1 among the claims, 2 or more inside a claim's value.
  int depth_ = 0;
  std::string key_;
  bool in_aud_ = false;
  bool has_iss_ = false, has_sub_ = false, has_name_ = false, has_exp_ = false, has_aud_ = false;
  std::uint64_t unsigned_ = 0;
};

std::expected<std::string, std::string> part_text(std::string_view part, std::string_view what) {
  auto bytes = facilities::text::base64url_decode(part);
  if (!bytes) return std::unexpected(std::string(what) + " is not base64url");
  return std::string(bytes->begin(), bytes->end());
}

// The list as its debug form shows it: ["a", "b"].
std::string list_text(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += facilities::json::dump_lossy(json(items[i]));
  }
  return out + "]";
}

// Tests the shape only: four groups of digits parted by three dots. An empty group fails at the
// next dot, or at the final check when it is the last; the size of the numbers is not looked at.
bool is_ipv4_text(std::string_view host) {
  int parts = 0;
  std::size_t digits = 0;
  for (char c : host) {
    if (c == '.') {
      if (digits == 0) return false;
      ++parts;
      digits = 0;
    } else if (c >= '0' && c <= '9') {
      ++digits;
    } else {
      return false;
    }
  }
  return digits > 0 && parts == 3;
}

}  // namespace

std::expected<DecodedToken, std::string> decode_user_claims(std::string_view token) {
  // Splitting runs from the right: "a.b.c" gives the message "a.b", then header "a" and claims
  // "b". With "a.b.c.d" the header text would be "a.b".
  const auto last = token.rfind('.');
  if (last == std::string_view::npos) return std::unexpected("invalid token: not three parts");
  const std::string_view message = token.substr(0, last);
  const auto middle = message.rfind('.');
  if (middle == std::string_view::npos) return std::unexpected("invalid token: not three parts");
  auto header_text = part_text(message.substr(0, middle), "the header");
  if (!header_text) return std::unexpected(header_text.error());
  // The false argument makes a syntax error come back as a discarded value instead of an
  // exception.
  json header = json::parse(*header_text, nullptr, false);
  if (header.is_discarded() || !header.is_object()) return std::unexpected("invalid header JSON");
  auto alg = header.find("alg");
  if (alg == header.end() || !alg->is_string()) return std::unexpected("header names no algorithm");
  const std::string name = alg->get<std::string>();
  if (std::find(std::begin(kAlgorithms), std::end(kAlgorithms), name) == std::end(kAlgorithms))
    return std::unexpected("unsupported algorithm");
  auto claims_text = part_text(message.substr(middle + 1), "the claims");
  if (!claims_text) return std::unexpected(claims_text.error());
  ClaimsReader reader;
  // sax_parse wants the whole text consumed, so anything but whitespace after the closing brace is
  // an error too.
  const bool ok = json::sax_parse(*claims_text, &reader);
  if (!ok || !reader.error.empty())
    return std::unexpected(reader.error.empty() ? std::string("invalid claims") : reader.error);
  return DecodedToken{JWTHeader{name}, std::move(reader.claims)};
}

std::optional<JWTUser> user_from_token(std::string token) {
  auto decoded = decode_user_claims(token);
  if (!decoded) return std::nullopt;
  JWTUserInfo& c = decoded->claims;
  JWTUser user;
  user.id = std::move(c.sub);
  user.name = std::move(c.name);
  // Moved only after decoding, which reads the same string through a view; the claims hold their
  // own copies.
  user.token = std::move(token);
  user.preferred_username = c.preferred_username.value_or("");
  // exp counts seconds and expires milliseconds, as has_expired expects: 1700000000 becomes
  // 1700000000000.
  user.expires = c.exp * 1000;
  user.flag_service_account = c.is_service_account.value_or(false);
  return user;
}

std::vector<std::string> acceptable_domains(const JWTUserInfo& claims) {
  std::vector<std::string> out{claims.iss};
  out.insert(out.end(), claims.aud.begin(), claims.aud.end());
  return out;
}

bool domain_matches(std::string_view host, const std::vector<std::string>& domains) {
  for (std::string_view domain : domains) {
    // One leading dot is dropped, from the view only, so ".example.com" and "example.com" mean the
    // same.
    if (!domain.empty() && domain.front() == '.') domain.remove_prefix(1);
    if (host == domain) return true;
    // The character before the suffix must be a dot. For "example.com" (11 characters),
    // "a.example.com" (13) has its dot at index 1 and matches, while "badexample.com" (14) has 'd'
    // at index 2 and does not.
    if (host.size() > domain.size() && host.ends_with(domain) &&
        host[host.size() - domain.size() - 1] == '.')
      return true;
  }
  return false;
}

std::expected<void, vorn::error_set::TracedInternal> verify_jwt_domain(
    const JWTUserInfo& claims, std::string_view remote_domain) {
  const auto domains = acceptable_domains(claims);
  if (domain_matches(remote_domain, domains)) return {};
  // The full list of domains goes to the log alone; the returned error names just the refused
  // host.
  log_at(kLogInfo, kJwtTarget, [&] {
    return "JWT acceptable domains '" + list_text(domains) + "' does not contain '" +
           std::string(remote_domain) + "' - forbidding JWT leak";
  });
  return std::unexpected(vorn::error_set::TracedInternal::from_string(
      "JWT 'aud' does not specify remote domain '" + std::string(remote_domain) + "'"));
}

// Gives the bare host name, or the whole URL text when the host is absent, empty, a bracketed IPv6
// address or, for special schemes, an IPv4 address. Callers comparing domains must expect either
// form.
std::string url_domain(const facilities::text::Url& url) {
  const auto& host = url.host();
  if (!host || host->empty() || host->front() == '[') return url.href();
  if (url.is_special() && is_ipv4_text(*host)) return url.href();
  return *host;
}

std::expected<std::string, facilities::text::TextError> parse_remote_domain(std::string_view url) {
  auto parsed = facilities::text::Url::parse(url);
  if (!parsed) return std::unexpected(parsed.error());
  return url_domain(*parsed);
}

// Folds a URL that does not parse into an empty result; parse_remote_domain keeps the reason.
std::string remote_domain(std::string_view url) { return parse_remote_domain(url).value_or(""); }

std::uint64_t unix_millis_now() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  // A clock set before 1970 gives 0, where the bare cast would wrap to a huge number.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// The expiry instant itself already counts as expired: 5000 against 5000 gives true, 4999 against
// 5000 gives false.
bool has_expired(std::uint64_t expires_ms, std::uint64_t now_ms) { return now_ms >= expires_ms; }
bool has_expired(std::uint64_t expires_ms) { return has_expired(expires_ms, unix_millis_now()); }

std::optional<JWTUser> get_user(std::string_view auth_url, std::string_view identity,
                                std::string_view supplied_identity_token,
                                std::string_view supplied_access_token) {
  log_at(kLogInfo, kJwtTarget, [&] {
    return "Get user " + std::string(identity) + " info from " + std::string(auth_url);
  });
  auto token = get_identity_token_any_domain(auth_url, identity, supplied_identity_token,
                                             supplied_access_token);
  // A failed lookup and an undecodable token look the same to the caller: both give nullopt.
  if (!token) return std::nullopt;
  return user_from_token(std::move(*token));
}

}  // namespace vorn::credential
