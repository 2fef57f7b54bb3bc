#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include "facilities/runtime/cancellation_token.hpp"
#include "log_records.hpp"
#include "state_remote.hpp"
#include "testing/eventually.hpp"
#include "vorn-grpc-server/scripted_server.hpp"
#include "vorn-grpc-server/tcp_proxy.hpp"
#include "vorn-revision/execution_context.hpp"
#include "vorn-revision/immutable/remote_session.hpp"
#include "vorn-revision/repository.hpp"
#include "vorn-transport/call_deadline.hpp"
#include "vorn-transport/channel.hpp"
#include "vorn-transport/seams.hpp"
#include "vorn-transport/server_wait.hpp"

namespace vorn::revision {
namespace {

namespace rt = facilities::runtime;
namespace es = vorn::error_set;
using testing_support::eventually;

struct Connection : RemoteConnection {
  explicit Connection(RepositoryId id) : for_repository(id) {}
  RepositoryId for_repository;
  std::string remote_url() const override { return "vorn://h/p"; }
  std::string identity() const override { return "ann"; }
};

// The connection layer, scripted: counts connects, can hold them at a gate, and records the
// session starts.
struct ScriptedConnector {
  std::atomic<int> connects{0};
  rt::CancellationToken gate;  // cancelled: connects may finish
  std::function<ConnectionResult(const RepositoryId&)> answer = [](const RepositoryId& id) {
    return ConnectionResult(std::make_shared<Connection>(id));
  };
  std::mutex mu;
  std::vector<std::pair<std::string, RepositoryId>> sessions;
  bool refuse_sessions = false;
  rt::CancellationToken task_ended;

  ScriptedConnector() { gate.cancel(); }
};

// The connector's entry points hold the script by a shared reference: the connect tasks are
// detached and may outlive the test that started them.
RemoteConnector connector_of(const std::shared_ptr<ScriptedConnector>& script) {
  RemoteConnector c;
  c.connect = [script](const RepositoryId& id, const RepositoryConfig&,
                       std::string) -> ConnectionResult {
    ++script->connects;
    script->gate.wait();
    auto r = script->answer(id);
    if (!r || id == RepositoryId{}) script->task_ended.cancel();
    return r;
  };
  c.start_sessions = [script](const std::shared_ptr<RemoteConnection>&, std::string_view key,
                              const RepositoryId& id) {
    const bool refuse = script->refuse_sessions;
    {
      std::lock_guard l(script->mu);
      script->sessions.emplace_back(std::string(key), id);
    }
    script->task_ended.cancel();
    if (refuse) throw std::runtime_error("sessions refused");
  };
  c.connect_same_remote = [](const std::shared_ptr<RemoteConnection>&,
                             const RepositoryId& id) -> ConnectionResult {
    return std::make_shared<Connection>(id);
  };
  return c;
}

class ConnectionSlotTest : public ::testing::Test {
 protected:
  void SetUp() override { set_remote_connector(connector_of(shared_)); }
  void TearDown() override { set_remote_connector({}); }
  static RepositoryConfig with_remote(std::optional<std::string> url = "vorn://h/p") {
    RepositoryConfig c;
    c.remote_url = std::move(url);
    return c;
  }
  std::shared_ptr<ConnectionSlot> open_slot(RepositoryId id = {1}) {
    auto d = start_remote_connection(id, false, with_remote(), "ann");
    EXPECT_FALSE(d.no_remote);
    return ConnectionSlot::pending(d.pending);
  }
  std::shared_ptr<ScriptedConnector> shared_ = std::make_shared<ScriptedConnector>();
  ScriptedConnector& script_ = *shared_;
};

TEST_F(ConnectionSlotTest, ManyAskersShareOneConnect) {
  script_.gate = rt::CancellationToken();
  auto slot = open_slot();
  std::vector<std::shared_ptr<RemoteConnection>> got(64);
  std::vector<std::thread> askers;
  for (int i = 0; i < 64; ++i) {
    askers.emplace_back([&, i] {
      auto c = slot->connection();
      if (c) got[i] = *c;
    });
  }
  script_.gate.cancel();
  for (auto& t : askers) t.join();
  EXPECT_EQ(script_.connects.load(), 1);
  for (auto& c : got) {
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c, got[0]);
  }
  EXPECT_EQ(slot->state(), ConnectionSlot::State::Connected);
}

TEST_F(ConnectionSlotTest, AFailureIsCopiedToEveryAskerAndNeverRetried) {
  script_.answer = [](const RepositoryId&) -> ConnectionResult {
    return std::unexpected(es::RemoteConnectionError::make(es::kinds::NotAuthenticated{}));
  };
  auto slot = open_slot();
  for (int i = 0; i < 3; ++i) {
    auto c = slot->connection();
    ASSERT_FALSE(c.has_value());
    EXPECT_EQ(c.error().to_string(), "Not authenticated");
    EXPECT_EQ(slot->state(), ConnectionSlot::State::Failed);
  }
  EXPECT_EQ(script_.connects.load(), 1);

  // A connect that throws ends without a result.
  script_.answer = [](const RepositoryId&) -> ConnectionResult { throw std::runtime_error("x"); };
  auto broken = open_slot();
  auto c = broken->connection();
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().to_string(), "connect task failed");
  EXPECT_EQ(broken->state(), ConnectionSlot::State::Failed);
}

