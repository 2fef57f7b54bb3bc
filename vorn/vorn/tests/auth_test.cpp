// The web login and the identity list through the library's auth calls, against a loopback
// environment service and a loopback TLS login service, with a token store of the test's own.
#include "vorn/auth.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <mutex>
#include <set>
#include <sstream>

#include "facilities/runtime/clock.hpp"
#include "testing/jwt_text.hpp"
#include "testing/temp_dir.hpp"
#include "testing/vorn_log_capture.hpp"
#include "vask_hvc/hvc_auth_api.pb.h"
#include "vorn-credential/encryption_key.hpp"
#include "vorn-credential/token_cipher.hpp"
#include "vorn-credential/token_store.hpp"
#include "vorn-grpc-server/scripted_server.hpp"
#include "vorn-revision/auth/login.hpp"
#include "vorn-revision/execution_context.hpp"
#include "vorn-transport/auth/auth_client.hpp"
#include "vorn-transport/connection_authority.hpp"
#include "vorn-transport/environment_client.hpp"
#include "vorn/environment/v1/environment.pb.h"

namespace vorn {
namespace {

namespace rev = vorn::revision;
namespace cr = vorn::credential;
namespace pb = vask_hvc;
using testing_support::LogCapture;
using testing_support::TempDir;
using vorn::testing::Reply;
using vorn::testing::ScriptedServer;

// Methods are scripted by their full gRPC path, so a method name is appended to this service
// prefix.
const std::string kAuth = "/vask_hvc.HvcAuthApi/";
const std::string kEnv(transport::kEnvironmentGetMethod);
constexpr std::uint64_t kFuture = 4'102'444'800;  // 2100

// An unsigned JWT (the library never checks signatures).
std::string jwt(const std::string& sub, const std::string& iss, const std::string& aud,
                std::uint64_t exp, const std::string& extra = "") {
  // The extra text is pasted in just before the closing brace, so it has to start with a comma, as
  // in ,"preferred_username":"ann". Nothing is escaped, so the values must be plain JSON text.
  return testing_support::unsigned_jwt(R"({"iss":")" + iss + R"(","sub":")" + sub +
                                       R"(","name":"Ann Lee","exp":)" + std::to_string(exp) +
                                       R"(,"aud":[")" + aud + "\"]" + extra + "}");
}

std::string environment_reply(std::optional<std::string> auth_url) {
  vorn::environment::v1::EnvironmentGetResponse r;
  auto* e = r.mutable_environment();
  // Without a value the endpoint message is not created at all, while an empty string creates it
  // with an empty URL. FailuresOfTheSteps expects both to count as no authentication.
  if (auth_url) e->mutable_endpoint()->set_auth_url(*auth_url);
  return r.SerializeAsString();
}

std::string session_reply(const std::string& code, const std::string& login_url) {
  pb::StartAuthSessionResponse r;
  r.set_session_code(code);
  r.set_login_url(login_url);
  return r.SerializeAsString();
}

std::string signed_in(const std::string& token, const std::string& user_id) {
  pb::GetAuthSessionResponse r;
  r.mutable_user_token()->set_user_token(token);
  r.mutable_user_token()->set_user_id(user_id);
  return r.SerializeAsString();
}

// What one call produced: its status and its events in the order they were emitted. The ordered
// JSON type keeps the fields in the order they were sent, so comparing dump() texts also checks
// field order.
struct Outcome {
  CallStatus status;
  std::vector<std::pair<std::string, nlohmann::ordered_json>> events;
  std::size_t count(const std::string& name) const {
    std::size_t n = 0;
    for (const auto& e : events) n += e.first == name;
    return n;
  }
};

