// The desktop's Vorn sign-in against a scripted environment service on loopback, with the
// token store and the login call standing in through the record's seams.
#include "desktop/vorn_auth.hpp"

#include <gtest/gtest.h>

#include "testing/recording_app_handle.hpp"
#include "vorn-grpc-server/scripted_server.hpp"
#include "vorn-transport/environment_client.hpp"
#include "vorn/environment/v1/environment.pb.h"

namespace desktop {
namespace {

using qm2::operations::LoginOfferMode;
using vorn::testing::Reply;
using vorn::testing::ScriptedServer;

// An environment service whose answer names an auth URL (or none, or an empty one).
struct Environment {
  ScriptedServer server;
  // The arguments give four answers: a URL, an empty URL, an endpoint without a URL (nullopt), and
  // no endpoint at all. With endpoint false, auth_url is ignored.
  explicit Environment(std::optional<std::string> auth_url, bool endpoint = true) {
    vorn::environment::v1::EnvironmentGetResponse response;
    auto* env = response.mutable_environment();
    if (endpoint) {
      // Calling mutable_endpoint is enough to put the endpoint in the response, so a nullopt URL
      // still yields a present but bare endpoint.
      auto* e = env->mutable_endpoint();
      if (auth_url) e->set_auth_url(*auth_url);
    }
    server.set_default(std::string(vorn::transport::kEnvironmentGetMethod),
                       Reply::ok(response.SerializeAsString()));
  }
  std::string url(std::string_view path = "/repo") const {
    return "grpc://127.0.0.1:" + std::to_string(server.port()) + std::string(path);
  }
  // Counts requests of any method that reached this server, which is how a test tells a remembered
  // answer from a new question.
  std::size_t asked() const { return server.calls().size(); }
};

struct Seams {
  std::optional<std::string> identity;
  std::int64_t now = 1'000'000;
  std::vector<std::vector<vorn::revision::RelayEvent>> scripts;  // one per login call
  std::uint32_t status = 0;
  int login_calls = 0;
  VornAuthSeams make() {
    VornAuthSeams s;
    // The host argument is ignored: one identity, or none, is held for every host.
    s.held_identity = [this](std::string_view) { return identity; };
    s.now_seconds = [this] { return now; };
    // Plays one login: takes the next script, hands its events to the handler in order on the
    // calling thread, then returns status. With no scripts left it reports no events but still
    // counts the call.
    s.login_call = [this](vorn::EventHandler handler, vorn::VornCallGlobals, vorn::CallRequest,
                          const vorn::CallRunOptions&) -> std::uint32_t {
      // Taken as a copy, because the erase below destroys the script's own storage before the
      // events are delivered.
      const auto events =
          scripts.empty() ? std::vector<vorn::revision::RelayEvent>{} : scripts.front();
      if (!scripts.empty()) scripts.erase(scripts.begin());
      ++login_calls;
      for (const auto& e : events) handler(e);
      return status;
    };
    s.opener = [](const std::string&) -> std::expected<void, std::string> { return {}; };
    return s;
  }
};

vorn::revision::RelayEvent event(std::string name, std::string payload) {
  return {std::move(name), std::move(payload), nullptr};
}

TEST(VornAuth, TheServersAnswerIsRememberedPerHostAnUnreachableOneIsNot) {
  Environment does{"https://login.example.com"}, empty{std::string()}, none{std::nullopt},
      no_endpoint{std::nullopt, false};
  Seams seams;
  VornAuthState state(nullptr, seams.make());
  EXPECT_EQ(auth_advertised(does.url(), state), AuthAdvertised::DoesAuth);
  EXPECT_EQ(does.asked(), 1u);
  // Same host: another scheme, port and path share the answer; nothing is asked again.
  EXPECT_EQ(auth_advertised("grpcs://127.0.0.1:1/other", state), AuthAdvertised::DoesAuth);
  EXPECT_EQ(auth_advertised("127.0.0.1:9", state), AuthAdvertised::DoesAuth);
  EXPECT_EQ(does.asked(), 1u);

  // A new state for each round, since all three servers share the host and the first answer would
  // otherwise stand for the others.
  for (Environment* env : {&empty, &none, &no_endpoint}) {
    VornAuthState fresh(nullptr, seams.make());
    EXPECT_EQ(auth_advertised(env->url(), fresh), AuthAdvertised::NoAuthService);
    EXPECT_EQ(fresh.advertised("127.0.0.1"), false);
    // No sign-in service: fresh enough even when forced.
    EXPECT_TRUE(ensure_fresh(env->url(), fresh, true));
  }

  // The inner scope destroys the server before its port is used, leaving an address where nothing
  // should be listening.
  int closed_port = 0;
  {
    ScriptedServer gone;
    closed_port = gone.port();
  }
  VornAuthState unknown(nullptr, seams.make());
  const std::string away = "grpc://127.0.0.1:" + std::to_string(closed_port);
  EXPECT_EQ(auth_advertised(away, unknown), AuthAdvertised::AuthUnknown);
  EXPECT_FALSE(unknown.advertised("127.0.0.1"));
  // Unknown goes on as a server that does auth.
  EXPECT_EQ(ensure_fresh(away, unknown, true).error(), kNoTokenSourceText);
  // Holding an identity is enough for an unforced check even when the server could not be asked.
  seams.identity = "user-1";
  EXPECT_TRUE(ensure_fresh(away, unknown, false));
}

TEST(VornAuth, ACachedTokenServesWithMoreThanSixHundredSecondsLeft) {
  Environment does("https://login.example.com");
  Seams seams;
  VornAuthState state(nullptr, seams.make());
  EXPECT_EQ(ensure_fresh(does.url(), state, false).error(), kNoTokenSourceText);
  seams.identity = "user-1";
  EXPECT_TRUE(ensure_fresh(does.url(), state, false));
  // Forcing rules out the held identity that satisfied the unforced check just above.
  EXPECT_EQ(ensure_fresh(does.url(), state, true).error(), kNoTokenSourceText);
  seams.identity.reset();
  // The limit is strict: with now at 1,000,000, an expiry of 1,000,601 leaves 601 seconds and
  // passes, while 1,000,600 leaves exactly 600 and is refused.
  state.set_cached_token(CachedVornToken{"Ada", seams.now + 601});
  EXPECT_TRUE(ensure_fresh(does.url(), state, false));
  state.set_cached_token(CachedVornToken{"Ada", seams.now + 600});
  EXPECT_EQ(ensure_fresh(does.url(), state, false).error(), kNoTokenSourceText);
  // The token expired five seconds ago, so only the held identity can make this check pass. The
  // account name is still read from the expired token.
  state.set_cached_token(CachedVornToken{"Ada", seams.now - 5});
  seams.identity = "user-1";
  EXPECT_TRUE(ensure_fresh(does.url(), state, false));
  EXPECT_EQ(state.cached_vorn_account_name(), "Ada");
}

TEST(VornAuth, TheOfferFollowsItsModeAndOffersOncePerHostAndIdentity) {
  Environment does("https://login.example.com"), none(std::nullopt);
  Seams seams;
  const std::vector<vorn::revision::RelayEvent> success = {
      event("authUserInfo", R"({"id":"u1","name":"Ada"})"), event("complete", R"({"status":0})")};
  // More scripts than the five logins below consume, so each of them succeeds and a wrong count
  // shows up as a count, not as a failed login.
  for (int i = 0; i < 8; ++i) seams.scripts.push_back(success);
  auto app = std::make_shared<testing_support::RecordingAppHandle>();
  auto state = std::make_shared<VornAuthState>(nullptr, seams.make());
  auto done_events = [&] {
    std::size_t n = 0;
    for (const auto& e : app->events()) n += e.name == "vorn-login-done";
    return n;
  };

  // A server without a sign-in service: nothing to offer, no call, no notice.
  VornAuthState no_auth(nullptr, seams.make());
  EXPECT_EQ(offer_vorn_login(none.url(), app, &no_auth, LoginOfferMode::AlwaysOffer), false);
  EXPECT_EQ(seams.login_calls, 0);
  EXPECT_EQ(done_events(), 0u);

  seams.identity = "X";
  // An offer that is not made returns false as a value, not an error, and runs no login.
  EXPECT_EQ(offer_vorn_login(does.url(), app, state.get(), LoginOfferMode::IfNoIdentity), false);
  EXPECT_EQ(seams.login_calls, 0);
  seams.identity.reset();
  EXPECT_EQ(offer_vorn_login(does.url(), app, state.get(), LoginOfferMode::IfNoIdentity), true);
  EXPECT_EQ(seams.login_calls, 1);
  EXPECT_EQ(done_events(), 1u);

  // No identity held: offered, the memo untouched.
  EXPECT_EQ(offer_vorn_login(does.url(), app, state.get(), LoginOfferMode::OncePerIdentity), true);
  EXPECT_FALSE(state->has_login_memo("127.0.0.1"));
  seams.identity = "X";
  // The first offer for X runs the login and records X in the host's memo. The next offer, on
  // another path of the same host, finds X there and is declined.
  EXPECT_EQ(offer_vorn_login(does.url(), app, state.get(), LoginOfferMode::OncePerIdentity), true);
  EXPECT_EQ(state->login_memo("127.0.0.1"), "X");
  EXPECT_EQ(
      offer_vorn_login(does.url("/elsewhere"), app, state.get(), LoginOfferMode::OncePerIdentity),
      false);
  // The three logins are the IfNoIdentity one, the one with no identity held, and the first for X.
  EXPECT_EQ(seams.login_calls, 3);
  seams.identity = "Y";
  // Y differs from the remembered X, so the offer runs again and Y replaces X in the memo.
  EXPECT_EQ(offer_vorn_login(does.url(), app, state.get(), LoginOfferMode::OncePerIdentity), true);
  EXPECT_EQ(state->login_memo("127.0.0.1"), "Y");
  EXPECT_EQ(seams.login_calls, 4);
  // Y is already in the memo, but this mode runs the login regardless.
  EXPECT_EQ(offer_vorn_login(does.url(), app, state.get(), LoginOfferMode::AlwaysOffer), true);
  EXPECT_EQ(seams.login_calls, 5);
  // One done event per login that ran; the declined offers added none.
  EXPECT_EQ(done_events(), 5u);

  // Through the record's own offer, as the hooks and commands reach it.
  install_vorn_sign_in(state, app);
  // The installed route shares the same state, so Y's memo entry declines this offer too.
  EXPECT_EQ(vorn_interactive_login(state, does.url(), LoginOfferMode::OncePerIdentity), false);
  // The host's remembered answer stands for every port of it: forced, a fresh token is missing.
  EXPECT_EQ(vorn_ensure_fresh(state, none.url(), true).error(), kNoTokenSourceText);
}

TEST(VornAuth, TheLoginsOutcomeComesFromItsEvents) {
  Environment does("https://login.example.com");
  struct Row {
    const char* name;
    std::vector<vorn::revision::RelayEvent> events;
    std::uint32_t status;
    std::expected<bool, std::string> want;
  };
  const auto url = event("authUrl", R"({"url":"https://login.example.com/go"})");
  const auto user = event("authUserInfo", R"({"id":"u1","name":"Ada"})");
  // How the outcome is chosen: a complete of 0 with a user is success whatever the call returned,
  // and without a user it has its own error. Otherwise an error event gives the detailed text.
  // Without one, a shown page gives kNoLoginText, and no page gives "no error event". The text
  // prints the call status unsigned, so -1 reads 4294967295 there, while the complete event's
  // value stays Some(-1).
  const Row rows[] = {
      {"success", {url, user, event("complete", R"({"status":0})")}, 0, true},
      {"complete 0 decides over the call's status",
       {user, event("complete", R"({"status":0})")},
       7,
       true},
      {"no identity reported",
       {event("complete", R"({"status":0})")},
       0,
       std::unexpected(std::string("vorn login succeeded but reported no identity"))},
      {"a page was shown and nothing came back",
       {url},
       1,
       std::unexpected(std::string(kNoLoginText))},
      {"a page and an error",
       {url, event("error", R"({"errorInner":"denied"})")},
       5,
       std::unexpected(std::string("vorn interactive login failed (call status 5, complete None): "
                                   "denied"))},
      {"an unreachable service process",
       {event("log", R"({"message":"no service"})")},
       1,
       std::unexpected(std::string(
           "vorn interactive login failed (call status 1, complete None): no error event"))},
      {"a negative status is no success",
       {url, event("complete", R"({"status":-1})")},
       4294967295u,
       std::unexpected(std::string(kNoLoginText))},
      {"a negative status with an error",
       {event("complete", R"({"status":-1})"), event("error", R"({"errorInner":"Timeout"})")},
       4294967295u,
       std::unexpected(std::string("vorn interactive login failed (call status 4294967295, "
                                   "complete Some(-1)): Timeout"))},
      {"a failed complete",
       {event("complete", R"({"status":3})"), event("error", R"({"errorInner":"x"})")},
       3,
       std::unexpected(
           std::string("vorn interactive login failed (call status 3, complete Some(3)): x"))},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Seams seams;
    seams.scripts.push_back(row.events);
    seams.status = row.status;
    auto app = std::make_shared<testing_support::RecordingAppHandle>();
    // A new state and app for each row, so no remembered answer or recorded event carries over.
    VornAuthState state(nullptr, seams.make());
    EXPECT_EQ(offer_vorn_login(does.url(), app, &state, LoginOfferMode::AlwaysOffer), row.want);
    const auto events = app->events();
    // Fatal on purpose: back() on an empty vector would be undefined.
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().name, "vorn-login-done");
    EXPECT_EQ(events.back().payload, "{}");
    const bool showed_page = std::any_of(events.begin(), events.end(), [](const auto& e) {
      return e.name == "vorn-login-url" && e.payload == R"({"url":"https://login.example.com/go"})";
    });
    // Expects a page notice exactly when the script begins with authUrl, so a new row that shows a
    // page must list that event first.
    EXPECT_EQ(showed_page, !row.events.empty() && row.events.front().name == "authUrl");
  }
}

}  // namespace
}  // namespace desktop
