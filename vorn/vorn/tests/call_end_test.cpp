// The closing steps of a call frame: the call's remote session with its keep-alive, and the
// "complete" event with its log record.
#include "vorn/call_end.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "storage_fakes/fake_storage_service.hpp"
#include "testing/vorn_log_capture.hpp"
#include "vorn-revision/remote_connection.hpp"

namespace vorn {
namespace {

namespace rev = vorn::revision;
namespace rt = facilities::runtime;
using storage_fakes::FakeStorageService;

// Runs prepare_call_remote_session and relay_items directly, with no call around them, and judges
// them by what they leave behind. The session tests hand over a repository whose connection wraps
// a fake storage service, then read the fake's counters and the weak reference the step returns,
// which tells whether anything is still held. A manual clock replaces real time, so keep-alive
// periods pass without waiting. The relay test runs a table of statuses and compares the captured
// log records and emitted events with exact text.
struct StorageConnection : rev::RemoteConnection {
  // The same fake is listed as both endpoints, so starting a session for this connection reaches
  // it twice; that is why the tests expect 2 starts and not 1.
  explicit StorageConnection(std::shared_ptr<FakeStorageService> s)
      : service(std::move(s)),
        storage_(std::make_shared<storage::Connection>(
            std::vector<std::shared_ptr<storage::StorageEndpoint>>{service, service})) {}
  std::string remote_url() const override { return "grpc://127.0.0.1:1"; }
  std::string identity() const override { return "ann"; }
  std::shared_ptr<storage::Connection> storage() const override { return storage_; }
  // Must stay declared before storage_: members are initialised in declaration order, and the
  // constructor builds storage_ from this pointer.
  std::shared_ptr<FakeStorageService> service;
  std::shared_ptr<storage::Connection> storage_;
};

// The session key is fixed, so that a test can look the session up again by the same name.
std::shared_ptr<rev::ExecutionContext> context_with(std::uint8_t keep_alive,
                                                    std::uint64_t seconds) {
  auto ctx = std::make_shared<rev::ExecutionContext>();
  ctx->session_key = "call-7";
  ctx->globals.store_keep_alive = keep_alive;
  ctx->globals.store_keep_alive_seconds = seconds;
  return ctx;
}

// The keep-alive runs apart from the test's own thread, so its progress can only be polled for.
template <class Pred>
void wait_until(Pred pred) {
  while (!pred()) std::this_thread::yield();
}

TEST(CallEnd, TheRemoteSessionStepStartsTheCallsSessionsAndKeepsThemAliveWhenAsked) {
  // The flag decides before the seconds do: 0 with 30 seconds holds nothing, 1 with 0 seconds
  // falls back to 10, and 1 with 3 holds for 3.
  struct Case {
    std::uint8_t keep_alive;
    std::uint64_t seconds;
    std::chrono::seconds held;  // zero: nothing is held
  } cases[] = {{0, 30, {}}, {1, 0, std::chrono::seconds(10)}, {1, 3, std::chrono::seconds(3)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seconds);
    auto service = std::make_shared<FakeStorageService>();
    auto connection = std::make_shared<StorageConnection>(service);
    auto repository = std::make_shared<rev::Repository>();
    repository->repository_id.fill(0x31);
    repository->connection = rev::ConnectionSlot::established(connection);
    rt::ManualClock clock(rt::ManualClock::SleepMode::UntilAdvanced);
    // The repository is moved in, so the test keeps no strong reference of its own that would stop
    // the weak one from expiring.
    auto weak = rev::with_execution_context(context_with(c.keep_alive, c.seconds), [&] {
      return prepare_call_remote_session(std::move(repository), clock);
    });
    // The sessions were started for the repository under the call's session key (one per
    // storage endpoint) and the connection's session table holds them.
    EXPECT_EQ(service->calls(FakeStorageService::Op::SessionStart), 2u);
    EXPECT_EQ(service->open_sessions(), 2u);
    // Built from the repository's id bytes and the context's session key; the lookup finds the
    // session only if the step used both.
    storage::SessionKey key;
    key.id.bytes.fill(0x31);
    key.name = "call-7";
    EXPECT_TRUE(connection->storage_->session(key));
    if (c.held == std::chrono::seconds{}) {
      EXPECT_TRUE(weak.expired());
      EXPECT_EQ(clock.sleep_count(), 0u);
      continue;
    }
    // The clock may move only once the sleep has begun; a sleep that started after an advance
    // would end later than the steps below expect.
    wait_until([&] { return clock.sleepers() == 1; });
    EXPECT_FALSE(weak.expired());
    // Stops one second short of the period: with 3 seconds held, the reference lives at 2 and is
    // gone after 3.
    clock.advance(c.held - std::chrono::seconds(1));
    EXPECT_FALSE(weak.expired());
    clock.advance(std::chrono::seconds(1));
    wait_until([&] { return weak.expired(); });
    EXPECT_EQ(clock.sleeps(), (std::vector<rt::Clock::duration>{c.held}));
  }
}

TEST(CallEnd, TheRemoteSessionStepNeverWaitsForAConnectOrFailsTheCall) {
  // A connect still under way: nothing is started, nothing waits for it.
  std::promise<rev::ConnectionResult> connect;
  auto pending = std::make_shared<rev::Repository>();
  // The promise is fulfilled further down on this same thread, so a step that waited for the
  // connect would never return.
  pending->connection = rev::ConnectionSlot::pending(connect.get_future().share());
  auto weak = rev::with_execution_context(
      context_with(0, 0), [&] { return prepare_call_remote_session(std::move(pending)); });
  EXPECT_TRUE(weak.expired());
  connect.set_value(std::unexpected(
      error_set::traced_error_from_message<error_set::RemoteConnectionError>("late")));

  // A session start the server refuses is dropped; no repository and no remote are fine.
  auto service = std::make_shared<FakeStorageService>();
  // Two refusals are queued, one for each endpoint entry, so neither start leaves an open session.
  service->fail_next(FakeStorageService::Op::SessionStart, error_set::Kind::NotAuthorized, 2);
  auto refused = std::make_shared<rev::Repository>();
  refused->connection =
      rev::ConnectionSlot::established(std::make_shared<StorageConnection>(service));
  // (A parameter lives to the end of the caller's full expression: the weak reference is
  // looked at afterwards.)
  auto after_refusal = prepare_call_remote_session(std::move(refused));
  EXPECT_TRUE(after_refusal.expired());
  EXPECT_EQ(service->calls(FakeStorageService::Op::SessionStart), 2u);
  EXPECT_EQ(service->open_sessions(), 0u);
  auto without = prepare_call_remote_session(nullptr);
  EXPECT_TRUE(without.expired());
  auto offline = std::make_shared<rev::Repository>();
  offline->connection = rev::ConnectionSlot::none();
  auto after_offline = prepare_call_remote_session(std::move(offline));
  EXPECT_TRUE(after_offline.expired());
}

TEST(CallEnd, RelayItemsLogsAFailureAndSendsTheCompleteEvent) {
  CallStatus failed;
  failed.code = 34;
  // The byte 0xff is not valid UTF-8: the log record keeps it as it is, while the JSON payload
  // carries the replacement character, bytes ef bf bd.
  failed.message = std::string("branch not found: \xff");
  // Covers the three forms of context. A missing and an empty one both log as line and column, and
  // both become "" in the payload; a text takes the column's place in the log, as in "30 - loading
  // branch".
  failed.trace = {{"src/a.cpp", 1, 2, std::nullopt},
                  {"src/b.cpp", 30, 4, "loading branch"},
                  {"src/c.cpp", 7, 9, ""}};
  struct Case {
    CallStatus status;
    std::vector<std::string> logged;
    std::string payload;
  } cases[] = {
      {CallStatus{},
       {},
       R"({"status":0,"error":{"errorCode":0,"message":"","traceLocations":[]}})"},
      {failed,
       {"branch not found: \xff\n  at src/a.cpp:1:2\n  at src/b.cpp:30 - loading branch\n  at "
        "src/c.cpp:7:9"},
       "{\"status\":34,\"error\":{\"errorCode\":34,\"message\":\"branch not found: \xef\xbf\xbd\","
       R"("traceLocations":[{"file":"src/a.cpp","line":1,"column":2,"context":""},)"
       R"({"file":"src/b.cpp","line":30,"column":4,"context":"loading branch"},)"
       R"({"file":"src/c.cpp","line":7,"column":9,"context":""}]}})"},
      {CallStatus{4294967295u, std::string("x"), {}},
       {"x"},
       R"({"status":-1,"error":{"errorCode":-1,"message":"x","traceLocations":[]}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status.code);
    testing_support::LogCapture logs;
    auto ctx = std::make_shared<rev::ExecutionContext>();
    std::vector<std::pair<std::string, std::string>> events;
    ctx->emit = [&](std::string_view name, std::string_view payload) {
      events.emplace_back(name, payload);
    };
    vorn::base::set_max_log_level(vorn::base::kLogOff);  // the record passes every filter
    EXPECT_EQ(relay_items(ctx.get(), c.status), c.status.code);
    std::vector<std::string> logged;
    for (const auto& r : logs.records()) {
      // Other targets may log during the call as well; only the relay's own records are compared.
      if (r.target != "vorn_revision::relay") continue;
      EXPECT_EQ(r.level, vorn::base::kLogFatal);
      logged.push_back(r.message);
    }
    EXPECT_EQ(logged, c.logged);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].first, "complete");
    EXPECT_EQ(events[0].second, c.payload);
    // Comes after the records and events were compared, so nothing this second call does can
    // disturb those checks.
    EXPECT_EQ(relay_items(nullptr, c.status), c.status.code);  // no channel: nothing sent
  }
  vorn::base::set_max_log_level(vorn::base::kLogInfo);
}

}  // namespace
}  // namespace vorn
