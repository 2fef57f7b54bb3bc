// Channels over real loopback sockets against the scripted server.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <thread>

#include "support.hpp"
#include "testing/fresh_process.hpp"
#include "testing/silent_server.hpp"
#include "testing/temp_dir.hpp"
#include "vorn-grpc-server/loopback_remote.hpp"
#include "vorn-grpc-server/scripted_server.hpp"
#include "vorn-grpc-server/tcp_proxy.hpp"
#include "vorn-transport/call_deadline.hpp"
#include "vorn-transport/connection.hpp"
#include "vorn-transport/environment_client.hpp"
#include "vorn-transport/lock_client.hpp"
#include "vorn-transport/revision_client.hpp"

namespace vt = vorn::transport;
using vorn::testing::Reply;
using vorn::testing::ScriptedServer;
using vorn::testing::TcpProxy;

namespace {
const std::string kStatus = "/hvc.lock.LockService/Status";
const std::string kEnv(vt::kEnvironmentGetMethod);

std::shared_ptr<vt::LockClient> lock_client(const std::shared_ptr<vt::SharedChannel>& channel,
                                            vt::RepositoryId repo = {}) {
  return std::make_shared<vt::LockClient>(channel, "auth", "me",
                                          vt::ConnectionCredentials::create(), repo);
}
}  // namespace

class ChannelTest : public vt::test::SeamsFixture {};

TEST_F(ChannelTest, SharedClientsUseOneConnection) {
  ScriptedServer server;
  vt::test::LogCapture logs;
  std::vector<std::thread> threads;
  std::vector<std::shared_ptr<vt::SharedChannel>> channels(64);
  for (int i = 0; i < 64; ++i)
    threads.emplace_back([&, i] {
      auto ch = vt::open_shared_channel({}, server.address("vorn"), true);
      ASSERT_TRUE(ch) << ch.error().debug_string();
      channels[i] = *ch;
      auto got = lock_client(*ch)->status({});
      EXPECT_TRUE(got) << got.error().to_string();
    });
  for (auto& t : threads) t.join();
  for (const auto& ch : channels) EXPECT_EQ(ch.get(), channels[0].get());
  EXPECT_EQ(server.connections(), 1u);
  EXPECT_EQ(server.calls(kStatus).size(), 64u);
  EXPECT_EQ(logs.count_prefix("gRPC connecting: "), 1u) << [&] {
    std::string all;
    for (const auto& r : logs.records()) all += r.message + "\n";
    return all;
  }();

  // A private channel is a new connection and leaves the shared one in place.
  auto priv = vt::open_shared_channel({}, server.address("vorn"), false);
  ASSERT_TRUE(priv);
  EXPECT_NE(priv->get(), channels[0].get());
  ASSERT_TRUE(lock_client(*priv)->status({}));
  EXPECT_EQ(server.connections(), 2u);
  auto again = vt::open_shared_channel({}, server.address("vorn"), true);
  EXPECT_EQ(again->get(), channels[0].get());
}

TEST_F(ChannelTest, ReleasedChannelConnectsAnew) {
  ScriptedServer server;
  vt::test::LogCapture logs;
  {
    auto ch = vt::open_shared_channel({}, server.address(), true);
    ASSERT_TRUE(ch);
  }
  auto ch = vt::open_shared_channel({}, server.address(), true);
  ASSERT_TRUE(ch);
  EXPECT_EQ(logs.count_prefix("gRPC connecting: http://127.0.0.1:"), 2u);
  EXPECT_EQ(logs.count_prefix("gRPC connected in "), 2u);
}

// However long a connection's set-up may take and however long the call may wait, a refused
// connection ends the connect at once: a wait for either would outlast the test.
TEST_F(ChannelTest, RefusedConnectionIsDisconnectedAtOnce) {
  int port;
  {
    ScriptedServer gone;
    port = gone.port();
  }
  vt::transport_seams().connect_timeout = std::chrono::minutes(30);
  for (const bool in_call : {false, true}) {
    SCOPED_TRACE(in_call ? "within a call's deadline" : "outside a call");
    std::optional<vt::CallDeadline> deadline;
    if (in_call) deadline.emplace(std::chrono::minutes(30));
    auto ch = vt::open_shared_channel({}, "vorn://127.0.0.1:" + std::to_string(port), true);
    ASSERT_FALSE(ch);
    EXPECT_EQ(ch.error().kind(), vorn::error_set::Kind::Disconnected);
    std::string trace;
    for (const auto& l : ch.error().trace().locations())
      if (l.context) trace += std::string(l.context.view());
    EXPECT_TRUE(trace.starts_with("gRPC connection to http://127.0.0.1:" + std::to_string(port) +
                                  "/ failed: "))
        << trace;
  }
}