TEST_F(ConnectionSlotTest, TheLoggedRemoteHidesItsUserInformation) {
  test::LogRecords logs;
  auto d = start_remote_connection({1}, false, with_remote("vorn://ann:secret@h/p"), "");
  ASSERT_FALSE(d.no_remote);
  (void)ConnectionSlot::pending(d.pending)->connection();
  auto lines = logs.with(" Using repository config remote: ");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].message, " Using repository config remote: vorn://***@h/p");
}

TEST_F(ConnectionSlotTest, NoRemoteCases) {
  test::LogRecords logs;
  struct Case {
    bool offline;
    std::optional<std::string> url;
    std::size_t logged;
  };
  const Case cases[] = {{true, "vorn://h/p", 0}, {false, "", 1}, {false, std::nullopt, 0}};
  for (const Case& c : cases) {
    const std::size_t before = logs.with(" Using repository config remote: ").size();
    auto d = start_remote_connection({1}, c.offline, with_remote(c.url), "");
    EXPECT_TRUE(d.no_remote);
    EXPECT_EQ(logs.with(" Using repository config remote: ").size() - before, c.logged);
  }
  ASSERT_EQ(logs.with(" Using repository config remote: ").at(0).message,
            " Using repository config remote: ");
  EXPECT_EQ(script_.connects.load(), 0);
  auto none = ConnectionSlot::none();
  for (int i = 0; i < 2; ++i) {
    auto c = none->connection();
    ASSERT_FALSE(c.has_value());
    EXPECT_EQ(c.error().to_string(), "No remote configured");
  }
  // A connect answering "No remote configured" leaves the slot without remote.
  script_.answer = [](const RepositoryId&) -> ConnectionResult {
    return std::unexpected(es::RemoteConnectionError::make(es::kinds::NoRemote{}));
  };
  auto slot = open_slot();
  EXPECT_FALSE(slot->connection().has_value());
  EXPECT_EQ(slot->state(), ConnectionSlot::State::RemoteAbsent);
}

TEST_F(ConnectionSlotTest, SessionsStartForARealRepositoryUnderTheCorrelationText) {
  auto ctx = std::make_shared<ExecutionContext>();
  ctx->globals.correlation_id = std::string("op-7\xff", 5);
  auto slot = with_execution_context(ctx, [&] { return open_slot({9}); });
  ASSERT_TRUE(slot->connection().has_value());
  script_.task_ended.wait();
  {
    std::lock_guard l(script_.mu);
    ASSERT_EQ(script_.sessions.size(), 1u);
    EXPECT_EQ(script_.sessions[0].first, "op-7\xEF\xBF\xBD");
    EXPECT_EQ(script_.sessions[0].second[0], 9);
  }
  // A zero id starts none; refused sessions still give the connection.
  script_.task_ended = rt::CancellationToken();
  ASSERT_TRUE(open_slot({})->connection().has_value());
  script_.refuse_sessions = true;
  auto refused = open_slot({3});
  ASSERT_TRUE(refused->connection().has_value());
  EXPECT_EQ(refused->state(), ConnectionSlot::State::Connected);
  std::lock_guard l(script_.mu);
  EXPECT_EQ(script_.sessions.size(), 2u);
}