// Runs `body` as a call whose correlation text is `correlation`, collecting its events.
template <class Body>
Outcome run_call(Body body, const std::string& correlation = "corr-7") {
  // Builds a context as a library entry point would see it, with the correlation text in its
  // globals and an emit function that records instead of delivering.
  auto ctx = std::make_shared<rev::ExecutionContext>();
  ctx->globals.correlation_id = correlation;
  // The list and its mutex are shared with the emit function, so they stay valid if something
  // still holds the context after this function returns, and events may arrive from more than one
  // thread.
  auto events = std::make_shared<std::vector<std::pair<std::string, nlohmann::ordered_json>>>();
  auto lock = std::make_shared<std::mutex>();
  ctx->emit = [events, lock](std::string_view n, std::string_view p) {
    if (n == "complete") return;  // the frame's, checked by the frame's tests
    std::lock_guard g(*lock);
    // Parsing here makes a payload that is not valid JSON throw instead of being stored as text.
    events->emplace_back(std::string(n), nlohmann::ordered_json::parse(p));
  };
  Outcome out;
  out.status = rev::with_execution_context(ctx, body);
  out.events = *events;
  return out;
}

// The remote is the plain environment server ("grpc://127.0.0.1:<port>", whose domain is
// 127.0.0.1); its auth URL points at the TLS login service.
class AuthCallTest : public ::testing::Test {
 protected:
  // The certificates are made once for the whole suite. They are issued for "localhost", so the
  // login service has to be addressed by that name and not by 127.0.0.1.
  static void SetUpTestSuite() {
    certs_dir_ = new TempDir("auth-certs");
    certs_ = new vorn::testing::TestCertificates(
        vorn::testing::make_test_certificates(certs_dir_->path().string(), "localhost"));
  }
  static void TearDownTestSuite() {
    // Released before the folder that holds the certificate files.
    delete certs_;
    delete certs_dir_;
  }
  // Gives each test its own store folder, login service, clock and launcher. The environment
  // variables are set before the credential state is reset, so that state built afterwards belongs
  // to this test's folder.
  void SetUp() override {
    dir_ = std::make_unique<TempDir>("auth-call");
    ::setenv("VORN_AUTH_PATH", (dir_->path() / "store").c_str(), 1);
    ::setenv("VORN_AUTH_STORE", "fallback", 1);
    cr::reset_credential_state_for_tests();
    // Makes the auth client accept the certificate of the local login service, which was signed by
    // the test's own authority.
    transport::auth::set_auth_tls_roots(testing_support::read_text(certs_->ca_path));
    auth_ = std::make_unique<ScriptedServer>(certs_->server);
    // The port is only known once the server exists, so the URL, and the environment reply that
    // carries it, are made after it.
    auth_url_ = "https://localhost:" + std::to_string(auth_->port());
    env_.set_default(kEnv, Reply::ok(environment_reply(auth_url_)));
    remote_ = env_.address("grpc");
    // Waits between polls go to this manual clock, which records them, so a login that waits 150
    // seconds finishes at once.
    rev::auth::login_seams().clock = &clock_;
    rev::auth::login_seams().launcher_wait = std::nullopt;
    // A launcher of our own comes first on PATH and records what it was asked to open.
    bin_ = dir_->path() / "bin";
    std::filesystem::create_directories(bin_);
    // The script appends each argument on a line of its own, so an extra argument would show up as
    // an extra line in opened().
    write_launcher("printf '%s\\n' \"$@\" >> '" + opened_file().string() + "'\n");
    // A missing PATH is kept as empty text, since a string must not be built from a null pointer.
    old_path_ = ::getenv("PATH") ? ::getenv("PATH") : "";
    ::setenv("PATH", (bin_.string() + ":" + old_path_).c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", old_path_.c_str(), 1);
    // The seams hold a pointer to this fixture's clock and must let go of it before the fixture is
    // destroyed.
    rev::auth::login_seams() = {};
    auth_.reset();
    transport::auth::set_auth_tls_roots("");
    ::unsetenv("VORN_AUTH_PATH");
    ::unsetenv("VORN_AUTH_STORE");
    // Comes after the variables are removed, so nothing cached from this test's store is carried
    // into the next test.
    cr::reset_credential_state_for_tests();
  }

  void write_launcher(const std::string& body) {
    const auto path = bin_ / "xdg-open";
    // Overwrites any earlier launcher. The temporary stream is closed at the end of this
    // statement, so the script is complete before it is made executable and run.
    std::ofstream(path) << "#!/bin/sh\n" << body;
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  }
  std::filesystem::path opened_file() const { return dir_->path() / "opened.txt"; }
  std::string opened() const {
    // A missing file reads as empty text, which means the recording launcher never ran.
    return std::filesystem::exists(opened_file()) ? testing_support::read_text(opened_file())
                                                  : std::string();
  }

  void script_session(const std::string& login_url = "https://login.example.com/s?c=1") {
    auth_->script(kAuth + "StartAuthSession",
                  Reply::ok(session_reply("SESSION-CODE-1", login_url)));
  }
  void script_polls(int pending, const std::string& token, const std::string& user = "u-1") {
    // An empty body parses as a response without a user token, which the login takes as not
    // finished yet. With pending 2 the queue holds two such replies and then the signed-in one,
    // three polls in all.
    for (int i = 0; i < pending; ++i) auth_->script(kAuth + "GetAuthSession", Reply::ok(""));
    auth_->script(kAuth + "GetAuthSession", Reply::ok(signed_in(token, user)));
  }
  std::size_t polls() const { return auth_->calls(kAuth + "GetAuthSession").size(); }
  Outcome login(bool no_browser) {
    return run_call([&] { return auth_login_interactive(remote_, no_browser); });
  }

  // Static because they are made once per suite, and plain pointers so that TearDownTestSuite
  // decides when they go.
  static inline TempDir* certs_dir_ = nullptr;
  static inline vorn::testing::TestCertificates* certs_ = nullptr;
  std::unique_ptr<TempDir> dir_;
  std::filesystem::path bin_;
  std::string old_path_;
  ScriptedServer env_;
  std::unique_ptr<ScriptedServer> auth_;
  std::string auth_url_, remote_;
  facilities::runtime::ManualClock clock_;
};

// Follows a whole login without a browser: the events, the polling, what is logged, what is
// stored, and a second login that must share nothing with the first.
TEST_F(AuthCallTest, NoBrowserLoginEmitsThePageThenTheUserAndStoresTheToken) {
  const std::string token =
      jwt("u-1", "127.0.0.1", "studio.example.com", kFuture, R"(,"preferred_username":"ann")");
  script_session();
  script_polls(2, token);
  // Captures from before the login starts, so the checks below see each line it logs.
  LogCapture logs;
  auto out = login(true);
  ASSERT_EQ(out.status.code, 0u) << out.status.message.value_or("");
  ASSERT_EQ(out.events.size(), 2u);
  EXPECT_EQ(out.events[0].first, "authUrl");
  EXPECT_EQ(out.events[0].second.dump(), R"({"url":"https://login.example.com/s?c=1"})");
  EXPECT_EQ(out.events[1].first, "authUserInfo");
  // The token has both a name, "Ann Lee", and a preferred_username, "ann"; the latter is the one
  // reported.
  EXPECT_EQ(out.events[1].second.dump(), R"({"id":"u-1","name":"ann"})");
  // With no_browser set the page is only announced by the authUrl event, and the launcher must
  // stay unused.
  EXPECT_EQ(opened(), "");
  // Three polls, a 5-second wait after each empty one.
  EXPECT_EQ(polls(), 3u);
  EXPECT_EQ(clock_.sleeps(),
            (std::vector<facilities::runtime::Clock::duration>(2, std::chrono::seconds(5))));
  // The polls carry the session code and this login's client state; neither is logged, the
  // session code only by its fingerprint.
  const auto calls = auth_->calls(kAuth + "GetAuthSession");
  pb::GetAuthSessionRequest first;
  ASSERT_TRUE(first.ParseFromString(calls[0].body));
  EXPECT_EQ(first.session_code(), "SESSION-CODE-1");
  EXPECT_EQ(first.client_state().size(), 36u);
  // Equal bodies mean that every poll repeats the same session code and client state.
  for (const auto& c : calls) EXPECT_EQ(c.body, calls[0].body);
  EXPECT_EQ(logs.count("Got: 'https://login.example.com/s?c=1 / " +
                       cr::token_fingerprint("SESSION-CODE-1") + "' from service"),
            1u);
  EXPECT_EQ(logs.count("Got: None from poll_auth_session"), 2u);
  EXPECT_EQ(logs.count("Login on web with auth " + auth_url_ + " no_browser true"), 1u);
  EXPECT_EQ(logs.count("Auth successful"), 1u);
  // Searches each captured line for the three secrets in full; the fingerprint expected above is
  // the only trace of the session code.
  for (const auto& r : logs.records()) {
    EXPECT_EQ(r.message.find("SESSION-CODE-1"), std::string::npos) << r.message;
    EXPECT_EQ(r.message.find(first.client_state()), std::string::npos) << r.message;
    EXPECT_EQ(r.message.find(token), std::string::npos) << r.message;
  }
  // Stored under the auth URL with the token's domains, in a fresh process too.
  cr::reset_credential_state_for_tests();
  // The reset above threw away the cached state, so this token has to come from the store file.
  EXPECT_EQ(cr::get_user_token("127.0.0.1", auth_url_, "u-1").value(), token);
  auto listed = list_identities(true);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].acceptable_root_domains,
            (std::vector<std::string>{"127.0.0.1", "studio.example.com", "localhost"}));

