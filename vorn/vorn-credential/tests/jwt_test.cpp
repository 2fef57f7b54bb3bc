/*
 * Tests for reading the claims of JSON Web Tokens, for deciding which remote hosts may receive a
 * token, and for looking up stored tokens under those rules. Small helpers build tokens from raw
 * JSON text, so tables can feed in claims exactly as written, broken ones included; one test has
 * Python mint real tokens instead. Decoding is given no key, so these cases concern form and claim
 * types, not signatures. The lookup test works on StoreFixture, with a folder of its own and the
 * fallback key file.
 */
#include <gtest/gtest.h>

#include "facilities/process/run.hpp"
#include "facilities/text/base64.hpp"
#include "support.hpp"
#include "testing/vorn_log_capture.hpp"
#include "vorn-credential/jwt.hpp"
#include "vorn-credential/token_store.hpp"

namespace vorn::credential {
namespace {

namespace fp = facilities::process;
using testing_support::LogCapture;

std::string b64(std::string_view s) {
  return facilities::text::base64url_encode(
      std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}
// Joins header, claims and a fixed third segment with dots. The claims are encoded without being
// parsed, so text such as "{" reaches the decoder unchanged.
std::string token_of(std::string_view claims, std::string_view header = R"({"alg":"HS256"})") {
  return b64(header) + "." + b64(claims) + ".c2ln";
}

TEST(Jwt, TokensMintedByAnotherLibraryDecode) {
  // Needs the jwt and cryptography packages in the system Python. It prints four signed tokens and
  // then one with algorithm none, hence five lines and index 4 for the last.
  fp::Command cmd("/usr/bin/python3");
  cmd.arg("-c").arg(R"(
import jwt
from cryptography.hazmat.primitives.asymmetric import rsa, ec, ed25519
claims = {"iss": "example.com", "sub": "u-1", "name": "Ann", "exp": 4102444800,
          "aud": ["studio.example.com"], "preferred_username": "ann", "nbf": 1}
keys = {"HS256": "secret", "RS256": rsa.generate_private_key(65537, 2048),
        "ES256": ec.generate_private_key(ec.SECP256R1()), "EdDSA": ed25519.Ed25519PrivateKey.generate()}
for alg, key in keys.items():
    print(jwt.encode(claims, key, algorithm=alg))
print(jwt.encode(claims, None, algorithm="none"))
)");
  auto out = fp::run(cmd);
  ASSERT_TRUE(out && out->status.success()) << (out ? out->err : out.error().message);
  std::vector<std::string> tokens;
  std::string line;
  // Each print ends in a newline, so a token is pushed when its newline arrives and nothing is
  // left over after the loop.
  for (char c : out->out) {
    if (c == '\n') {
      tokens.push_back(line);
      line.clear();
    } else {
      line += c;
    }
  }
  ASSERT_EQ(tokens.size(), 5u);
  // Must keep the order of the keys dict in the script; Python iterates a dict in insertion order.
  const char* algs[] = {"HS256", "RS256", "ES256", "EdDSA"};
  for (int i = 0; i < 4; ++i) {
    auto d = decode_user_claims(tokens[i]);
    ASSERT_TRUE(d) << algs[i] << ": " << d.error();
    EXPECT_EQ(d->header.alg, algs[i]);
    EXPECT_EQ(d->claims, (JWTUserInfo{"example.com",
                                      "u-1",
                                      "Ann",
                                      std::string("ann"),
                                      std::nullopt,
                                      4102444800,
                                      {"studio.example.com"}}));
  }
  // A token without a signature algorithm is refused, and the error must not repeat the token,
  // since error texts tend to end up in logs.
  auto none = decode_user_claims(tokens[4]);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().find(tokens[4]), std::string::npos);
}

TEST(Jwt, ClaimsTable) {
  // Has no braces, so that rows can add claims to it. Appending another "sub" is how a row makes a
  // duplicate.
  const std::string base = R"("iss":"i","sub":"s","name":"n","exp":1)";
  // aud is compared only for rows that decode. exp has to be written as an unsigned 64-bit
  // integer: 1.0 is refused although it is whole, 18446744073709551615 passes as the largest
  // value, and one more is refused. A repeated claim is refused even when both values are well
  // formed.
  struct Row {
    const char* name;
    std::string claims;
    bool ok;
    std::vector<std::string> aud = {};
  } rows[] = {
      {"aud as one string", "{" + base + R"(,"aud":"a"})", true, {"a"}},
      {"aud as an array", "{" + base + R"(,"aud":["a","b"]})", true, {"a", "b"}},
      {"aud as an empty array", "{" + base + R"(,"aud":[]})", true, {}},
      {"unknown and nested claims ignored",
       "{" + base + R"(,"aud":"a","nbf":5,"x":{"y":[1,{"z":null}]}})",
       true,
       {"a"}},
      {"aud missing", "{" + base + "}", false},
      {"exp missing", R"({"iss":"i","sub":"s","name":"n","aud":"a"})", false},
      {"exp a fraction", R"({"iss":"i","sub":"s","name":"n","exp":1.5,"aud":"a"})", false},
      {"exp 1.0", R"({"iss":"i","sub":"s","name":"n","exp":1.0,"aud":"a"})", false},
      {"exp negative", R"({"iss":"i","sub":"s","name":"n","exp":-1,"aud":"a"})", false},
      {"exp a string", R"({"iss":"i","sub":"s","name":"n","exp":"1","aud":"a"})", false},
      {"exp at 2^64-1",
       R"({"iss":"i","sub":"s","name":"n","exp":18446744073709551615,"aud":"a"})",
       true,
       {"a"}},
      {"exp beyond 64 bits",
       R"({"iss":"i","sub":"s","name":"n","exp":18446744073709551616,"aud":"a"})", false},
      {"name null", R"({"iss":"i","sub":"s","name":null,"exp":1,"aud":"a"})", false},
      {"sub twice", "{" + base + R"(,"sub":"t","aud":"a"})", false},
      {"aud twice", "{" + base + R"(,"aud":"a","aud":["b"]})", false},
      {"aud holding a number", "{" + base + R"(,"aud":["a",1]})", false},
      {"aud null", "{" + base + R"(,"aud":null})", false},
      {"claims an array", "[1]", false},
      {"not JSON", "{", false},
  };
  for (const auto& row : rows) {
    auto d = decode_user_claims(token_of(row.claims));
    ASSERT_EQ(d.has_value(), row.ok) << row.name << ": " << (d ? "" : d.error());
    if (d) {
      EXPECT_EQ(d->claims.aud, row.aud) << row.name;
    }
  }
  // The token forms.
  EXPECT_TRUE(decode_user_claims(b64(R"({"alg":"RS256"})") + "." +
                                 b64("{" + base + R"(,"aud":"a"})") + "."));
  // The RS256 token above passes with an empty third segment, so it is the algorithm that gets
  // this one refused.
  EXPECT_FALSE(decode_user_claims(b64(R"({"alg":"none"})") + "." +
                                  b64("{" + base + R"(,"aud":"a"})") + "."));
  EXPECT_FALSE(decode_user_claims(b64("{" + base + R"(,"aud":"a"})")));
  EXPECT_FALSE(decode_user_claims("a.b"));
  EXPECT_FALSE(decode_user_claims(b64(R"({"alg":"HS256"})") + "." + b64("{}") + "=.x"));

  // A null is_service_account reads as false and a missing preferred_username as an empty string.
  // The expiry changes unit: exp is in seconds, expires in milliseconds, so 1 becomes 1000.
  auto user = user_from_token(token_of("{" + base + R"(,"aud":"a","is_service_account":null})"));
  ASSERT_TRUE(user);
  EXPECT_EQ(user->expires, 1000u);
  EXPECT_EQ(user->preferred_username, "");
  EXPECT_FALSE(user->flag_service_account);
  EXPECT_EQ(user->id, "s");
  EXPECT_FALSE(user_from_token("not a token"));
}

TEST(Jwt, DomainRule) {
  const std::vector<std::string> d = {"example.com"};
  struct Row {
    const char* host;
    std::vector<std::string> domains;
    bool match;
  } rows[] = {
      {"example.com", d, true},
      {"a.b.example.com", d, true},
      {"evilexample.com", d, false},
      {"example.com.evil", d, false},
      {"", d, false},
      {"Example.com", d, false},
      {"a.example.com", {".example.com"}, true},
      {"example.com", {"..example.com"}, false},
      {"10.0.0.1", {"0.0.1"}, true},
      {"10.0.0.1", {"0.1"}, true},
      {"anything", {}, false},
  };
  for (const auto& row : rows)
    EXPECT_EQ(domain_matches(row.host, row.domains), row.match) << row.host;

  // The issuer counts as an acceptable domain next to the audience: api.example.com passes through
  // "example.com" in the first field. The entry with a quote is there to show the escaping in the
  // log line.
  JWTUserInfo claims{"example.com", "s", "n", {}, {}, 1, {"studio.org", "q\"x"}};
  EXPECT_TRUE(verify_jwt_domain(claims, "api.example.com"));
  EXPECT_TRUE(verify_jwt_domain(claims, "studio.org"));
  LogCapture logs;
  auto refused = verify_jwt_domain(claims, "evil.com");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "JWT 'aud' does not specify remote domain 'evil.com'");
  // The log lists the issuer first and then the audience in order, while the returned error names
  // only the refused host.
  EXPECT_EQ(logs.count("JWT acceptable domains '[\"example.com\", \"studio.org\", \"q\\\"x\"]' "
                       "does not contain 'evil.com' - forbidding JWT leak"),
            1u);
}

TEST(Jwt, RemoteDomainsFingerprintAndExpiry) {
  // For https, a host name comes back in lower case or punycode, but an IP address gives the whole
  // normalized URL, with 0x0a turned into 10. For vorns the host is returned as written, without
  // the port. The bücher literal is split because a hex escape takes in every hex digit after it,
  // and the "c" that follows would be one.
  struct Row {
    const char* url;
    const char* domain;
  } rows[] = {
      {"https://Auth.Example.COM/x", "auth.example.com"},
      {"vorns://Studio.Example.com:41337", "Studio.Example.com"},
      {"https://10.1.2.3", "https://10.1.2.3/"},
      {"https://0x0a.1.2.3:8443/p", "https://10.1.2.3:8443/p"},
      {"vorns://10.1.2.3:41337", "10.1.2.3"},
      {"https://[::1]:8443", "https://[::1]:8443/"},
      {"https://b\xC3\xBC"
       "cher.example",
       "xn--bcher-kva.example"},
      {"not a url", ""},
  };
  for (const auto& row : rows) EXPECT_EQ(remote_domain(row.url), row.domain) << row.url;
  EXPECT_EQ(token_fingerprint("abc"), "ba7816bf8f01cfea");
  // A token expires at its exact expiry time, not one millisecond later.
  EXPECT_TRUE(has_expired(1000, 1000));
  EXPECT_FALSE(has_expired(1001, 1000));
  // With one argument the current time is used; the minute of margin below keeps a slow run from
  // reaching the expiry.
  EXPECT_TRUE(has_expired(0));
  EXPECT_FALSE(has_expired(unix_millis_now() + 60'000));
}

using TokenLookup = test::StoreFixture;

TEST_F(TokenLookup, UserTokenLookupRules) {
  const std::string auth = "https://auth.example.com";
  ASSERT_TRUE(store_token({"studio.org"}, auth, "u1", "tok-studio"));
  ASSERT_TRUE(store_token({}, "https://auth.example.com/", "u2", "tok-u2"));
  LogCapture logs;
  // Trailing slashes on the endpoint do not matter, and x.studio.org falls under the stored domain
  // studio.org.
  EXPECT_EQ(get_user_token("x.studio.org", auth + "///", "u1").value(), "tok-studio");
  // The remote's own domain was added to the list.
  EXPECT_EQ(get_user_token("auth.example.com", auth, "u1").value(), "tok-studio");
  EXPECT_FALSE(get_user_token("evilstudio.org", auth, "u1"));
  // Without its slashes this endpoint is empty, so it is reported as missing.
  EXPECT_FALSE(get_user_token("", "///", "u1"));
  EXPECT_EQ(logs.count("Load user token failed, no auth endpoint provided"), 1u);
  EXPECT_FALSE(get_user_token("studio.org", auth, ""));
  EXPECT_EQ(logs.count("Load user token failed, no identity"), 1u);

  // A supplied identity token is returned as it is, without the domain check that evil.com would
  // fail.
  EXPECT_EQ(get_identity_token("evil.com", auth, "u1", "supplied", "access").value(), "supplied");
  EXPECT_EQ(logs.count("Using the supplied identity token for u1"), 1u);
  // u1 has a stored token that is good for studio.org, yet with only an access token supplied the
  // call reports that none is stored.
  auto access_only = get_identity_token("studio.org", auth, "u1", "", "access");
  ASSERT_FALSE(access_only);
  EXPECT_EQ(access_only.error().kind(), vorn::error_set::Kind::TokenNotFound);
  EXPECT_EQ(access_only.error().to_string(), "No token stored");

  // The user record ignores the domain rule; a supplied token that is no JWT gives none.
  const std::string jwt = token_of(R"({"iss":"i","sub":"u9","name":"N","exp":2,"aud":"a"})");
  ASSERT_TRUE(store_token({"only.this"}, auth, "u9", jwt));
  auto user = get_user(auth, "u9", "", "");
  ASSERT_TRUE(user);
  EXPECT_EQ(user->token, jwt);
  EXPECT_EQ(user->expires, 2000u);
  EXPECT_FALSE(get_user(auth, "u9", "garbage", ""));
  // Both calls are logged, including the one whose supplied token could not be decoded.
  EXPECT_EQ(logs.count("Get user u9 info from " + auth), 2u);
}

}  // namespace
}  // namespace vorn::credential
