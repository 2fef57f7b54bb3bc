/*
 * Runs the login client, the token exchange with its cache and store, and the connection authority
 * against a scripted TLS login server on loopback. Replies are queued per method, and the tests
 * then compare the recorded request bytes, metadata and call counts. The environment, credential
 * state, exchange state and TLS roots belong to the whole process, so the fixture sets them up
 * before each test and the tests must not share a process in parallel. The exchange tests build on
 * the same fixture and start with a user token for u1 already stored.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "testing/jwt_text.hpp"
#include "testing/temp_dir.hpp"
#include "testing/vorn_log_capture.hpp"
#include "vask_hvc/hvc_auth_api.pb.h"
#include "vorn-credential/encryption_key.hpp"
#include "vorn-credential/jwt.hpp"
#include "vorn-credential/token_store.hpp"
#include "vorn-grpc-server/scripted_server.hpp"
#include "vorn-transport/auth/auth_client.hpp"
#include "vorn-transport/auth/exchange.hpp"
#include "vorn-transport/connection_authority.hpp"
#include "vorn-transport/service_factory.hpp"

namespace vorn::transport::auth {
namespace {

namespace pb = vask_hvc;
namespace es = vorn::error_set;
using testing_support::LogCapture;
using vorn::testing::Reply;
using vorn::testing::ScriptedServer;

// Followed by a method name, this is the full gRPC path used both to script replies and to look up
// calls.
const std::string kSvc = "/vask_hvc.HvcAuthApi/";

std::string slurp(const std::string& p) { return testing_support::read_text(p); }

// An unsigned JWT with these claims (the client never checks signatures).
std::string jwt(const std::string& sub, const std::string& iss, const std::string& aud,
                std::uint64_t exp) {
  // The values are pasted into the JSON without escaping, so they must not contain quotes or
  // backslashes. The audience becomes a one-element array.
  return testing_support::unsigned_jwt(R"({"iss":")" + iss + R"(","sub":")" + sub +
                                       R"(","name":"N","exp":)" + std::to_string(exp) +
                                       R"(,"aud":[")" + aud + R"("]})");
}
constexpr std::uint64_t kFuture = 4'102'444'800;  // 2100

// Most tests leave expires at 0 and steer expiry through the exp claim inside the token itself.
std::string token_reply(const std::string& token, std::int64_t expires = 0) {
  pb::ExchangeUserTokenForMultiresourceTokenResponse r;
  r.mutable_token()->set_user_token(token);
  r.mutable_token()->set_expires_at(expires);
  return r.SerializeAsString();
}

// A TLS login service on loopback, trusted through the test CA; a token store of the test's
// own in the fallback key file.
class AuthTest : public ::testing::Test {
 protected:
  // Runs once per suite, and the derived ExchangeTest is a suite of its own that uses the same
  // static pointers. Making the certificates here spares each test that work.
  static void SetUpTestSuite() {
    dir_ = new testing_support::TempDir("auth-certs");
    certs_ = new vorn::testing::TestCertificates(
        vorn::testing::make_test_certificates(dir_->path().string(), "localhost"));
  }
  static void TearDownTestSuite() {
    delete certs_;
    delete dir_;
    // Cleared so that the next suite using these pointers does not start with dangling ones.
    certs_ = nullptr;
    dir_ = nullptr;
  }
  void SetUp() override {
    // A new directory per test keeps tokens stored by one test out of the next.
    store_ = std::make_unique<testing_support::TempDir>("auth-store");
    ::setenv("VORN_AUTH_PATH", (store_->path() / "a").c_str(), 1);
    ::setenv("VORN_AUTH_STORE", "fallback", 1);
    // Reset after the environment is set, so that what is loaded from here on comes from this
    // test's directory.
    vorn::credential::reset_credential_state_for_tests();
    reset_exchange_state_for_tests();
    // The server's certificate comes from the test CA, so the client needs this root before it
    // first connects.
    set_auth_tls_roots(slurp(certs_->ca_path));
    server_ = std::make_unique<ScriptedServer>(certs_->server);
    url_ = "https://localhost:" + std::to_string(server_->port());
  }
  void TearDown() override {
    server_.reset();
    // The roots, the variables and the cached credentials would otherwise outlive the fixture and
    // reach later tests in this process.
    set_auth_tls_roots("");
    ::unsetenv("VORN_AUTH_PATH");
    ::unsetenv("VORN_AUTH_STORE");
    vorn::credential::reset_credential_state_for_tests();
  }
  std::shared_ptr<AuthImplementation> client() { return auth_for_url(url_).value(); }

  static inline testing_support::TempDir* dir_ = nullptr;
  static inline vorn::testing::TestCertificates* certs_ = nullptr;
  std::unique_ptr<testing_support::TempDir> store_;
  std::unique_ptr<ScriptedServer> server_;
  std::string url_;
};

TEST(AuthRegistry, SchemesAndDialAddresses) {
  auto pkv = auth_for_url("pkv-auth://auth.example.com:443");
  auto https = auth_for_url("https://auth.example.com");
  ASSERT_TRUE(pkv && https);
  // Compares the raw pointers: both schemes lead to one shared implementation object, not to two
  // equal ones.
  EXPECT_EQ(pkv->get(), https->get());
  // Schemes are matched with their case, so HTTPS is unknown although https is registered.
  EXPECT_EQ(auth_for_url("HTTPS://x").error().to_string(),
            "no authentication implementation registered for scheme 'HTTPS' (available: "
            "[\"https\", \"pkv-auth\"])");
  // With "://" present but nothing before it, the scheme is empty and fails the lookup. Without
  // the separator, as in the next check, the URL itself is called invalid.
  EXPECT_EQ(auth_for_url("://x").error().to_string(),
            "no authentication implementation registered for scheme '' (available: [\"https\", "
            "\"pkv-auth\"])");
  EXPECT_EQ(auth_for_url("auth.example.com").error().to_string(),
            "invalid auth URL (missing scheme): 'auth.example.com'");
  // An https URL passes unchanged, path included. The pkv-auth scheme is replaced by https, and an
  // address with no scheme gets https put in front.
  EXPECT_EQ(auth_dial_address("https://a.example.com:8443/p"), "https://a.example.com:8443/p");
  EXPECT_EQ(auth_dial_address("pkv-auth://a.example.com:9000"), "https://a.example.com:9000");
  EXPECT_EQ(auth_dial_address("a.example.com:9000"), "https://a.example.com:9000");
  RepositoryId zero{}, counting{};
  // Bytes 1 to 16 show that each byte becomes two lowercase hex digits with a leading zero where
  // needed: 1 is "01", 10 is "0a" and 16 is "10".
  for (int i = 0; i < 16; ++i) counting[i] = static_cast<std::uint8_t>(i + 1);
  EXPECT_EQ(repository_resource_name(zero), "hvc-" + std::string(32, '0'));
  EXPECT_EQ(repository_resource_name(counting), "hvc-0102030405060708090a0b0c0d0e0f10");
  auto refused = (*pkv)->refresh_authentication();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "Operation not supported: refresh_authentication");
}

// Each call is checked twice: by the value the client returns, and by the exact bytes and metadata
// the server received. Replies scripted for the same method are used up in order.
TEST_F(AuthTest, RequestBytesAndMetadataOfEveryMethod) {
  auto c = client();
  RepositoryId repo{};
  repo[15] = 0xAB;
  const std::string resource = repository_resource_name(repo);

  pb::GetUserIdResponse id_reply;
  id_reply.mutable_user_info()->set_user_id("u1");
  id_reply.mutable_user_info()->set_display_name("Ann");
  server_->script(kSvc + "GetUserId", Reply::ok(id_reply.SerializeAsString()));
  // An empty body is a valid message with no user info in it, which the client must report as "not
  // found" and not as an error.
  server_->script(kSvc + "GetUserId", Reply::ok(""));
  auto found = c->get_user_id(url_, "user-tok", repo, "ann@example.com");
  ASSERT_TRUE(found && *found) << (found ? "" : found.error().to_string());
  EXPECT_EQ(**found, (UserInfo{"u1", "Ann"}));
  auto none = c->get_user_id(url_, "user-tok", repo, "");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  auto id_calls = server_->calls(kSvc + "GetUserId");
  ASSERT_EQ(id_calls.size(), 2u);
  // 0x0A is field 1 with a length, and 0x24 is 36, the four characters of "hvc-" plus 32 hex
  // digits. 0x12 starts field 2, and 0x0F is the 15 bytes of the address.
  EXPECT_EQ(id_calls[0].body, "\x0a\x24" + resource + "\x12\x0f" + "ann@example.com");
  // An empty query leaves field 2 out altogether.
  EXPECT_EQ(id_calls[1].body, "\x0a\x24" + resource);
  EXPECT_EQ(id_calls[0].metadata.find("authorization")->second, "Bearer user-tok");

  pb::GetUserInfoResponse info;
  info.add_user_info()->set_user_id("b");
  info.add_user_info()->set_user_id("a");
  // The two extra bytes are key 0x78, field 15 as a varint, with value 1. The client has to step
  // over them and still return both users.
  server_->script(kSvc + "GetUserInfo", Reply::ok(info.SerializeAsString() + "\x78\x01"));
  auto infos = c->get_user_info(url_, "user-tok", repo, {"a", "", "b"});
  ASSERT_TRUE(infos);
  // The users come back in the order of the reply, b before a, not in the order they were asked
  // for.
  EXPECT_EQ(*infos, (std::vector<UserInfo>{{"b", ""}, {"a", ""}}));
  // The length 8 is given because the empty id is encoded as 12 00, and that zero byte would end a
  // plain literal early. The literal is split because a hex escape would otherwise swallow the
  // following a or b as another digit.
  EXPECT_EQ(server_->calls(kSvc + "GetUserInfo")[0].body, "\x0a\x24" + resource +
                                                              std::string("\x12\x01"
                                                                          "a\x12\x00\x12\x01"
                                                                          "b",
                                                                          8));

  // A negative expiry must come out as 0, since converting -5 to unsigned would put it far in the
  // future.
  server_->script(kSvc + "ExchangeUserTokenForMultiresourceToken", Reply::ok(token_reply("T", -5)));
  server_->script(kSvc + "ExchangeUserTokenForMultiresourceToken", Reply::ok(""));
  auto t = c->exchange_user_token_for_repository(url_, "user-tok", repo, "ignored");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->token, "T");
  EXPECT_EQ(t->expires_at, 0u);
  EXPECT_EQ(c->exchange_user_token_for_repository(url_, "user-tok", repo, "").error().to_string(),
            "empty token in exchange response");
  auto ex_calls = server_->calls(kSvc + "ExchangeUserTokenForMultiresourceToken");
  // The body ends after the resource name, so the last argument, "ignored", is not sent.
  EXPECT_EQ(ex_calls[0].body, "\x0a\x24" + resource);
  EXPECT_EQ(ex_calls[0].metadata.find("authorization")->second, "Bearer user-tok");

  pb::StartAuthSessionResponse started;
  started.set_session_code("S-1");
  server_->script(kSvc + "StartAuthSession", Reply::ok(started.SerializeAsString()));
  auto session = c->start_auth_session(url_, "", "corr-1");
  ASSERT_TRUE(session);
  EXPECT_EQ(session->session_code, "S-1");
  // The reply sets no login URL, and the client passes on the empty string without failing.
  EXPECT_EQ(session->login_url, "");
  // Neither the empty argument nor the correlation id appears in the request body.
  EXPECT_EQ(server_->calls(kSvc + "StartAuthSession")[0].body, "");

  pb::GetAuthSessionResponse done;
  done.mutable_user_token()->set_user_token("U");
  done.mutable_user_token()->set_expires_at(1);
  done.mutable_user_token()->set_user_id("u1");
  // A reply without a user token means the login is still pending: the call succeeds with no
  // value. The second reply holds the token.
  server_->script(kSvc + "GetAuthSession", Reply::ok(""));
  server_->script(kSvc + "GetAuthSession", Reply::ok(done.SerializeAsString()));
  auto pending = c->poll_auth_session(url_, "state", "S-1", "corr");
  ASSERT_TRUE(pending);
  EXPECT_FALSE(*pending);
  auto issued = c->poll_auth_session(url_, "state", "S-1", "corr");
  ASSERT_TRUE(issued && *issued);
  EXPECT_EQ((*issued)->token, "U");
  EXPECT_EQ((*issued)->expires_at, 1u);
  EXPECT_FALSE((*issued)->refresh_token);
  // The session code goes out as field 1 and the state as field 2, the reverse of the argument
  // order. "corr" is not in the body.
  EXPECT_EQ(server_->calls(kSvc + "GetAuthSession")[0].body, "\x0a\x03S-1\x12\x05state");

  server_->script(kSvc + "ExchangeExternalTokenForUserToken", Reply::ok(""));
  EXPECT_EQ(c->exchange_external_token_for_user_token(url_, "one", "two").error().to_string(),
            "empty user token in exchange response");
  EXPECT_EQ(server_->calls(kSvc + "ExchangeExternalTokenForUserToken")[0].body,
            "\x0a\x03one\x12\x03two");
  for (const auto& call : server_->calls()) {
    // The three calls made with a user token must send it as a bearer. Starting a session, polling
    // it and exchanging an external token must carry no authorization entry.
    const bool bearer = call.method.ends_with("GetUserId") ||
                        call.method.ends_with("GetUserInfo") ||
                        call.method.ends_with("MultiresourceToken");
    EXPECT_EQ(call.metadata.count("authorization"), bearer ? 1u : 0u) << call.method;
  }
}

TEST_F(AuthTest, FailedAndMalformedReplies) {
  auto c = client();
  RepositoryId repo{};
  const auto before = server_->calls().size();
  // A line break is not allowed in a metadata value. The call has to fail before anything is sent,
  // which the unchanged call count shows, and the error text must not repeat the token.
  auto bad = c->get_user_id(url_, "tok\nen", repo, "");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string().rfind("invalid metadata value: ", 0), 0u);
  EXPECT_EQ(bad.error().to_string().find("tok"), std::string::npos);
  EXPECT_EQ(server_->calls().size(), before);

  server_->script(kSvc + "GetUserId", Reply::status(grpc::StatusCode::PERMISSION_DENIED, "no"));
  EXPECT_EQ(c->get_user_id(url_, "t", repo, "").error().kind(), es::Kind::NotAuthorized);
  // Field 1 with 5 bytes holds an inner field 1 with 3 bytes, so the framing is sound and just the
  // string content is invalid.
  server_->script(kSvc + "GetUserId", Reply::ok("\x0a\x05\x0a\x03\xff\xfe\xfd"));  // bad UTF-8
  EXPECT_EQ(c->get_user_id(url_, "t", repo, "").error().kind(), es::Kind::Internal);
  Reply empty;
  // A reply without any message differs from the empty message used earlier, which decodes to a
  // message with no fields set.
  empty.no_message = true;
  server_->script(kSvc + "GetUserId", empty);
  EXPECT_NE(
      c->get_user_id(url_, "t", repo, "").error().to_string().find("Missing response message."),
      std::string::npos);
  // No server at all.
  const std::string gone = url_;
  // Once the server is gone nothing listens on the port. The error then has a prefix of its own,
  // which sets it apart from a status sent by a server.
  server_.reset();
  auto refused = c->get_user_id(gone, "t", repo, "");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string().rfind("failed to connect to auth endpoint: ", 0), 0u)
      << refused.error().to_string();
}

class ExchangeTest : public AuthTest {
 protected:
  void SetUp() override {
    AuthTest::SetUp();
    // The repository must not be all zeros, because authorize_identity makes no exchange for that
    // id, as a later test checks.
    repo_[0] = 0x42;
    user_token_ = jwt("u1", "example.com", "studio.example.com", kFuture);
    // The listed domains are those the user token may be used for; example.com covers the
    // api.example.com that get() asks for by default.
    ASSERT_TRUE(vorn::credential::store_token({"example.com", "studio.example.com"}, url_, "u1",
                                              user_token_));
  }
  std::expected<std::string, TransportError> get(const std::string& domain = "api.example.com",
                                                 const std::string& supplied = "") {
    // An empty supplied token makes the lookup use the one stored for u1. The empty argument after
    // it is the access token.
    return get_authz_token(domain, url_, "u1", supplied, "", repo_);
  }
  std::size_t exchanges() {
    // Counts the requests that reached the server, refused ones included.
    return server_->calls(kSvc + "ExchangeUserTokenForMultiresourceToken").size();
  }
  void answer(const std::string& token) {
    server_->script(kSvc + "ExchangeUserTokenForMultiresourceToken", Reply::ok(token_reply(token)));
  }
  RepositoryId repo_{};
  std::string user_token_;
};

// Two callers that want the same token at once must share one request. The token must afterwards
// be found in the cache, and in the store once the cache is gone.
TEST_F(ExchangeTest, OneExchangeForConcurrentCallersThenCacheAndStore) {
  const std::string authz = jwt("u1", "example.com", "studio.example.com", kFuture);
  Reply held = Reply::ok(token_reply(authz));
  // The server keeps this reply back until release_held, which leaves the first exchange open
  // while the second caller arrives.
  held.hold = true;
  server_->script(kSvc + "ExchangeUserTokenForMultiresourceToken", held);
  std::optional<std::expected<std::string, TransportError>> got[2];
  std::thread a([&] { got[0] = get(); });
  // Waits up to about two seconds for the first request to arrive, so the second thread does not
  // start before the exchange is under way.
  for (int i = 0; i < 2000 && exchanges() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::thread b([&] { got[1] = get(); });
  // Gives the second thread time to join the open exchange. If it runs late it finds the cached
  // token instead, and the expected count is still 1.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  server_->release_held();
  // Each thread writes its own slot, and the slots are read after both joins, so no lock is
  // needed.
  a.join();
  b.join();
  ASSERT_TRUE(got[0] && *got[0] && got[1] && *got[1]);
  EXPECT_EQ(**got[0], authz);
  EXPECT_EQ(**got[1], authz);
  EXPECT_EQ(exchanges(), 1u);
  EXPECT_EQ(server_->calls(kSvc + "ExchangeUserTokenForMultiresourceToken")[0]
                .metadata.find("authorization")
                ->second,
            "Bearer " + user_token_);
  // A fresh process reads the stored authz token: no exchange.
  vorn::credential::reset_credential_state_for_tests();
  // Both resets clear what is held in memory while the key file stays on disk. The unchanged count
  // shows that the token came from there.
  reset_exchange_state_for_tests();
  EXPECT_EQ(get().value(), authz);
  EXPECT_EQ(exchanges(), 1u);
  // The supplied-access-token path touches nothing.
  EXPECT_EQ(get_authz_token("x", "", "", "", "plain-access", repo_).value(), "plain-access");
}

TEST_F(ExchangeTest, ExpiredAndOutOfDomainTokens) {
  LogCapture logs;
  // The caller still receives this token, but the next get() finds it expired and has to exchange
  // again, which gives the count of 2.
  answer(jwt("u1", "example.com", "studio.example.com", 1));  // expired at once
  ASSERT_TRUE(get());
  answer(jwt("u1", "example.com", "studio.example.com", kFuture));
  ASSERT_TRUE(get());
  EXPECT_EQ(exchanges(), 2u);
  // Matched by prefix, since the rest of the message is not fixed by this test.
  EXPECT_EQ(logs.count_prefix("Authz token for (\"" + url_ + "\", \"u1\", "), 1u);

  // A token whose domains do not cover the remote: neither cached, stored nor returned.
  answer(jwt("u1", "example.com", "studio.example.com", kFuture));
  // The valid token obtained above is not offered for another domain, so this is a third exchange,
  // and its reply is refused as well.
  auto refused = get("evil.org");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(),
            "The token is not suitable for what you intend to do: JWT 'aud' does not specify "
            "remote domain 'evil.org'");
  answer(jwt("u1", "evil.org", "evil.org", kFuture));
  ASSERT_TRUE(get("evil.org"));
  // The fourth exchange shows that the refused token was not kept: had it been cached, no new
  // request would have been made.
  EXPECT_EQ(exchanges(), 4u);

  // A supplied identity token has a cache entry of its own.
  answer(jwt("u1", "example.com", "example.com", kFuture));
  ASSERT_TRUE(get("api.example.com", user_token_));
  EXPECT_EQ(exchanges(), 5u);
  // The user token must not appear in the log messages, whichever path produced them.
  for (const auto& r : logs.records()) EXPECT_EQ(r.message.find(user_token_), std::string::npos);
}

TEST_F(ExchangeTest, ArgumentChecksAndIdentities) {
  // These three fail before any request: no auth URL, no identity, and an identity with no stored
  // token. The exchange count of 2 further down covers only the two scripted failures that follow.
  EXPECT_EQ(get_authz_token("d", "", "u1", "", "", repo_).error().to_string(),
            "Operation not supported: No authentication configured on server");
  EXPECT_EQ(get_authz_token("d", url_, "", "", "", repo_).error().to_string(), "Not authenticated");
  EXPECT_EQ(get_authz_token("d", url_, "nobody", "", "", repo_).error().to_string(),
            "Not authenticated");
  server_->script(kSvc + "ExchangeUserTokenForMultiresourceToken",
                  Reply::status(grpc::StatusCode::PERMISSION_DENIED, "refused"));
  // A refusal by the login service gets a fixed text, while an outage keeps its cause behind a
  // prefix. UNAVAILABLE turns into the Disconnected kind, hence "Disconnected from server".
  EXPECT_EQ(get().error().to_string(), "Not authorized to access repository");
  server_->script(kSvc + "ExchangeUserTokenForMultiresourceToken",
                  Reply::status(grpc::StatusCode::UNAVAILABLE, "down"));
  EXPECT_EQ(get().error().to_string(), "Failed to exchange token: Disconnected from server");

  // The token was stored under the URL without the trailing slash, and the lookup must still find
  // it.
  EXPECT_EQ(stored_identities(url_ + "/"), (std::vector<std::string>{"u1"}));
  // For the all-zero repository the user token is returned but no authorization token is
  // requested, so the count stays at 2.
  auto zero = authorize_identity(RepositoryId{}, url_, "localhost", "u1", "", "");
  EXPECT_EQ(zero.user_token, user_token_);
  EXPECT_EQ(zero.authz_token, "");
  EXPECT_EQ(exchanges(), 2u);
  // The exp claim of 1 lies long in the past. Such an identity is passed over with a log line, and
  // no exchange is attempted.
  ASSERT_TRUE(vorn::credential::store_token({}, url_, "old", jwt("old", "localhost", "x", 1)));
  LogCapture logs;
  auto skipped = authorize_identity(repo_, url_, "localhost", "old", "", "");
  EXPECT_EQ(skipped.identity, "");
  EXPECT_EQ(logs.count("Skipping identity old, authn token is expired"), 1u);
  EXPECT_EQ(exchanges(), 2u);
  // A supplied access token is taken as the authorization token as it is, and the stored user
  // token is left out of the result.
  auto access = authorize_identity(repo_, url_, "localhost", "u1", "", "acc");
  EXPECT_EQ(access.authz_token, "acc");
  EXPECT_EQ(access.user_token, "");

  // The QUIC session start's exchange over the identities of the auth URL.
  answer(jwt("u1", "localhost", "localhost", kFuture));
  // Called with no identity and no token, so it goes through those stored for the auth URL. Of the
  // two, "old" has expired and u1 receives the scripted token.
  auto exchange = credential_token_exchange();
  quic::AuthorizationSettings settings{url_, "localhost", "", nullptr};
  auto token = exchange(settings, "", "", repo_);
  ASSERT_TRUE(token) << token.error().to_string();
  RepositoryId other{};
  // Byte 1 set to 9 gives hex "0009" and then 28 zeros, the id expected in the message. With u1
  // refused and "old" expired, no identity is left to try.
  other[1] = 9;
  server_->script(kSvc + "ExchangeUserTokenForMultiresourceToken",
                  Reply::status(grpc::StatusCode::PERMISSION_DENIED, "refused"));
  auto none = exchange(settings, "", "", other);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().to_string(),
            "No identity could be authorized for repository 00090000000000000000000000000000");
}

// What connecting asks of the token store once the library installed its exchanges.
TEST_F(ExchangeTest, ConnectionAuthorityOverTheTokenStore) {
  install_credential_exchanges();
  auto authority = connection_authority();
  // The hooks are global, so they are removed as soon as the authority is held locally. Later
  // tests then do not see them, even if a check below fails.
  set_connection_authority(nullptr);
  set_authorization_exchange(nullptr);
  AuthQuery q{"api.example.com", url_, "u1", "", "", repo_};
  EXPECT_EQ(authority->stored_identities(url_).value(), (std::vector<std::string>{"u1"}));
  EXPECT_EQ(authority->load_user_token(q).value(), UserTokenLookup::StoredTokenFound);
  AuthQuery nobody = q;
  nobody.identity = "nobody";
  EXPECT_EQ(authority->load_user_token(nobody).value(), UserTokenLookup::NoTokenStored);
  AuthQuery supplied = nobody;
  // No token is stored for "nobody", so this result shows that a supplied access token settles the
  // lookup by itself.
  supplied.access_token = "acc";
  EXPECT_EQ(authority->load_user_token(supplied).value(), UserTokenLookup::SuppliedTokenUsed);
  // No identity named: the stored ones are tried until one is authorized.
  answer(jwt("u1", "example.com", "example.com", kFuture));
  AuthQuery any = q;
  any.identity.clear();
  // The value is the name of the identity that was authorized, not the token.
  EXPECT_EQ(authority->exchange_repository_token(any).value(), "u1");
  EXPECT_TRUE(authority->auth_exchange(q));  // the cached token: no second exchange
  EXPECT_EQ(exchanges(), 1u);
  server_->script(kSvc + "ExchangeUserTokenForMultiresourceToken",
                  Reply::status(grpc::StatusCode::PERMISSION_DENIED, "refused"));
  RepositoryId other{};
  other[3] = 1;
  AuthQuery refused = q;
  // Tokens are kept per repository, so the one cached for repo_ does not serve here and the
  // refusal comes through.
  refused.repository = other;
  EXPECT_EQ(authority->auth_exchange(refused).error().kind(), es::Kind::NotAuthorized);
  // With no identity named, finding none that is authorized is not an error: the result is an
  // empty name.
  EXPECT_EQ(authority->exchange_repository_token({"api.example.com", url_, "", "", "", other})
                .value(),
            "");
}

// Without an exchange installed, a gRPC storage session's token is the one the store's
// identities give: the first (its user token expired) is skipped, the second is exchanged.
TEST_F(ExchangeTest, StorageSessionsTakeTheTokenOfTheStoredIdentities) {
  set_authorization_exchange(nullptr);
  // Removes the fixture's token for u1, whose domains do not include the storage host 127.0.0.1.
  // It is stored again below with that domain.
  ASSERT_TRUE(vorn::credential::clear_tokens());
  // The storage host must be among the domains the user tokens may go to.
  ASSERT_TRUE(
      vorn::credential::store_token({"127.0.0.1"}, url_, "old", jwt("old", "localhost", "x", 1)));
  ASSERT_TRUE(vorn::credential::store_token({"127.0.0.1"}, url_, "u1", user_token_));
  const std::string authz = jwt("u1", "127.0.0.1", "127.0.0.1", kFuture);
  answer(authz);
  LogCapture logs;
  // A second server plays the storage service, so its calls are recorded apart from those of the
  // login server.
  ScriptedServer storage;
  ServiceRequest request;
  request.address = storage.address();
  request.auth_url = url_;
  request.repository = repo_;
  auto endpoint = GrpcServiceFactory().storage_service(request);
  ASSERT_TRUE(endpoint) << endpoint.error().to_string();
  vorn::storage::Partition partition;
  // The partition carries the bytes of the repository id, which ties the session to the repository
  // the token is exchanged for.
  std::copy(repo_.begin(), repo_.end(), partition.bytes.begin());
  vorn::storage::Partition unknown;
  unknown.bytes[0] = 0x77;
  // The first round uses the token queued above. The refusal is queued at the end of that round,
  // so it answers the exchange of the second partition.
  for (const auto& p : {partition, unknown}) {
    auto session = (*endpoint)->session_start(p, "sync");
    ASSERT_TRUE(session);
    ASSERT_TRUE((*endpoint)->mutable_store(*session, {}, {}, 0));
    server_->script(kSvc + "ExchangeUserTokenForMultiresourceToken",
                    Reply::status(grpc::StatusCode::PERMISSION_DENIED, "refused"));
  }
  // Once per session: each start goes through the stored identities again and meets the expired
  // one.
  EXPECT_EQ(logs.count("Skipping identity old, authn token is expired"), 2u);
  auto calls = storage.calls("/vorn.storage.v1.StorageService/MutableStore");
  ASSERT_EQ(calls.size(), 2u);
  ASSERT_EQ(calls[0].metadata.count("authorization"), 1u);
  // The storage service receives the exchanged token, not the user token that was presented to the
  // login service.
  EXPECT_EQ(calls[0].metadata.find("authorization")->second, "Bearer " + authz);
  // The login service refuses the other repository's token: a session without one.
  EXPECT_EQ(exchanges(), 2u);
  EXPECT_EQ(calls[1].metadata.count("authorization"), 0u);
}

}  // namespace
}  // namespace vorn::transport::auth