  // A second login starts a new session with a new client state.
  script_session();
  script_polls(0, token);
  ASSERT_EQ(login(true).status.code, 0u);
  pb::GetAuthSessionRequest again;
  // The server keeps the calls of both logins, so the last one belongs to the second login.
  ASSERT_TRUE(again.ParseFromString(auth_->calls(kAuth + "GetAuthSession").back().body));
  EXPECT_NE(again.client_state(), first.client_state());
}

// The counterpart of the login without a browser: the page goes to the launcher and no authUrl
// event is sent. This token has no preferred_username, so its name is reported.
TEST_F(AuthCallTest, BrowserLoginRunsTheLauncherWithThePageOnly) {
  const std::string token = jwt("u-2", "127.0.0.1", "127.0.0.1", kFuture);
  script_session("https://login.example.com/p?x=1&y='2'");
  script_polls(0, token, "u-2");
  auto out = login(false);
  ASSERT_EQ(out.status.code, 0u) << out.status.message.value_or("");
  // A single line shows that the launcher received one argument. The quotes arrive as %27, while &
  // and ? are passed unchanged.
  EXPECT_EQ(opened(), "https://login.example.com/p?x=1&y=%272%27\n");
  ASSERT_EQ(out.events.size(), 1u);
  EXPECT_EQ(out.events[0].first, "authUserInfo");
  EXPECT_EQ(out.events[0].second.dump(), R"({"id":"u-2","name":"Ann Lee"})");
  // The first poll already brings the token, so there is nothing to wait for.
  EXPECT_TRUE(clock_.sleeps().empty());
}

