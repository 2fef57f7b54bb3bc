// Connections against a scripted environment server, with a fake credentials layer and a
// factory that counts the clients it is asked for.
#include "vorn-transport/connection.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <latch>
#include <thread>

#include "facilities/runtime/spawn.hpp"
#include "storage_fakes/fake_storage_service.hpp"
#include "support.hpp"
#include "vorn-base/runtime.hpp"
#include "vorn-grpc-server/scripted_server.hpp"
#include "vorn-transport/connection_authority.hpp"
#include "vorn-transport/linked_connection.hpp"
#include "vorn/environment/v1/environment.pb.h"

namespace vt = vorn::transport;
namespace es = vorn::error_set;
namespace rt = facilities::runtime;
using vorn::testing::Reply;
using vorn::testing::ScriptedServer;

namespace {

// Connect asks the server for its environment through this method, so the reply scripted for it
// decides whether the tests see an authenticated server.
const std::string kEnv(vt::kEnvironmentGetMethod);

// Records what start-up asks for. Storage requests get a fake endpoint, so no storage traffic
// reaches the scripted server, while lock requests are recorded and then passed to the base
// factory, which builds the real client.
class CountingFactory final : public vt::ServiceFactory {
 public:
  std::expected<std::shared_ptr<vorn::storage::StorageEndpoint>, vt::TransportError>
  storage_service(const vt::ServiceRequest& request) override {
    std::lock_guard guard(lock);
    storage_addresses.push_back(request.address);
    indexes.push_back(request.index);
    return std::make_shared<storage_fakes::FakeStorageService>();
  }
  std::expected<std::shared_ptr<vt::LockClient>, vt::TransportError> lock_service(
      const vt::ServiceRequest& request) override {
    std::lock_guard guard(lock);
    lock_addresses.push_back(request.address);
    return vt::ServiceFactory::lock_service(request);
  }
  // Guards the three lists, since requests can come from threads other than the test's. Tests that
  // read a list without it first wait for the cell whose start-up fills that list.
  std::mutex lock;
  std::vector<std::string> storage_addresses, lock_addresses;
  std::vector<std::uint64_t> indexes;
};

// Answers from its public fields, which a test sets before it connects. With the defaults the
// token lookup and the authorization exchange succeed, but the repository exchange names nobody
// and no identities are stored.
class FakeAuthority final : public vt::ConnectionAuthority {
 public:
  std::expected<std::string, vt::TransportError> exchange_repository_token(
      const vt::AuthQuery&) override {
    // The hook runs before the answer is given, so a cancellation it makes lands while the connect
    // is still inside this call.
    if (during) during();
    return exchange_identity;
  }
  std::expected<std::vector<std::string>, vt::TransportError> stored_identities(
      const std::string&) override {
    return stored;
  }
  std::expected<vt::UserTokenLookup, vt::TransportError> load_user_token(
      const vt::AuthQuery&) override {
    if (during) during();
    // A failing store wins over whatever lookup is set to.
    if (token_store_fails) return std::unexpected(vt::transport_error_internal("store locked"));
    return lookup;
  }
  std::expected<void, vt::TransportError> auth_exchange(const vt::AuthQuery&) override {
    // Counted before the failure check, so a denied exchange counts as well. Calls to
    // exchange_repository_token are not part of this count.
    ++exchanges;
    if (fail_exchange) return std::unexpected(vt::transport_error_internal("denied"));
    return {};
  }
  // Left empty, the exchange names nobody, and the outcome then depends on the stored identities.
  std::string exchange_identity;
  std::vector<std::string> stored;
  vt::UserTokenLookup lookup = vt::UserTokenLookup::StoredTokenFound;
  bool token_store_fails = false;
  bool fail_exchange = false;
  // Atomic because the exchange belongs to the start-up, which can still be running after connect
  // has returned to the test.
  std::atomic<int> exchanges{0};
  std::function<void()> during;  // runs inside the exchange and the token lookup
};

// Serializes an environment whose two URLs may be empty. An empty auth_url stands for a server
// without authentication. Calling mutable_environment() marks the environment as present even when
// both URLs are empty, so this reply differs from an empty body, which connect refuses as having
// no environment.
std::string environment_reply(const std::string& auth_url, const std::string& lock_url = "") {
  vorn::environment::v1::EnvironmentGetResponse r;
  auto* e = r.mutable_environment();
  e->mutable_endpoint()->set_auth_url(auth_url);
  e->mutable_endpoint()->set_lock_url(lock_url);
  return r.SerializeAsString();
}

// Ids differ in their first byte alone, so repo(1) and repo(2) are two different repositories.
vt::RepositoryId repo(std::uint8_t b) {
  vt::RepositoryId id{};
  id[0] = b;
  return id;
}

// The connection registry, the protocol table and the authority are shared by the whole process.
// Each test therefore starts with an emptied registry and puts in its own factory and authority,
// so the recorded requests and counts belong to that test.
class ConnectionTest : public vt::test::SeamsFixture {
 protected:
  void SetUp() override {
    SeamsFixture::SetUp();
    // A connection left in the registry by an earlier test could be handed out in place of a new
    // one.
    vt::take_registered_connections();
    vt::register_protocol("qmtest", factory_);
    vt::set_connection_authority(authority_);
  }
  void TearDown() override {
    // Drops the registered connections while server_ and the other members are still alive, since
    // members are destroyed after TearDown. The base fixture is taken down last, the reverse of
    // SetUp.
    vt::take_registered_connections();
    vt::set_connection_authority(nullptr);
    SeamsFixture::TearDown();
  }
  // The scheme is the one registered in SetUp, which is what routes service requests to factory_.
  std::string address() const { return "qmtest://127.0.0.1:" + std::to_string(server_.port()); }
  // A failed connect is reported here and gives null, so a caller has to check the pointer before
  // using it.
  std::shared_ptr<vt::RemoteConnection> connect(vt::ConnectOptions options) {
    auto got = vt::connect(address(), options);
    EXPECT_TRUE(got) << got.error().to_string();
    return got ? *got : nullptr;
  }