// A far link: every chunk comes 1.5 s late each way, the server's own set-up of the connection
// too. The connection is made within the connect time-out and a call goes through it.
TEST_F(ChannelTest, AConnectionWhoseSetUpTakesOneAndAHalfSecondsEachWayIsMade) {
  ScriptedServer server;
  TcpProxy proxy(server.port());
  proxy.set_delay(std::chrono::milliseconds(1500));
  vt::transport_seams().connect_timeout = vt::TransportSeams{}.connect_timeout;
  auto ch = vt::open_shared_channel({}, "vorn://127.0.0.1:" + std::to_string(proxy.port()), false);
  ASSERT_TRUE(ch) << ch.error().to_string();
  auto got = lock_client(*ch)->status({});
  EXPECT_TRUE(got) << got.error().to_string();
  EXPECT_EQ(proxy.accepted(), 1);
}

// A connect that starts while the server accepts connections and sends nothing (a stopped
// server): a connection whose set-up did not come within the connect time-out is dropped and a
// new one is tried, within the connect's one deadline on the call clock. A server that answers
// again within it is connected to; past it the connect ends, the server not reached.
TEST_F(ChannelTest, AConnectToASilentServerTriesNewConnectionsWithinItsDeadline) {
  for (const bool answers : {true, false}) {
    SCOPED_TRACE(answers ? "answers after two connections" : "stays silent");
    vorn::testing::LoopbackRemote remote;
    TcpProxy proxy(remote.server().port());
    facilities::runtime::ManualClock call_clock(
        facilities::runtime::ManualClock::SleepMode::UntilAdvanced);
    struct CallClock {
      explicit CallClock(facilities::runtime::SleepClock* c) {
        vt::transport_seams().call_clock = c;
      }
      ~CallClock() { vt::transport_seams().call_clock = &facilities::runtime::system_clock(); }
    } use_clock(&call_clock);
    testing_support::SilentAtStart silent(proxy, answers ? 2 : 1000);
    vt::ConnectOptions options;
    options.repository.fill(0x31);
    std::optional<std::expected<std::shared_ptr<vt::RemoteConnection>, vt::TransportError>> got;
    std::thread runner(
        [&] { got = vt::connect("grpc://127.0.0.1:" + std::to_string(proxy.port()), options); });
    if (!answers) {
      const auto watchdog = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (silent.attempts() < 3 && std::chrono::steady_clock::now() < watchdog)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      EXPECT_GE(silent.attempts(), 3) << "no new connection was tried";
      call_clock.advance(vt::transport_seams().call_deadline);
    }
    runner.join();
    ASSERT_TRUE(got);
    if (answers) {
      ASSERT_TRUE(*got) << got->error().to_string();
      EXPECT_EQ(remote.server().calls(vorn::testing::LoopbackRemote::kEnvironmentGet).size(), 1u);
      EXPECT_EQ(silent.attempts(), 3);
    } else {
      ASSERT_FALSE(*got);
      EXPECT_TRUE(vorn::error_set::is_server_unreached(got->error())) << got->error().to_string();
      EXPECT_EQ(remote.server().calls(vorn::testing::LoopbackRemote::kEnvironmentGet).size(), 0u);
    }
    (void)vt::take_registered_connections();
  }
}

// A connect that finds no time left on its call's deadline (a probe of a bound that is over)
// opens no connection: gRPC never frees one made for a channel dropped before its transport
// exists, as the leak check saw.
TEST_F(ChannelTest, AConnectWithNoTimeLeftOpensNoConnection) {
  ScriptedServer server;
  TcpProxy proxy(server.port());
  const std::string endpoint = "http://127.0.0.1:" + std::to_string(proxy.port()) + "/";
  facilities::runtime::ManualClock call_clock;
  struct CallClock {
    explicit CallClock(facilities::runtime::SleepClock* c) { vt::transport_seams().call_clock = c; }
    ~CallClock() { vt::transport_seams().call_clock = &facilities::runtime::system_clock(); }
  };
  {
    CallClock moved(&call_clock);
    vt::CallDeadline deadline(std::chrono::milliseconds(1000));
    call_clock.advance(std::chrono::seconds(2));
    auto late = vt::connect_channel(endpoint);
    ASSERT_FALSE(late);
    std::string trace;
    for (const auto& l : late.error().trace().locations())
      if (l.context) trace += std::string(l.context.view());
    EXPECT_NE(trace.find("gRPC connection to " + endpoint + " failed: connect timed out"),
              std::string::npos)
        << trace;
  }
  // The next connection is the first the server side sees.
  auto made = vt::connect_channel(endpoint);
  ASSERT_TRUE(made) << made.error().to_string();
  EXPECT_EQ(proxy.accepted(), 1);
}