// Only a web page of the login service is ever opened, and a launcher that fails fails the
// login before any poll.
TEST_F(AuthCallTest, PagesThatAreNotWebPagesAndFailingLaunchersEndTheLogin) {
  // One login page, an optional replacement for the launcher script, and the exact error the login
  // must end with.
  struct Case {
    std::string login_url;
    std::string launcher;  // empty: the recording one
    std::string message;
  } cases[] = {
      {"file:///etc/passwd", "", "opening authentication URL: not an absolute http(s) URL"},
      {"javascript:alert(1)", "", "opening authentication URL: not an absolute http(s) URL"},
      {"/relative/page", "", "opening authentication URL: not an absolute http(s) URL"},
      {"", "", "opening authentication URL: not an absolute http(s) URL"},
      {"https://login.example.com/", "exit 4\n",
       "opening authentication URL: xdg-open exited with status 4"},
  };
  for (const auto& c : cases) {
    // The replacement stays in place for later rounds, so a case with its own launcher has to come
    // last or the recording one would be lost.
    if (!c.launcher.empty()) write_launcher(c.launcher);
    script_session(c.login_url);
    auto out = login(false);
    EXPECT_EQ(out.status.message.value_or(""), c.message) << c.login_url;
    EXPECT_NE(out.status.code, 0u);
    EXPECT_EQ(out.count("authUserInfo"), 0u);
  }
  // Covers the four refused pages only, because the launcher that exits with 4 records nothing.
  EXPECT_EQ(opened(), "");
  // No poll replies are scripted, and none are asked for: each of the five logins ends between
  // starting its session and the first poll.
  EXPECT_EQ(polls(), 0u);
  EXPECT_TRUE(list_identities(false).empty());
}