  ScriptedServer server_;
  std::shared_ptr<CountingFactory> factory_ = std::make_shared<CountingFactory>();
  std::shared_ptr<FakeAuthority> authority_ = std::make_shared<FakeAuthority>();
};

}  // namespace

// The requested count is held between 1 and 10: 0 becomes 1, 10 stays 10 and 25 becomes 10. Each
// case uses its own identity (id0, id10, id25), because a repeated one would find the connection
// of the case before and ask the factory for nothing.
TEST_F(ConnectionTest, StorageWorkerCountsAreClamped) {
  server_.set_default(kEnv, Reply::ok(environment_reply("")));
  struct Case {
    std::uint64_t count, workers;
  } cases[] = {{0, 1}, {10, 10}, {25, 10}};
  for (const auto& c : cases) {
    factory_->storage_addresses.clear();
    auto conn = connect({repo(1), "id" + std::to_string(c.count), "", "", c.count});
    ASSERT_TRUE(conn);
    // The factory is asked during start-up, so the recorded list is complete only after this cell
    // has its outcome.
    ASSERT_TRUE(conn->cell(vt::RemoteConnection::kStorageCell).wait());
    EXPECT_EQ(factory_->storage_addresses.size(), c.workers);
    ASSERT_TRUE(conn->storage_client());
    EXPECT_EQ(conn->storage_client()->endpoints().size(), c.workers);
  }
}