TEST_F(ChannelTest, SilentPeerTimesOut) {
  ScriptedServer server;
  TcpProxy proxy(server.port());
  proxy.set_mode(TcpProxy::Mode::Silent);
  vt::transport_seams().connect_timeout = std::chrono::milliseconds(300);
  auto ch = vt::open_shared_channel({}, "vorn://127.0.0.1:" + std::to_string(proxy.port()), false);
  ASSERT_FALSE(ch);
  EXPECT_EQ(ch.error().kind(), vorn::error_set::Kind::Disconnected);
}

// A connection's clients share the endpoint's channel, which the connect opened for the
// environment before the connection existed. When its reconnects run out, the next connect is
// a new connection on a new channel, and its calls reach the server once it answers again.
TEST_F(ChannelTest, AChannelThatGaveUpIsNotHandedToTheNextConnection) {
  vorn::testing::LoopbackRemote remote;
  TcpProxy proxy(remote.server().port());
  (void)vt::take_registered_connections();
  const std::string address = "grpc://127.0.0.1:" + std::to_string(proxy.port());
  vt::ConnectOptions options;
  options.repository.fill(0x21);
  vt::RepositoryId unknown{};
  unknown.fill(0x7A);
  auto first = vt::connect(address, options);
  ASSERT_TRUE(first) << first.error().to_string();
  auto revisions = vt::connection_revision_client(*first, options.repository);
  ASSERT_TRUE(revisions) << revisions.error().to_string();
  auto known = vt::await_call((*revisions)->branch_get(unknown, std::nullopt));
  ASSERT_FALSE(known);
  ASSERT_EQ(known.error().kind(), vorn::error_set::Kind::NotFound);

  proxy.set_mode(TcpProxy::Mode::Refuse);
  proxy.cut();
  auto lost = vt::await_call((*revisions)->branch_get(unknown, std::nullopt));
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().kind(), vorn::error_set::Kind::Disconnected);
  EXPECT_EQ(clock_.sleep_count(), 9u) << "the reconnects did not run out";
  EXPECT_TRUE((*first)->closed());

  proxy.set_mode(TcpProxy::Mode::Forward);
  auto next = vt::connect(address, options);
  ASSERT_TRUE(next) << next.error().to_string();
  EXPECT_NE(next->get(), first->get());
  auto fresh = vt::connection_revision_client(*next, options.repository);
  ASSERT_TRUE(fresh) << fresh.error().to_string();
  auto answered = vt::await_call((*fresh)->branch_get(unknown, std::nullopt));
  ASSERT_FALSE(answered);
  EXPECT_EQ(answered.error().kind(), vorn::error_set::Kind::NotFound)
      << answered.error().to_string();
  (void)vt::take_registered_connections();
}

TEST_F(ChannelTest, UserAgentLeadsTheHeader) {
  ScriptedServer server;
  auto ch = vt::open_shared_channel({}, server.address(), false);
  ASSERT_TRUE(ch);
  ASSERT_TRUE(lock_client(*ch)->status({}));
  auto calls = server.calls(kStatus);
  ASSERT_EQ(calls.size(), 1u);
  auto agent = calls[0].metadata.find("user-agent");
  ASSERT_NE(agent, calls[0].metadata.end());
  const char* expected = std::getenv("QM_EXPECT_AGENT");
  std::string want = expected ? expected : "vorn-transport/0.8.7-nightly+0";
  EXPECT_TRUE(agent->second.starts_with(want + " ")) << agent->second;
  EXPECT_EQ(vt::channel_user_agent(), want);
}