TEST_F(AuthCallTest, AnUnfinishedSessionIsPolledThirtyTimesThenTimesOut) {
  script_session();
  // A default reply answers any number of polls, so only the login's own limit can end the loop.
  auth_->set_default(kAuth + "GetAuthSession", Reply::ok(""));
  auto out = login(true);
  EXPECT_EQ(out.status.message, "Timeout");
  EXPECT_EQ(polls(), 30u);
  // The last empty answer is followed by one more wait.
  EXPECT_EQ(clock_.sleep_count(), 30u);
  // Thirty waits of 5 seconds make 150 seconds on the manual clock.
  EXPECT_EQ(clock_.total_slept(), std::chrono::seconds(150));
  // The page was announced before polling began, so that event remains although the login failed.
  EXPECT_EQ(out.count("authUrl"), 1u);
  EXPECT_EQ(out.count("authUserInfo"), 0u);
  EXPECT_TRUE(list_identities(false).empty());
}

// Goes through the login in the order of its steps and makes each one fail: the remote URL, the
// environment reply, the choice of auth implementation, the session start, the poll, the token's
// text and the token's domain.
TEST_F(AuthCallTest, FailuresOfTheSteps) {
  auto run_login = [&](const std::string& remote) {
    return run_call([&] { return auth_login_interactive(remote, true); });
  };
  EXPECT_EQ(run_login("").status.message, "parsing remote URL: no remote URL");

  // Three environment services that differ only in their auth URL: none, an empty one, and one
  // with a scheme nobody registered.
  ScriptedServer bare;
  bare.set_default(kEnv, Reply::ok(environment_reply(std::nullopt)));
  ScriptedServer empty;
  empty.set_default(kEnv, Reply::ok(environment_reply("")));
  ScriptedServer unknown;
  unknown.set_default(kEnv, Reply::ok(environment_reply("ftp://auth.example.com")));
  for (auto* s : {&bare, &empty}) {
    auto out = run_login(s->address("grpc"));
    EXPECT_EQ(out.status.message,
              "Operation not supported: No authentication configured on server");
  }
  // rfind with position 0 matches only at the start of the text, so a result of 0 means the
  // message begins with this prefix. Whatever follows it is left open.
  EXPECT_EQ(
      run_login(unknown.address("grpc"))
          .status.message.value_or("")
          .rfind("finding authentication handler: no authentication implementation registered "
                 "for scheme 'ftp'",
                 0),
      0u);
  // The logins so far must have ended before reaching the login service. This has to stay ahead of
  // the cases below, which do call it.
  EXPECT_TRUE(auth_->calls().empty());

  // A failure of a transport kind keeps its kind and text; the step is in its trace.
  auto has_step = [](const CallStatus& s, const std::string& step) {
    // Looks for a trace location whose message is the step's name, since for these errors the
    // status message does not mention the step.
    for (const auto& l : s.trace)
      if (l.message == step) return true;
    return false;
  };
  auth_->script(kAuth + "StartAuthSession", Reply::status(grpc::StatusCode::PERMISSION_DENIED));
  auto refused = run_login(remote_).status;
  EXPECT_EQ(refused.message, "Not authorized to access repository");
  EXPECT_TRUE(has_step(refused, "starting auth session"));

  script_session();
  // The session starts normally and the first poll fails. The server's own text, "down", does not
  // appear in the message.
  auth_->script(kAuth + "GetAuthSession", Reply::status(grpc::StatusCode::UNAVAILABLE, "down"));
  auto dropped = run_login(remote_).status;
  EXPECT_EQ(dropped.message, "Disconnected from server");
  EXPECT_TRUE(has_step(dropped, "polling auth session"));

  script_session();
  // The session finishes at the first poll, but its token is no JWT, so decoding is the step that
  // fails.
  script_polls(0, "not-a-token");
  EXPECT_EQ(run_login(remote_).status.message.value_or("").rfind("decoding token: ", 0), 0u);

  // A token for another domain is neither stored nor returned.
  script_session();
  // Well formed and unexpired, but its issuer and audience are both evil.org while the remote's
  // domain is 127.0.0.1.
  script_polls(0, jwt("u-9", "evil.org", "evil.org", kFuture));
  auto out = run_login(remote_);
  EXPECT_EQ(out.status.message.value_or("").rfind("verifying JWT usage for remote: ", 0), 0u)
      << out.status.message.value_or("");
  EXPECT_EQ(out.count("authUserInfo"), 0u);
  EXPECT_TRUE(list_identities(false).empty());
}

