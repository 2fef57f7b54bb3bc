#include <gtest/gtest.h>

#include "support.hpp"
#include "vorn-grpc-server/scripted_server.hpp"
#include "vorn-transport/call_frame.hpp"
#include "vorn-transport/lock_client.hpp"

namespace vt = vorn::transport;
using vorn::testing::ScriptedServer;

namespace {
const std::string kStatus = "/hvc.lock.LockService/Status";

// An exchange that hands out fixed tokens and counts its runs.
class FixedExchange final : public vt::AuthorizationExchange {
 public:
  explicit FixedExchange(std::string second) : second_(std::move(second)) {}
  vt::AuthorizationTexts exchange(const vt::AuthorizationRequest& request,
                                  const vt::CredentialsSnapshot& credentials) override {
    std::lock_guard guard(lock_);
    ++runs;
    last = request;
    last_first_credential = credentials.identity_token;
    return {"first-token", second_};
  }
  std::mutex lock_;
  int runs = 0;
  vt::AuthorizationRequest last;
  std::string last_first_credential;

 private:
  std::string second_;
};

struct ExchangeGuard {
  explicit ExchangeGuard(std::shared_ptr<vt::AuthorizationExchange> e) {
    vt::set_authorization_exchange(e);
  }
  ~ExchangeGuard() { vt::set_authorization_exchange(nullptr); }
};

std::string value(const vorn::testing::RecordedCall& call, const std::string& key) {
  auto it = call.metadata.find(key);
  return it == call.metadata.end() ? "<none>" : it->second;
}
}  // namespace

class RequestMetadata : public vt::test::SeamsFixture {};

TEST_F(RequestMetadata, BearerTokenAndBinaryRepositoryKeys) {
  auto exchange = std::make_shared<FixedExchange>("tok.en-1~");
  ExchangeGuard guard(exchange);
  ScriptedServer server;
  auto ch = vt::open_shared_channel({}, server.address(), false).value();
  vt::RepositoryId repo{};
  repo[15] = 7;
  vt::LockClient with_repo(ch, "auth", "me", vt::ConnectionCredentials::create("c1", ""), repo);
  vt::LockClient no_repo(ch, "auth", "me", vt::ConnectionCredentials::create("c1", ""), {});
  ASSERT_TRUE(with_repo.status({}));
  ASSERT_TRUE(no_repo.status({}));
  auto calls = server.calls(kStatus);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(value(calls[0], "authorization"), "Bearer tok.en-1~");
  std::string id(reinterpret_cast<const char*>(repo.data()), 16);
  EXPECT_EQ(value(calls[0], "vorn-partition-bin"), id);
  EXPECT_EQ(value(calls[0], "hvc-repository-id-bin"), id);
  EXPECT_EQ(calls[0].metadata.count("authorization"), 1u);
  EXPECT_EQ(value(calls[1], "vorn-partition-bin"), "<none>");
  EXPECT_EQ(value(calls[1], "hvc-repository-id-bin"), "<none>");
  // The exchange saw the endpoint's host, the scopes and the supplied credentials.
  EXPECT_EQ(exchange->last.host, "127.0.0.1");
  EXPECT_EQ(exchange->last.auth_url, "auth");
  EXPECT_EQ(exchange->last.identity, "me");
  EXPECT_EQ(exchange->last_first_credential, "c1");
}

TEST_F(RequestMetadata, ATokenWithANewlineSendsNothing) {
  for (const char* token : {"a\nb", "a\tb", "caf\xC3\xA9", "del\x7F"})
    EXPECT_FALSE(vt::metadata_value_ok(token)) << token;
  EXPECT_TRUE(vt::metadata_value_ok("Bearer abc.DEF-_~+/="));
  ExchangeGuard guard(std::make_shared<FixedExchange>("bad\ntoken"));
  ScriptedServer server;
  auto ch = vt::open_shared_channel({}, server.address(), false).value();
  vt::LockClient client(ch, "auth", "me", vt::ConnectionCredentials::create(), {});
  auto got = client.status({});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().to_string(),
            "code: 'The system is not in a state required for the operation's execution', "
            "message: \"failed to parse metadata value\"");
  EXPECT_TRUE(server.calls().empty());
}

TEST_F(RequestMetadata, EmptyTokenGoesWithoutAuthorization) {
  ScriptedServer server;  // default exchange over an empty token store
  vt::test::LogCapture logs;
  auto ch = vt::open_shared_channel({}, server.address(), false).value();
  vt::LockClient client(ch, "auth", "me", vt::ConnectionCredentials::create(), {});
  ASSERT_TRUE(client.status({}));
  EXPECT_EQ(server.calls(kStatus)[0].metadata.count("authorization"), 0u);
  EXPECT_EQ(logs.count("Auth exchange failed, no user authentication token found for me"), 1u);
}