// The server names an auth URL, but the options name no repository, so there is nothing to
// authorize. The cells must still get an outcome, or whoever waits on them would hang.
TEST_F(ConnectionTest, NoRepositoryNeedsNoAuthorization) {
  server_.set_default(kEnv, Reply::ok(environment_reply("https://auth")));
  authority_->exchange_identity = "ann";
  auto conn = connect({{}, "", "", "", 1});
  ASSERT_TRUE(conn);
  EXPECT_EQ(conn->identity(), "ann");  // the exchange named the identity
  EXPECT_TRUE(conn->cell(vt::RemoteConnection::kRevisionCell).wait());
  EXPECT_TRUE(conn->cell(vt::RemoteConnection::kLockCell).wait());
  EXPECT_TRUE(conn->cell(vt::RemoteConnection::kStorageCell).wait());
  // The identity came from exchange_repository_token, which this counter leaves out. It shows that
  // auth_exchange did not run.
  EXPECT_EQ(authority_->exchanges.load(), 0);
  // The lock cell succeeded above although no lock client was ever asked for.
  EXPECT_TRUE(factory_->lock_addresses.empty());
}

// With both URLs empty there is no token exchange, and the lock and storage services fall back to
// the address the connection was made with.
TEST_F(ConnectionTest, NoAuthUrlStartsEveryServiceAtTheBaseAddress) {
  vt::test::LogCapture logs;
  server_.set_default(kEnv, Reply::ok(environment_reply("", "")));
  auto conn = connect({repo(2), "", "", "", 1});
  ASSERT_TRUE(conn);
  auto lock = conn->cell(vt::RemoteConnection::kLockCell).wait();
  ASSERT_TRUE(lock) << lock.error().to_string();
  EXPECT_TRUE(conn->lock_client(repo(2)));
  // The revision service handle of the repository starts at the base address too.
  auto revision = conn->cell(vt::RemoteConnection::kRevisionCell).wait();
  ASSERT_TRUE(revision) << revision.error().to_string();
  // revision_client returns the general interface. The cast reaches the handle, which can tell the
  // repository it is bound to.
  auto handle =
      std::dynamic_pointer_cast<vt::RevisionServiceHandle>(conn->revision_client(repo(2)));
  ASSERT_TRUE(handle);
  EXPECT_EQ(handle->repository(), repo(2));
  EXPECT_EQ(logs.count("Unauthenticated server, no token exchange"), 1u);
  EXPECT_EQ(authority_->exchanges.load(), 0);
  // Comparing whole lists checks the number of requests too: one for lock and one for storage, as
  // the options ask for one storage connection.
  EXPECT_EQ(factory_->lock_addresses, std::vector<std::string>{address()});
  EXPECT_EQ(factory_->storage_addresses, std::vector<std::string>{address()});
}

// The connect itself succeeds, because the exchange belongs to the start-up behind it. Its failure
// reaches the caller through the cells, and all four must carry it, whichever one is waited on
// first.
TEST_F(ConnectionTest, FailedExchangeGivesFourEqualErrors) {
  server_.set_default(kEnv, Reply::ok(environment_reply("https://auth")));
  authority_->fail_exchange = true;
  vt::test::LogCapture logs;
  auto conn = connect({repo(3), "ann", "", "tok", 1});
  ASSERT_TRUE(conn);
  std::vector<std::string> texts;
  for (int cell = 0; cell < 4; ++cell) {
    auto got = conn->cell(cell).wait();
    ASSERT_FALSE(got);
    // The authorization context sits in the error's trace and not necessarily in its display text,
    // so the contexts are joined and searched.
    std::string trace;
    for (const auto& l : got.error().trace().locations())
      if (l.context) trace += std::string(l.context.view()) + ";";
    EXPECT_NE(trace.find("authorization failure"), std::string::npos);
    texts.push_back(got.error().to_string());
  }
  EXPECT_EQ(texts, std::vector<std::string>(4, texts[0]));
  // One exchange ran and failed once, although four cells report it.
  EXPECT_EQ(logs.count("Auth exchange failed: denied"), 1u);
  EXPECT_TRUE(factory_->storage_addresses.empty());
}