// A login service client of the test's own whose finished session carries a refresh token.
class RefreshingAuth final : public transport::auth::AuthImplementation {
 public:
  // The token is given by the test, so that its issuer and audience fit the remote it logs in to.
  explicit RefreshingAuth(std::string token) : token_(std::move(token)) {}
  transport::auth::AuthResult<transport::auth::StartAuthSessionResponse> start_auth_session(
      std::string_view, std::string_view, std::string_view correlation) override {
    // Copied into a string because the view is only good for the duration of the call, and the
    // test reads it after the login.
    correlation_ = std::string(correlation);
    return transport::auth::StartAuthSessionResponse{"code", "https://login.example.com/"};
  }
  transport::auth::AuthResult<std::optional<transport::auth::IssuedUserToken>> poll_auth_session(
      std::string_view, std::string_view, std::string_view, std::string_view) override {
    // Each poll returns a finished session, so the login ends at its first poll without a wait.
    transport::auth::IssuedUserToken t;
    t.token = token_;
    t.user_id = "u-5";
    t.refresh_token = "REFRESH-1";
    return t;
  }
  transport::auth::AuthResult<transport::auth::IssuedUserToken>
  exchange_external_token_for_user_token(std::string_view, std::string_view,
                                         std::string_view) override {
    // The exchange methods answer with an error, so a login that came to depend on them would fail
    // visibly.
    return std::unexpected(transport::transport_error_internal("unused"));
  }
  transport::auth::AuthResult<void> refresh_authentication() override { return {}; }
  transport::auth::AuthResult<transport::auth::ExchangedToken> exchange_user_token_for_repository(
      std::string_view, std::string_view, const transport::RepositoryId&,
      std::string_view) override {
    return std::unexpected(transport::transport_error_internal("unused"));
  }
  transport::auth::AuthResult<transport::auth::ExchangedToken>
  exchange_user_token_for_multiresource_token(std::string_view, std::string_view,
                                              std::string_view) override {
    return std::unexpected(transport::transport_error_internal("unused"));
  }
  transport::auth::AuthResult<std::vector<transport::auth::UserInfo>> get_user_info(
      std::string_view, std::string_view, const transport::RepositoryId&,
      const std::vector<std::string>&) override {
    return std::vector<transport::auth::UserInfo>{};
  }
  transport::auth::AuthResult<std::optional<transport::auth::UserInfo>> get_user_id(
      std::string_view, std::string_view, const transport::RepositoryId&,
      std::string_view) override {
    return std::nullopt;
  }
  // Public so that the test can compare the correlation text the service was given.
  std::string correlation_;

 private:
  std::string token_;
};