TEST_F(RequestMetadata, PlainHttpCarriesTokensOnlyToLoopback) {
  // The warning comes once per endpoint for the life of the process: each run of the test asks
  // about an endpoint of its own.
  static int runs = 0;
  const std::string remote = "http://example.com:" + std::to_string(41337 + runs++) + "/";
  vt::test::LogCapture logs;
  EXPECT_FALSE(vt::plaintext_to_remote_host("http://127.0.0.1:41337/"));
  EXPECT_FALSE(vt::plaintext_to_remote_host("http://localhost:41337/"));
  EXPECT_FALSE(vt::plaintext_to_remote_host("http://[::1]:41337/"));
  EXPECT_FALSE(vt::plaintext_to_remote_host("https://example.com/"));
  EXPECT_TRUE(vt::plaintext_to_remote_host(remote));
  EXPECT_TRUE(vt::plaintext_to_remote_host(remote));
  EXPECT_TRUE(vt::plaintext_to_remote_host("http://127.0.0.1.example.com:41337/"));
  EXPECT_EQ(logs.count_prefix("Not sending the authorization to " + remote), 1u);
}

TEST_F(RequestMetadata, ClientsShareOneAuthorizationStatePerKey) {
  auto exchange = std::make_shared<FixedExchange>("t");
  ExchangeGuard guard(exchange);
  ScriptedServer server;
  auto ch = vt::open_shared_channel({}, server.address(), false).value();
  auto creds = vt::ConnectionCredentials::create();
  vt::RepositoryId a{}, b{};
  b[0] = 1;
  auto s1 = vt::get_authorization_state(*ch, a, "auth", "me", creds);
  auto s2 = vt::get_authorization_state(*ch, a, "auth", "me", creds);
  auto s3 = vt::get_authorization_state(*ch, b, "auth", "me", creds);
  EXPECT_EQ(s1, s2);
  EXPECT_NE(s1, s3);
  creds->adopt("x", "");
  auto s4 = vt::get_authorization_state(*ch, a, "auth", "me", creds);
  EXPECT_NE(s1, s4);
  // Replacing the credentials woke the refreshers at once: they ran the exchange again.
  while (s1->exchanges() < 2 || s3->exchanges() < 2) std::this_thread::yield();
  EXPECT_EQ(s1->texts().second_token, "t");
}

TEST_F(RequestMetadata, RefresherWaitsSixtySecondsOfItsClockOrACredentialReplacement) {
  facilities::runtime::ManualClock clock(
      facilities::runtime::ManualClock::SleepMode::UntilAdvanced);
  struct ClockGuard {
    explicit ClockGuard(facilities::runtime::SleepClock* c) {
      vt::transport_seams().refresh_clock = c;
    }
    ~ClockGuard() { vt::transport_seams().refresh_clock = &facilities::runtime::system_clock(); }
  } clock_guard(&clock);
  auto exchange = std::make_shared<FixedExchange>("t");
  ExchangeGuard guard(exchange);
  vt::test::LogCapture logs;
  ScriptedServer server;
  auto ch = vt::open_shared_channel({}, server.address(), false).value();
  auto creds = vt::ConnectionCredentials::create("c1", "");
  auto state = vt::get_authorization_state(*ch, {}, "auth", "me", creds);
  EXPECT_EQ(state->exchanges(), 1u);

  while (clock.sleepers() != 1) std::this_thread::yield();
  clock.advance(std::chrono::seconds(59));
  // Short of its minute the refresher waits on: no second exchange can have run.
  EXPECT_EQ(state->exchanges(), 1u);
  clock.advance(std::chrono::seconds(1));
  while (state->exchanges() != 2 || clock.sleepers() != 1) std::this_thread::yield();
  EXPECT_EQ(clock.sleeps(),
            (std::vector<facilities::runtime::Clock::duration>{std::chrono::seconds(60)}));
  EXPECT_EQ(logs.count("Credentials replaced, refreshing the authorization now"), 0u);

  // A replacement ends the wait at once, with the clock standing still.
  creds->adopt("c2", "");
  while (state->exchanges() != 3) std::this_thread::yield();
  EXPECT_EQ(logs.count("Credentials replaced, refreshing the authorization now"), 1u);
  {
    std::lock_guard lock(exchange->lock_);
    EXPECT_EQ(exchange->last_first_credential, "c2");
  }
  // Releasing the state stops a refresher in the middle of its wait.
  while (clock.sleepers() != 1) std::this_thread::yield();
  ch.reset();
  state.reset();
  EXPECT_EQ(clock.sleepers(), 0u);
}