// Here the checks fail the connect itself. With no identity given and none from the exchange, a
// stored bob gives "Not authorized", while an empty store gives "Not authenticated". A given ann
// still needs a stored token, and a failing token store passes on its own error behind the
// "loading user token" context.
TEST_F(ConnectionTest, IdentityAndTokenChecks) {
  server_.set_default(kEnv, Reply::ok(environment_reply("https://auth")));
  struct Case {
    std::vector<std::string> stored;
    vt::UserTokenLookup lookup;
    bool store_fails;
    std::string identity;
    std::string display;
  } cases[] = {
      {{"bob"},
       vt::UserTokenLookup::StoredTokenFound,
       false,
       "",
       "Not authorized to access repository"},
      {{}, vt::UserTokenLookup::StoredTokenFound, false, "", "Not authenticated"},
      {{}, vt::UserTokenLookup::NoTokenStored, false, "ann", "Not authenticated"},
      {{}, vt::UserTokenLookup::StoredTokenFound, true, "ann", "loading user token: store locked"},
  };
  for (const auto& c : cases) {
    authority_->stored = c.stored;
    authority_->lookup = c.lookup;
    authority_->token_store_fails = c.store_fails;
    auto got = vt::connect(address(), {repo(4), c.identity, "", "", 1});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().to_string(), c.display);
  }
  // A refused connect must leave no entry behind, or a later connect could pick it up.
  EXPECT_FALSE(vt::find_connection(address(), "ann", false));
}

// Covers a server that refuses the environment call and one that answers it without an
// environment.
TEST_F(ConnectionTest, EnvironmentFailuresCarryTheirContext) {
  server_.script(kEnv, Reply::status(grpc::StatusCode::UNAVAILABLE, "maintenance window"));
  auto got = vt::connect(address(), {});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), es::Kind::Maintenance);
  // An empty body is a valid protobuf message with every field unset, so this fails on the absent
  // environment and not on decoding.
  server_.script(kEnv, Reply::ok(""));
  auto empty = vt::connect(address(), {});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().to_string(),
            "failed to get environment config: get: No environment config data in response");
}

// A registry key is made of the address, the identity and whether tokens were supplied. The token
// text itself is not part of it.
TEST_F(ConnectionTest, RegistryKeysAndFallback) {
  server_.set_default(kEnv, Reply::ok(environment_reply("")));
  auto ann = connect({{}, "ann", "", "", 1});
  auto again = connect({{}, "ann", "", "", 1});
  EXPECT_EQ(ann, again);
  // No identity and no tokens: any open connection of the address made without tokens.
  EXPECT_EQ(vt::find_connection(address(), "", false), ann);
  // With tokens only the exact key matches.
  EXPECT_FALSE(vt::find_connection(address(), "", true));
  // Same address and identity, but the token flag now differs, so this is a second connection
  // beside the first.
  auto with_token = connect({{}, "ann", "", "tok", 1});
  EXPECT_NE(with_token, ann);
  EXPECT_EQ(vt::find_connection(address(), "ann", true), with_token);
  // The fallback above serves a lookup without an identity. One that names bob is not given ann's
  // open connection.
  EXPECT_FALSE(vt::find_connection(address(), "bob", false));

  // A closed entry under the exact key is removed and the fallback runs.
  ann->mark_closed();
  EXPECT_FALSE(vt::find_connection(address(), "ann", false));
  auto map = vt::take_registered_connections();
  ASSERT_TRUE(map);
  // The lookup dropped the closed entry, which leaves the one made with a token.
  EXPECT_EQ(map->size(), 1u);
  EXPECT_FALSE(vt::find_connection(address(), "ann", true));  // no map: nothing
}