TEST_F(AuthCallTest, ARefreshTokenIsStoredBesideTheUserTokenAndNeverListed) {
  const std::string token = jwt("u-5", "127.0.0.1", "127.0.0.1", kFuture);
  // The test keeps its own reference next to the registered one, to read correlation_ after the
  // login.
  auto fake = std::make_shared<RefreshingAuth>(token);
  // The implementation is chosen by the scheme of the auth URL. A scheme of its own keeps this one
  // apart from the https logins of the other tests.
  transport::auth::register_auth_implementation("qmfake", fake);
  ScriptedServer env;
  env.set_default(kEnv, Reply::ok(environment_reply("qmfake://auth.example.com")));
  auto out =
      run_call([&] { return auth_login_interactive(env.address("grpc"), true); }, "corr-\xff");
  ASSERT_EQ(out.status.code, 0u) << out.status.message.value_or("");
  // The correlation text reaches the service as UTF-8.
  EXPECT_EQ(fake->correlation_, "corr-\xEF\xBF\xBD");
  std::optional<std::string> refresh;
  cr::read_token_map([&](const std::optional<cr::TokenMap>& map) {
    // A failed ASSERT inside the lambda leaves only the lambda, not the test.
    ASSERT_TRUE(map && map->size() == 1 && map->front().token.size() == 1);
    EXPECT_EQ(map->front().remote, "qmfake://auth.example.com");
    refresh = map->front().token[0].refresh_token;
  });
  // Catches both a failed check inside the lambda and an entry without a refresh token, before the
  // value is used.
  ASSERT_TRUE(refresh);
  // The store holds the refresh token encrypted, so it has to be decrypted before it is compared.
  EXPECT_EQ(cr::decrypt_token(*refresh).value(), "REFRESH-1");
  // Lists with tokens included, the form that shows the most, and still expects no refresh token.
  for (const auto& e : run_call([] { return auth_list(true); }).events)
    EXPECT_EQ(e.second.dump().find("REFRESH-1"), std::string::npos);
}