// gRPC reads the system bundle once per process: each run trusts its own test CA in a new one.
TEST_F(ChannelTest, TlsTrustsTheSystemBundleAndChecksTheHost) {
  if (testing_support::ran_in_fresh_process()) return;
  testing_support::TempDir dir;
  auto certs = vorn::testing::make_test_certificates(dir.path().string(), "localhost");
  // The system bundle of this process is the test CA.
  setenv("GRPC_DEFAULT_SSL_ROOTS_FILE_PATH", certs.ca_path.c_str(), 1);
  ScriptedServer server(certs.server);
  auto good =
      vt::open_shared_channel({}, "vorns://localhost:" + std::to_string(server.port()), false);
  ASSERT_TRUE(good) << good.error().debug_string();
  EXPECT_TRUE((*good)->address().starts_with("https://localhost:"));
  auto env = vt::EnvironmentClient(*good).get();
  ASSERT_FALSE(env);  // the default empty reply has no environment
  EXPECT_EQ(env.error().to_string(), "get: No environment config data in response");
  // The certificate names localhost, not 127.0.0.1.
  auto mismatch =
      vt::open_shared_channel({}, "vorns://127.0.0.1:" + std::to_string(server.port()), false);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().kind(), vorn::error_set::Kind::Disconnected);
  // Plain HTTP/2 to a TLS port does not connect either.
  auto plain =
      vt::open_shared_channel({}, "vorn://localhost:" + std::to_string(server.port()), false);
  EXPECT_FALSE(plain);
}

TEST_F(ChannelTest, EveryCallIsLoggedWithoutItsToken) {
  class Tokens final : public vt::AuthorizationExchange {
   public:
    vt::AuthorizationTexts exchange(const vt::AuthorizationRequest&,
                                    const vt::CredentialsSnapshot&) override {
      return {"", "very-secret"};
    }
  };
  vt::set_authorization_exchange(std::make_shared<Tokens>());
  ScriptedServer server;
  server.script(kStatus, Reply::status(grpc::StatusCode::NOT_FOUND, "gone"));
  vt::test::LogCapture logs;
  vt::RepositoryId repo{};
  repo[3] = 1;
  auto ch = vt::open_shared_channel({}, server.address(), false).value();
  vt::LockClient client(ch, "a", "i", vt::ConnectionCredentials::create(), repo);
  ASSERT_FALSE(client.status({}));
  ASSERT_TRUE(client.status({}));
  vt::set_authorization_exchange(nullptr);
  std::vector<std::string> lines;
  for (const auto& r : logs.records())
    if (r.target == "vorn_transport::grpc" &&
        (r.message.starts_with("gRPC request") || r.message.starts_with("gRPC response") ||
         r.message.starts_with("gRPC failure")))
      lines.push_back(r.message);
  ASSERT_EQ(lines.size(), 4u) << ::testing::PrintToString(lines);
  EXPECT_TRUE(lines[0].starts_with(
      "gRPC request: Request { method: POST, uri: /hvc.lock.LockService/Status"));
  EXPECT_NE(lines[0].find("\"authorization\": Sensitive"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("\"vorn-partition-bin\": <16 bytes>"), std::string::npos) << lines[0];
  EXPECT_TRUE(lines[1].starts_with("gRPC response: ")) << lines[1];
  EXPECT_TRUE(lines[1].ends_with(" ms)")) << lines[1];
  EXPECT_TRUE(lines[3].starts_with("gRPC response: ")) << lines[3];
  for (const auto& l : lines) EXPECT_EQ(l.find("very-secret"), std::string::npos) << l;
  // A refused connection is a failure, not a response.
  server.shutdown();
  auto again = client.status({});
  ASSERT_FALSE(again);
  bool failure_logged = false;
  for (const auto& r : logs.records()) failure_logged |= r.message.starts_with("gRPC failure: ");
  EXPECT_TRUE(failure_logged);
}

// Runs in a process of its own (the user agent is read once per process).
TEST_F(ChannelTest, UnusableUserAgentRefusesEveryConnect) {
  if (!std::getenv("QM_AGENT_REFUSAL")) GTEST_SKIP() << "needs a fresh process";
  setenv("VORN_USER_AGENT", "bad\nagent", 1);
  ScriptedServer server;
  for (int i = 0; i < 2; ++i) {
    auto ch = vt::open_shared_channel({}, server.address(), false);
    ASSERT_FALSE(ch);
    EXPECT_EQ(ch.error().to_string(),
              "setting user agent for http://127.0.0.1:" + std::to_string(server.port()) + "/");
  }
  EXPECT_TRUE(server.calls().empty());
}