// One connection is registered under two identities. Closing it must remove both entries, and
// closing it again must change nothing and log nothing.
TEST_F(ConnectionTest, CloseOnceRemovesEveryEntry) {
  vt::test::LogCapture logs;
  // Its own address holds user information that the registry keys below lack, so removal cannot
  // depend on the two addresses being equal.
  auto conn = std::make_shared<vt::RemoteConnection>("vorn://u:pw@h", factory_, "", "", nullptr,
                                                     vt::EnvironmentConfig{});
  vt::register_connection({"vorn://h", "a", false}, conn);
  vt::register_connection({"vorn://h", "b", false}, conn);
  vt::connection_close(conn);
  vt::connection_close(conn);
  EXPECT_TRUE(conn->closed());
  EXPECT_FALSE(vt::find_connection("vorn://h", "a", false));
  EXPECT_FALSE(vt::find_connection("vorn://h", "b", false));
  // The user and password are masked as *** in the log line.
  EXPECT_EQ(logs.count("Connection to vorn://***@h failed"), 1u);
  // Closing empties the map but leaves it in place, so there is still a map to take.
  EXPECT_EQ(vt::take_registered_connections()->size(), 0u);
}

namespace {
// Gives the same texts on every run and counts the runs, so a test can tell that a refresh has
// happened. The count is atomic as the refresh runs beside the test thread.
class FixedExchange final : public vt::AuthorizationExchange {
 public:
  vt::AuthorizationTexts exchange(const vt::AuthorizationRequest&,
                                  const vt::CredentialsSnapshot&) override {
    ++runs;
    return {"a", "b"};
  }
  std::atomic<int> runs{0};
};
}  // namespace

// A second connect with a new token reuses the connection, puts the token into its credentials
// holder, and so makes the refresh run the exchange again without waiting for its usual time.
TEST_F(ConnectionTest, AdoptedCredentialsWakeTheRefresh) {
  auto exchange = std::make_shared<FixedExchange>();
  vt::set_authorization_exchange(exchange);
  server_.set_default(kEnv, Reply::ok(environment_reply("")));
  auto conn = connect({repo(5), "ann", "", "tok1", 1});
  ASSERT_TRUE(conn->cell(vt::RemoteConnection::kLockCell).wait());
  // Read before the second connect, so a refresh that runs at once still shows as a rise. The lock
  // cell's outcome means the start-up exchange is already counted.
  int before = exchange->runs.load();
  ASSERT_GE(before, 1);
  // The key matches because tok1 and tok2 both count as tokens supplied.
  auto same = connect({repo(5), "ann", "", "tok2", 1});
  EXPECT_EQ(same, conn);
  EXPECT_EQ(conn->credentials()->snapshot().access_token, "tok2");
  while (exchange->runs.load() == before) std::this_thread::yield();
  vt::set_authorization_exchange(nullptr);
}

// Cancels a connect at four points and expects the same error from each, with nothing registered
// and no service started.
TEST_F(ConnectionTest, ConnectCancelledPartWayRegistersNothing) {
  server_.set_default(kEnv, Reply::ok(environment_reply("https://auth")));
  authority_->exchange_identity = "ann";
  // TaskDropped cancels the task that runs the connect. The other three cancel the token passed to
  // it.
  enum class Where { Before, InExchange, InTokenLookup, TaskDropped };
  struct Case {
    // The identity steers where the hook fires: without one, the connect asks the exchange for it,
    // and with bob given, the token lookup is the call to interrupt.
    Where where;
    std::string identity;
  } cases[] = {{Where::Before, ""},
               {Where::InExchange, ""},
               {Where::InTokenLookup, "bob"},
               {Where::TaskDropped, ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.where));
    vt::ConnectOptions options{repo(9), c.identity, "", "", 1};
    rt::CancellationToken cancel;
    // A hook left over from the case before would act in this one too.
    authority_->during = nullptr;
    if (c.where == Where::Before) cancel.cancel();
    // The lambda holds a copy of the token, and cancelling the copy cancels the one given to
    // connect.
    if (c.where == Where::InExchange || c.where == Where::InTokenLookup)
      authority_->during = [cancel] { cancel.cancel(); };
    if (c.where == Where::TaskDropped)
      authority_->during = [] { rt::current_task_token().cancel(); };
    // Run in a spawned task so that current_task_token() in the hook refers to the task around the
    // connect.
    auto got =
        rt::spawn_blocking([&] { return vt::connect(address(), options, cancel); }).join().value();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), es::Kind::Internal);
    EXPECT_EQ(got.error().to_string(), "connection cancelled");
    // Looks under both names a case could have registered: ann comes from the exchange, bob from
    // the options.
    EXPECT_FALSE(vt::find_connection(vt::parse_remote(address())->url.href(), "ann", false));
    EXPECT_FALSE(vt::find_connection(vt::parse_remote(address())->url.href(), "bob", false));
  }
  std::lock_guard guard(factory_->lock);
  EXPECT_TRUE(factory_->storage_addresses.empty());  // no start-up ran
  authority_->during = nullptr;
}