TEST_F(ConnectionSlotTest, ADroppedRepositoryStillFinishesItsConnect) {
  script_.gate = rt::CancellationToken();
  { auto slot = open_slot({4}); }  // nobody holds the outcome any more
  script_.gate.cancel();
  script_.task_ended.wait();  // the task ran on to its session start
  std::lock_guard l(script_.mu);
  EXPECT_EQ(script_.sessions.size(), 1u);
}

TEST_F(ConnectionSlotTest, ReachedRepositoriesInheritTheParentsOutcome) {
  Repository parent;
  parent.repository_id = {1};
  parent.word_a = 3;
  const RepositoryId target = {0x77};
  parent.connection =
      ConnectionSlot::established(std::make_shared<Connection>(parent.repository_id));
  auto linked = linked_repository_handle(parent, target);
  EXPECT_TRUE(linked->link);
  EXPECT_FALSE(linked->layer);
  EXPECT_EQ(linked->repository_id, target);
  EXPECT_EQ(linked->word_a, 0u);
  auto c = linked->connection->connection();
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(static_cast<Connection&>(**c).for_repository, target);

  parent.connection = ConnectionSlot::none();
  auto layer = layer_repository_handle(parent, target);
  EXPECT_TRUE(layer->layer);
  EXPECT_EQ(layer->connection->state(), ConnectionSlot::State::RemoteAbsent);

  parent.connection =
      ConnectionSlot::failed(es::RemoteConnectionError::make(es::kinds::Disconnected{}));
  auto failed = linked_repository_handle(parent, target);
  EXPECT_EQ(failed->connection->state(), ConnectionSlot::State::Failed);
  EXPECT_EQ(failed->connection->connection().error().to_string(), "Disconnected from server");
  EXPECT_EQ(parent.connection->connection().error().to_string(), "Disconnected from server");
}

// A connect in progress under a local command's bound, on the call clock: beside a server that
// answers (a scripted server) and one that does not (a silent proxy in front of it).
class BoundedConnect : public ConnectionSlotTest {
 protected:
  void SetUp() override {
    ConnectionSlotTest::SetUp();
    script_.gate = rt::CancellationToken();
    transport::transport_seams().call_clock = &clock_;
  }
  void TearDown() override {
    script_.gate.cancel();
    // The probes end with their connection; none reads the seams after the test.
    proxy_.set_mode(vorn::testing::TcpProxy::Mode::Forward);
    proxy_.cut();
    EXPECT_TRUE(eventually([&] {
      return !transport::server_probes(answering()).running &&
             !transport::server_probes(silent()).running;
    }));
    // What the marks of this test leave goes with the hold.
    clock_.advance(transport::transport_seams().unanswered_hold);
    (void)transport::endpoint_unanswered(answering());
    (void)transport::endpoint_unanswered(silent());
    transport::transport_seams().call_clock = &rt::system_clock();
    ConnectionSlotTest::TearDown();
  }

  std::string answering() const {
    return *transport::endpoint_of("grpc://127.0.0.1:" + std::to_string(server_.port()));
  }
  std::string silent() const {
    return *transport::endpoint_of("grpc://127.0.0.1:" + std::to_string(proxy_.port()));
  }
  std::shared_ptr<ConnectionSlot> slot_for(const std::string& endpoint) {
    auto d = start_remote_connection({1}, false, with_remote(), "ann");
    return ConnectionSlot::pending(d.pending, endpoint);
  }
  // A call of an earlier command that found `endpoint` silent.
  void mark(const std::string& endpoint) {
    transport::LocalServerWait wait;
    transport::CallDeadline deadline(endpoint);
    clock_.advance(transport::transport_seams().local_server_wait);
    ASSERT_TRUE(transport::call_deadline_passed());
    ASSERT_TRUE(transport::endpoint_unanswered(endpoint));
  }
  // Moves the call clock to the next wake-up of a wait on it, once one is there, unless the
  // asker is `done`. False when nothing came.
  bool step(const std::atomic<bool>& done) {
    if (!eventually([&] { return done || clock_.next_wake().has_value(); })) return false;
    if (done) return true;
    const auto completed = clock_.sleep_count();
    clock_.advance(*clock_.next_wake() - clock_.now());
    return eventually([&] { return done || clock_.sleep_count() != completed; });
  }