// Keys of each kind, stored through the store's own writer.
TEST_F(AuthCallTest, ListSplitsRemoteKeysAndReportsEveryIdentity) {
  // A key is split at its last segment if that is exactly 32 hex digits or begins with "hvc-".
  // With 31 or 33 digits, or a "g" among them, the whole key is the auth URL. Only one segment is
  // taken, so /x/hvc-one/hvc-two keeps hvc-one in the URL, and text that is not a URL is never
  // split.
  struct Case {
    std::string key, auth_url, resource;
  } cases[] = {
      {"https://a.example.com", "https://a.example.com", ""},
      {"https://a.example.com/0123456789abcdefABCDEF0123456789", "https://a.example.com",
       "0123456789abcdefABCDEF0123456789"},
      {"https://a.example.com/0123456789abcdef0123456789abcde",
       "https://a.example.com/0123456789abcdef0123456789abcde", ""},
      {"https://a.example.com/0123456789abcdef0123456789abcdef0",
       "https://a.example.com/0123456789abcdef0123456789abcdef0", ""},
      {"https://a.example.com/0123456789abcdef0123456789abcdeg",
       "https://a.example.com/0123456789abcdef0123456789abcdeg", ""},
      {"https://a.example.com/x/hvc-one/hvc-two", "https://a.example.com/x/hvc-one", "hvc-two"},
      {"https://a.example.com/p/hvc-0123456789abcdef0123456789abcdeg", "https://a.example.com/p",
       "hvc-0123456789abcdef0123456789abcdeg"},
      {"pkv-auth://a.example.com:9/00000000000000000000000000000000", "pkv-auth://a.example.com:9",
       "00000000000000000000000000000000"},
      {"not a url/hvc-1", "not a url/hvc-1", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(split_remote_key(c.key), std::make_pair(c.auth_url, c.resource)) << c.key;

  // No store file: nothing listed, success.
  auto none = run_call([] { return auth_list(true); });
  EXPECT_EQ(none.status.code, 0u);
  EXPECT_TRUE(none.events.empty());

  // This expiry is already past, and the identity must be listed all the same.
  const std::string ann = jwt("ann", "example.com", "studio.example.com", 1'700'000'000);
  const std::string bob = jwt("bob", "example.com", "example.com", kFuture);
  ASSERT_TRUE(cr::store_token({"example.com"}, "https://a.example.com", "ann", ann));
  // The same user is stored under two keys, with and without a resource, and must be listed once
  // for each.
  ASSERT_TRUE(cr::store_token({}, "https://a.example.com/x/hvc-one/hvc-two", "bob", bob));
  // The store accepts text that is not a JWT. Such an entry is listed with its text but with
  // expiry 0, as there is none to read.
  ASSERT_TRUE(cr::store_token({}, "https://a.example.com", "bob", "not a jwt"));
  // One token the key cannot open: listed all the same, without token and expiry.
  ASSERT_TRUE(cr::update_token_map([](cr::TokenMap& map) -> cr::CredentialResult<void> {
    // Pushed straight into the map, past store_token, which is why this entry has no domains while
    // the others gain the host of their auth URL.
    map.push_back({"https://b.example.com", {{"eve", "AAAA", {}, std::nullopt}}});
    return {};
  }));

  LogCapture logs;
  // Both rounds must give the same lines apart from the token field, which is empty when tokens
  // are not asked for.
  for (bool with_token : {false, true}) {
    auto out = run_call([&] { return auth_list(with_token); });
    EXPECT_EQ(out.status.code, 0u);
    // Ann and bob under the plain URL, bob under the resource key, and eve.
    ASSERT_EQ(out.events.size(), 4u);
    std::vector<std::string> lines;
    for (const auto& [name, payload] : out.events) {
      EXPECT_EQ(name, "authIdentity");
      lines.push_back(payload.dump());
    }
    auto t = [&](const std::string& token) { return with_token ? token : std::string(); };
    // Entries are grouped by key: bob's plain entry was stored after his resource entry but is
    // listed before it. Expiry is in milliseconds, so 1700000000 becomes 1700000000000.
    EXPECT_EQ(lines,
              (std::vector<std::string>{
                  R"({"authUrl":"https://a.example.com","resource":"","userId":"ann",)"
                  R"("authorizedDomains":"example.com, a.example.com","expires":1700000000000,)"
                  R"("token":")" +
                      t(ann) + "\"}",
                  R"({"authUrl":"https://a.example.com","resource":"","userId":"bob",)"
                  R"("authorizedDomains":"a.example.com","expires":0,"token":")" +
                      t("not a jwt") + "\"}",
                  R"({"authUrl":"https://a.example.com/x/hvc-one","resource":"hvc-two",)"
                  R"("userId":"bob","authorizedDomains":"a.example.com","expires":)" +
                      std::to_string(kFuture * 1000) + R"(,"token":")" + t(bob) + "\"}",
                  R"({"authUrl":"https://b.example.com","resource":"","userId":"eve",)"
                  R"("authorizedDomains":"","expires":0,"token":""})",
              }));
  }
  // The tokens reach the caller in the events only, never the library's log.
  ASSERT_FALSE(logs.records().empty());
  // Covers the listing with tokens as well as the one without, as the capture spans both rounds.
  for (const auto& r : logs.records())
    for (const std::string& token : {ann, bob})
      EXPECT_EQ(r.message.find(token), std::string::npos) << r.message;

  // Entry points start the library: connections find the stored identities from then on.
  EXPECT_EQ(transport::connection_authority()->stored_identities("https://a.example.com").value(),
            (std::vector<std::string>{"ann", "bob"}));

  // A change by another process is not seen: the cached map is listed.
  std::ofstream(dir_->path() / "store" / "tokenstore.toml", std::ios::trunc) << "remotes = []\n";
  // The file now has no remotes, yet the four identities are still reported.
  EXPECT_EQ(run_call([] { return auth_list(false); }).events.size(), 4u);
}

// Checks the JSON text written for the two auth commands. Each command writes its own object under
// its variant name, and the booleans come out as 1 and 0.
TEST(AuthRequests, FieldsOfTheServiceRequests) {
  for (const auto& [command, json] :
       std::vector<std::pair<std::shared_ptr<VornRemoteCommand>, std::string>>{
           {std::make_shared<AuthLoginInteractiveCommand>("vorns://h.example.com", true),
            R"({"AuthLoginInteractive":{"remote_url":"vorns://h.example.com","no_browser":1}})"},
           {std::make_shared<AuthListCommand>(false), R"({"AuthList":{"with_token":0}})"}}) {
    JsonWriter w;
    w.begin_object();
    // The variant name becomes the only key of the outer object, and write_fields then supplies
    // its value.
    w.key(command->variant_name());
    ASSERT_TRUE(command->write_fields(w));
    w.end_object();
    // Compares the text itself, so field order and the absence of spaces are checked too.
    EXPECT_EQ(w.text(), json);
  }
}

}  // namespace
}  // namespace vorn