// Cancelling gives an outcome to the cells that have none yet and leaves finished ones as they
// are.
TEST_F(ConnectionTest, CancelAnswersEveryWaiter) {
  auto conn = std::make_shared<vt::RemoteConnection>("vorn://h", factory_, "", "", nullptr,
                                                     vt::EnvironmentConfig{});
  conn->cell(vt::RemoteConnection::kStorageCell).set(nullptr);
  // The latch shows that the thread runs, not that it is already waiting. Either order is fine,
  // because a wait that begins after the cancel gets the same error.
  std::latch started(1);
  std::thread waiter([&] {
    started.count_down();
    auto got = conn->cell(vt::RemoteConnection::kRevisionCell).wait();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().to_string(), "connection cancelled");
  });
  started.wait();
  conn->cancel(nullptr);
  waiter.join();
  EXPECT_TRUE(conn->closed());
  EXPECT_TRUE(conn->cell(vt::RemoteConnection::kStorageCell).wait());  // kept its outcome
  EXPECT_FALSE(conn->cell(vt::RemoteConnection::kRepositoryCell).wait());
}

// The session table is the storage client's: clearing it before the client exists does
// nothing, afterwards it empties the client's table.
TEST(SessionTable, ClearReachesTheStorageClient) {
  vt::RemoteConnection conn("vorn://h", nullptr, "", "", nullptr, vt::EnvironmentConfig{});
  // There is no storage client yet, so this must simply return.
  conn.clear_sessions();
  auto endpoint = std::make_shared<storage_fakes::FakeStorageService>();
  conn.set_storage_client(std::make_shared<vorn::storage::Connection>(
      std::vector<std::shared_ptr<vorn::storage::StorageEndpoint>>{endpoint}));
  const vorn::storage::SessionKey key{vorn::storage::Partition{}, "main"};
  ASSERT_TRUE(conn.storage_client()->open_session(key));
  EXPECT_EQ(conn.storage_client()->registered_sessions(), 1u);
  conn.clear_sessions();
  EXPECT_EQ(conn.storage_client()->registered_sessions(), 0u);
  // Setting a storage client does not make the connection connected. That state is set separately.
  EXPECT_EQ(conn.connected_state().error().to_string(), "not connected");
}

namespace {
// Appends its id to the test's vector when closed, which makes the closing order visible. It holds
// a reference, so the vector has to outlive the session.
class RecordingSession final : public vt::SessionHandle {
 public:
  RecordingSession(std::vector<int>& order, int id) : order_(order), id_(id) {}
  void close(const rt::CancellationToken&) override { order_.push_back(id_); }
  std::vector<int>& order_;
  int id_;
};
}  // namespace