  rt::ManualClock clock_{rt::ManualClock::SleepMode::UntilAdvanced};
  vorn::testing::ScriptedServer server_;
  vorn::testing::TcpProxy proxy_{server_.port()};
};

// A mark an earlier command left never refuses the connect: it is waited for, and its outcome
// is this command's.
TEST_F(BoundedConnect, AMarkFromAnEarlierCommandNeverRefusesTheConnect) {
  mark(answering());
  auto slot = slot_for(answering());
  std::optional<ConnectionResult> got;
  std::thread asker([&] {
    transport::LocalServerWait wait;
    got = slot->connection();
  });
  ASSERT_TRUE(eventually([&] { return clock_.sleepers() == 1; }));
  script_.gate.cancel();
  asker.join();
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->has_value()) << got->error().to_string();
}

// Beside a silent server a connect whose set-up does not finish counts as not reaching the
// server at the bound; the command's next ask fails at once, claiming no wait of its own. The
// connect goes on for the others.
TEST_F(BoundedConnect, ASetUpThatDoesNotFinishBesideASilentServerIsNotReached) {
  proxy_.set_mode(vorn::testing::TcpProxy::Mode::Silent);
  auto slot = slot_for(silent());
  const auto start = clock_.now();
  std::optional<ConnectionResult> first, second;
  std::atomic<bool> done{false};
  std::thread asker([&] {
    transport::LocalServerWait wait;
    first = slot->connection();
    second = slot->connection();
    done = true;
  });
  for (int i = 0; i < 4 && !done; ++i) ASSERT_TRUE(step(done));
  asker.join();
  EXPECT_EQ(clock_.now() - start, transport::transport_seams().local_server_wait);
  ASSERT_TRUE(first.has_value() && !first->has_value());
  const std::string waited = first->error().to_string();
  EXPECT_TRUE(es::is_server_unreached(first->error())) << waited;
  EXPECT_NE(waited.find("within 3000 ms"), std::string::npos) << waited;
  ASSERT_TRUE(second.has_value() && !second->has_value());
  EXPECT_TRUE(es::is_server_unreached(second->error())) << second->error().to_string();
  EXPECT_EQ(second->error().to_string().find("3000 ms"), std::string::npos);
  EXPECT_EQ(slot->state(), ConnectionSlot::State::Connecting);
  script_.gate.cancel();
  EXPECT_TRUE(slot->connection().has_value());
}

// Beside a server that answers, a set-up slower than the bound is waited for past it: the probe
// hears the server at a third of the bound, and the connect's outcome is used.
TEST_F(BoundedConnect, ASlowSetUpBesideAnAnsweringServerIsWaitedFor) {
  const auto bound = transport::transport_seams().local_server_wait;
  auto slot = slot_for(answering());
  const auto start = clock_.now();
  std::optional<ConnectionResult> got;
  std::atomic<bool> done{false};
  std::thread asker([&] {
    transport::LocalServerWait wait;
    got = slot->connection();
    done = true;
  });
  ASSERT_TRUE(eventually([&] { return clock_.next_wake() == start + bound / 3; }));
  clock_.advance(bound / 3);
  ASSERT_TRUE(eventually([&] { return transport::server_probes(answering()).answered == 1; }));
  clock_.advance(bound);
  ASSERT_TRUE(eventually([&] {
    return clock_.next_wake() == start + transport::transport_seams().call_deadline;
  })) << "the connect was not waited for past the bound";
  EXPECT_FALSE(done.load());
  script_.gate.cancel();
  asker.join();
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->has_value()) << got->error().to_string();
}