// Shutdown closes a connection's sessions in list order, cancels its background task and waits for
// that task, all within a time limit. The result tells whether everything finished. An empty map
// is finished at once.
TEST(ConnectionShutdown, ClosesInOrderAndGivesUpOnAHungTask) {
  EXPECT_TRUE(vt::close_registered_connections({}, std::chrono::milliseconds(50)));

  std::vector<int> order;
  auto state = std::make_shared<vt::ConnectedState>();
  state->sessions = {std::make_shared<RecordingSession>(order, 1),
                     std::make_shared<RecordingSession>(order, 2)};
  auto closing = std::make_shared<vt::RemoteConnection>("vorn://a", nullptr, "", "", nullptr,
                                                        vt::EnvironmentConfig{});
  closing->set_connected_state(state);
  // This task ends when its token is cancelled, so a true result below shows that the close
  // cancelled it.
  closing->set_background_task(
      rt::spawn_blocking([](const rt::CancellationToken& t) { t.wait(); }));
  vt::ConnectionMap map{{{"vorn://a", "", false}, closing}};
  EXPECT_TRUE(vt::close_registered_connections(map, std::chrono::milliseconds(5000)));
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  EXPECT_TRUE(closing->closed());

  // A background task that ignores its cancellation keeps the phase from finishing; the
  // connection after it is never reached.
  // Shared with the task, which may still spin after this test has returned.
  auto release = std::make_shared<std::atomic<bool>>(false);
  // Waiting on this makes sure the task is already spinning when the close begins, so the close
  // really meets a hung task.
  std::latch running(1);
  auto hung = std::make_shared<vt::RemoteConnection>("vorn://b", nullptr, "", "", nullptr,
                                                     vt::EnvironmentConfig{});
  hung->set_background_task(rt::spawn_blocking([&running, release] {
    running.count_down();
    while (!release->load()) std::this_thread::yield();
  }));
  running.wait();
  auto later = std::make_shared<vt::RemoteConnection>("vorn://c", nullptr, "", "", nullptr,
                                                      vt::EnvironmentConfig{});
  later->set_background_task(rt::spawn_blocking([](const rt::CancellationToken& t) { t.wait(); }));
  vt::ConnectionMap stuck{{{"vorn://b", "", false}, hung}, {{"vorn://c", "", false}, later}};
  // The hung task uses up the 50 ms, and the result is false.
  EXPECT_FALSE(vt::close_registered_connections(stuck, std::chrono::milliseconds(50)));
  EXPECT_FALSE(later->closed());
  // Lets the spinning task end. The close did not reach the later connection, so it is cancelled
  // by hand to end its waiting task.
  release->store(true);
  later->cancel(nullptr);
}

// The close blocks its caller until the background task has ended. Called from a runtime with a
// single thread, it must still come to an end and not wait for the thread it occupies.
TEST(ConnectionShutdown, RunsFromAOneThreadRuntime) {
  auto runtime = vorn::base::Runtime::create({"qm-one-", 1, 1, std::chrono::milliseconds(1000)});
  auto conn = std::make_shared<vt::RemoteConnection>("vorn://a", nullptr, "", "", nullptr,
                                                     vt::EnvironmentConfig{});
  conn->set_background_task(rt::spawn_blocking([](const rt::CancellationToken& t) { t.wait(); }));
  vt::ConnectionMap map{{{"vorn://a", "", false}, conn}};
  auto done = runtime.handle().block_on(
      [&] { return vt::close_registered_connections(map, std::chrono::milliseconds(5000)); });
  // First that block_on delivered a result at all, then that the close finished within its limit.
  ASSERT_TRUE(done.has_value());
  EXPECT_TRUE(*done);
  runtime.shutdown(std::chrono::milliseconds(5000));
}

// The connection keeps one revision client per repository id. Storing again replaces that id's
// client, one client may serve two ids, and an unknown id gives null.
TEST_F(ConnectionTest, ALaterClientForTheSameRepositoryReplacesTheStoredOne) {
  vt::RemoteConnection conn("vorn://h", factory_, "", "", nullptr, vt::EnvironmentConfig{});
  struct Revisions final : vt::RevisionClient {
    vt::CallTask<vt::RevisionSignature> branch_create(const vt::BranchCreateArgs&) override {
      return {};
    }
    vt::CallTask<void> branch_delete(const vt::BranchKey&) override { return {}; }
    vt::CallTask<vt::RemoteBranchInfo> branch_get(std::optional<vt::BranchKey>,
                                                  std::optional<std::string_view>) override {
      return {};
    }
    vt::CallTask<vt::BranchPushResult> branch_push(const vt::BranchKey&,
                                                   const vt::RevisionSignature&, bool,
                                                   bool) override {
      return {};
    }
    vt::CallTask<std::vector<vt::RemoteBranchListEntry>> branch_list() override { return {}; }
    vt::CallTask<vt::RevisionListPage> revision_list(const vt::RevisionListQuery&) override {
      return {};
    }
    vt::CallTask<vt::MetadataHash> branch_metadata_get(const vt::BranchKey&) override { return {}; }
    vt::CallTask<vt::MetadataSwap> branch_metadata_set(const vt::BranchKey&,
                                                       const vt::MetadataHash&,
                                                       const vt::MetadataHash&) override {
      return {};
    }
  };
  auto r1 = std::make_shared<Revisions>();
  auto r2 = std::make_shared<Revisions>();
  conn.store_revision_client(repo(1), r1);
  conn.store_revision_client(repo(1), r2);  // a later client for the same id replaces it
  conn.store_revision_client(repo(2), r1);
  EXPECT_EQ(conn.revision_client(repo(1)), r2);
  EXPECT_EQ(conn.revision_client(repo(2)), r1);
  EXPECT_EQ(conn.revision_client(repo(3)), nullptr);
}

// Opening a linked repository reuses the source's address, identity, tokens and storage count, and
// differs in the repository. It goes through the registry like an ordinary connect, so both
// outcomes are tried: the source found, and a new connection made.
TEST_F(ConnectionTest, ALinkedRepositoryIsReachedAtTheSameRemoteWithTheSameCredentials) {
  server_.set_default(kEnv, Reply::ok(environment_reply("")));
  auto source = connect({repo(6), "ann", "id-tok", "tok", 2});
  ASSERT_TRUE(source);
  // Lets the source's storage start-up finish, so none of its requests are recorded after the list
  // is cleared below.
  ASSERT_TRUE(source->cell(vt::RemoteConnection::kStorageCell).wait());
  // While the source is registered, the linked connect finds it as any connect would.
  auto shared = vt::open_linked_connection(*source, repo(7));
  ASSERT_TRUE(shared) << shared.error().to_string();
  EXPECT_EQ(*shared, source);

  // With the registry emptied, the source cannot be found any more. It stays alive through the
  // pointer held here.
  vt::take_registered_connections();
  factory_->storage_addresses.clear();
  auto linked = vt::open_linked_connection(*source, repo(7));
  ASSERT_TRUE(linked) << linked.error().to_string();
  ASSERT_NE(*linked, source);
  EXPECT_EQ((*linked)->address(), source->address());
  EXPECT_EQ((*linked)->identity(), "ann");
  EXPECT_EQ((*linked)->credentials()->read_credentials(),
            (std::pair<std::string, std::string>("id-tok", "tok")));
  ASSERT_TRUE((*linked)->cell(vt::RemoteConnection::kLockCell).wait());
  EXPECT_TRUE((*linked)->lock_client(repo(7)));
  // The new connection has a lock client for its own repository and none for the source's.
  EXPECT_FALSE((*linked)->lock_client(repo(6)));
  ASSERT_TRUE((*linked)->cell(vt::RemoteConnection::kStorageCell).wait());
  // The source was opened with a count of 2, and the linked connection asks for as many.
  EXPECT_EQ(factory_->storage_addresses.size(), 2u);

  // A source whose address is no remote address gives the parse error, nothing registered.
  vt::RemoteConnection nowhere("not a remote", factory_, "", "ann",
                               vt::ConnectionCredentials::create("a", "b"),
                               vt::EnvironmentConfig{});
  EXPECT_FALSE(vt::open_linked_connection(nowhere, repo(8)));
}