// A reached repository reads and writes under its own id: it never takes over the parent's
// storage session, neither the remembered one nor one set up front.
TEST(ReachedRepository, HasStorageSessionsOfItsOwn) {
  auto service = std::make_shared<storage_fakes::FakeStorageService>();
  auto remote = std::make_shared<test::FakeRemoteConnection>(service, 1);
  RemoteConnector c;
  c.connect_same_remote = [remote](const std::shared_ptr<RemoteConnection>&,
                                   const RepositoryId&) -> ConnectionResult { return remote; };
  set_remote_connector(c);
  Repository parent;
  parent.repository_id = {1};
  parent.connection = ConnectionSlot::established(remote);
  auto own = open_immutable_remote_session("k", parent);  // held: the slot remembers it
  ASSERT_TRUE(own.has_value()) << own.error().to_string();
  EXPECT_EQ((*own)->id, parent.partition());
  parent.remote_storage = storage_fakes::fake_remote(service, parent.partition());

  for (bool link : {true, false}) {
    const RepositoryId target = {static_cast<std::uint8_t>(link ? 0x77 : 0x78)};
    auto reached =
        link ? linked_repository_handle(parent, target) : layer_repository_handle(parent, target);
    EXPECT_EQ(reached->remote_storage, nullptr);
    auto theirs = open_immutable_remote_session("k", *reached);
    ASSERT_TRUE(theirs.has_value()) << theirs.error().to_string();
    EXPECT_EQ((*theirs)->id, reached->partition()) << link;
  }
  set_remote_connector({});
}

// The connect task starts the sessions under the call's correlation text; a later pick under
// that text finds them and hands them out in turn, from any thread, without starting more.
TEST(ConnectionStorageSession, PicksTheSessionsTheConnectStartedInTurn) {
  using Op = storage_fakes::FakeStorageService::Op;
  auto service = std::make_shared<storage_fakes::FakeStorageService>();
  auto remote = std::make_shared<test::FakeRemoteConnection>(service, 3);
  RemoteConnector c;
  c.connect = [remote](const RepositoryId&, const RepositoryConfig&,
                       std::string) -> ConnectionResult { return remote; };
  set_remote_connector(c);
  const RepositoryId id = {5};
  auto ctx = std::make_shared<ExecutionContext>();
  ctx->globals.correlation_id = std::string("op-1");
  RepositoryConfig config;
  config.remote_url = "vorn://h/p";
  auto slot = with_execution_context(ctx, [&] {
    return ConnectionSlot::pending(start_remote_connection(id, false, config, "ann").pending);
  });
  auto connection = slot->connection();
  set_remote_connector({});
  ASSERT_TRUE(connection.has_value());
  // The outcome is handed over only after the start: one session per storage endpoint.
  ASSERT_EQ(service->calls(Op::SessionStart), 3u);

  std::vector<std::uint32_t> order;
  for (int i = 0; i < 4; ++i) {
    auto picked = connection_storage_session(**connection, "op-1", id);
    ASSERT_TRUE(picked.has_value()) << picked.error().to_string();
    order.push_back((*picked)->session_id);
  }
  EXPECT_EQ(order[3], order[0]);
  EXPECT_EQ(std::set<std::uint32_t>(order.begin(), order.end()).size(), 3u);
  EXPECT_EQ(service->calls(Op::SessionStart), 3u);

  // Eight threads share the one counter: every session is picked equally often.
  std::mutex mu;
  std::map<std::uint32_t, int> picks;
  std::vector<std::thread> pickers;
  for (int t = 0; t < 8; ++t) {
    pickers.emplace_back([&] {
      for (int i = 0; i < 30; ++i) {
        auto picked = connection_storage_session(**connection, "op-1", id);
        if (!picked) continue;
        std::lock_guard l(mu);
        ++picks[(*picked)->session_id];
      }
    });
  }
  for (auto& p : pickers) p.join();
  ASSERT_EQ(picks.size(), 3u);
  for (const auto& [session, n] : picks) EXPECT_EQ(n, 80) << session;
  EXPECT_EQ(service->calls(Op::SessionStart), 3u);

  // Another key or another repository is a group of its own, started on first pick.
  ASSERT_TRUE(connection_storage_session(**connection, "op-2", id).has_value());
  EXPECT_EQ(service->calls(Op::SessionStart), 6u);
  ASSERT_TRUE(connection_storage_session(**connection, "op-1", RepositoryId{6}).has_value());
  EXPECT_EQ(service->calls(Op::SessionStart), 9u);
}

// The sessions the connect task starts ahead belong to the call that opened the repository:
// its picks find them while the call runs; once the call and its tasks are done they leave the
// table and each ends on the server once, one still being read only when the read lets it go.
TEST(ConnectionStorageSession, TheConnectTaskSessionsEndWithTheOpeningCall) {
  using Op = storage_fakes::FakeStorageService::Op;
  auto service = std::make_shared<storage_fakes::FakeStorageService>();
  auto remote = std::make_shared<test::FakeRemoteConnection>(service, 3);
  // Held by the connector the connect task copied: gone with the task.
  auto task_alive = std::make_shared<int>(0);
  RemoteConnector c;
  c.connect = [remote](const RepositoryId&, const RepositoryConfig&,
                       std::string) -> ConnectionResult { return remote; };
  c.start_sessions = [task_alive](const std::shared_ptr<RemoteConnection>& connection,
                                  std::string_view key, const RepositoryId& id) {
    (void)start_connection_storage_sessions(*connection, key, id);
  };
  set_remote_connector(c);
  c = {};
  const RepositoryId id = {5};
  RepositoryConfig config;
  config.remote_url = "vorn://h/p";
  auto ctx = std::make_shared<ExecutionContext>();
  ctx->globals.correlation_id = std::string("op-9");
  std::shared_ptr<const storage::EndpointSession> reading;
  {
    auto slot = with_execution_context(ctx, [&] {
      return ConnectionSlot::pending(start_remote_connection(id, false, config, "ann").pending);
    });
    auto connection = slot->connection();
    ASSERT_TRUE(connection.has_value());
    auto picked = connection_storage_session(**connection, "op-9", id);
    ASSERT_TRUE(picked.has_value()) << picked.error().to_string();
    reading = *picked;
  }
  set_remote_connector({});
  std::weak_ptr<int> task = task_alive;
  task_alive.reset();
  while (!task.expired()) std::this_thread::yield();
  EXPECT_EQ(service->calls(Op::SessionStart), 3u);
  EXPECT_EQ(remote->storage()->registered_sessions(), 1u);  // the call is still on

  ctx.reset();
  ASSERT_EQ(remote->storage()->registered_sessions(), 0u);
  while (service->open_sessions() != 1) std::this_thread::yield();
  EXPECT_EQ(service->calls(Op::SessionEnd), 2u);
  reading.reset();
  while (service->open_sessions() != 0) std::this_thread::yield();
  EXPECT_EQ(service->calls(Op::SessionEnd), 3u);
}

TEST(ConnectionStorageSession, AStartFailureIsTheTransportError) {
  auto service = std::make_shared<storage_fakes::FakeStorageService>();
  test::FakeRemoteConnection remote(service, 2);
  service->fail_next(storage_fakes::FakeStorageService::Op::SessionStart,
                     es::Kind::NotAuthenticated);
  auto refused = connection_storage_session(remote, "k", RepositoryId{1});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), es::Kind::NotAuthenticated);
  // Nothing of the failed start is kept: the next pick starts anew and succeeds.
  EXPECT_TRUE(connection_storage_session(remote, "k", RepositoryId{1}).has_value());
  EXPECT_EQ(service->open_sessions(), 2u);

  Connection bare(RepositoryId{1});  // no storage side
  auto none = connection_storage_session(bare, "k", RepositoryId{1});
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().to_string(), "connection has no storage service");
}

}  // namespace
}  // namespace vorn::revision
