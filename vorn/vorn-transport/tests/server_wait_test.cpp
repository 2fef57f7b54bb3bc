// The one short bound of a local command's server calls. Against a loopback server that takes
// the calls and never answers them while nothing else is heard from it: the waits of one command
// add up to one bound and the command's later calls are not sent. Against a server whose every
// answer comes late while its connection answers: the call outlives the bound and its answer is
// used. Against a stopped server (a silent proxy in front of it): the call fails at the bound as
// not reaching the server, and the next command reaches the server once it answers again.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support.hpp"
#include "testing/eventually.hpp"
#include "vorn-error-set/with_context.hpp"
#include "vorn-grpc-server/scripted_server.hpp"
#include "vorn-grpc-server/tcp_proxy.hpp"
#include "vorn-transport/call_deadline.hpp"
#include "vorn-transport/call_frame.hpp"
#include "vorn-transport/channel.hpp"
#include "vorn-transport/grpc_storage_service.hpp"
#include "vorn-transport/server_wait.hpp"
#include "vorn-transport/storage_wire.hpp"

namespace vt = vorn::transport;
namespace es = vorn::error_set;
namespace rt = facilities::runtime;
using namespace std::chrono_literals;
using vorn::testing::Reply;
using vorn::testing::ScriptedServer;
using vorn::testing::TcpProxy;
using vt::test::filled;
using vt::test::repo;

using testing_support::eventually;

namespace {

const std::string kCas = "/vorn.storage.v1.StorageService/MutableCompareAndSwap";
const std::string kLoad = "/vorn.storage.v1.StorageService/MutableLoad";

using CasResult = std::expected<vorn::storage::Hash, vt::TransportError>;

// A load's answer holding `value`.
Reply holding(const vorn::storage::Hash& value) {
  std::string body;
  vt::storage_wire::put_len_field(
      body, 1, std::string(reinterpret_cast<const char*>(value.bytes.data()), value.bytes.size()));
  return Reply::ok(body);
}

struct ServerWait : vt::test::SeamsFixture {
  rt::ManualClock call_clock{rt::ManualClock::SleepMode::UntilAdvanced};
  ScriptedServer server;
  // The client reaches the server through a proxy that can stop passing bytes (a stopped
  // server process) or refuse new connections.
  TcpProxy proxy{server.port()};
  std::shared_ptr<vt::SharedChannel> channel;
  std::shared_ptr<vt::GrpcStorageService> service;
  std::uint32_t session = 0;
  bool refusing = false;

  void SetUp() override {
    vt::test::SeamsFixture::SetUp();
    vt::test::keep_callback_queue_alive();
    // Compare-and-swap is taken and never answered; a load is answered at once.
    Reply held = Reply::ok("");
    held.hold = true;
    server.set_default(kCas, held);
    auto opened =
        vt::open_shared_channel({}, "grpc://127.0.0.1:" + std::to_string(proxy.port()), false);
    ASSERT_TRUE(opened) << opened.error().to_string();
    channel = *opened;
    service = std::make_shared<vt::GrpcStorageService>(channel, nullptr);
    auto started = service->session_start(repo(1), "sync");
    ASSERT_TRUE(started) << started.error().to_string();
    session = *started;
    vt::transport_seams().call_clock = &call_clock;
  }
  void TearDown() override {
    // A proxy that refuses new connections keeps passing the open one's bytes.
    if (!refusing) proxy.set_mode(TcpProxy::Mode::Forward);
    server.hold_answers(false);
    server.release_held();
    // What the server answers clears the endpoint's mark for the tests after this one.
    server.set_default(kLoad, Reply::ok(""));
    (void)service->mutable_load(session, filled(9), 0);
    // A probe still connecting through the proxy ends once its connection is dropped; none
    // reads the seams after the test.
    proxy.cut();
    EXPECT_TRUE(eventually([&] { return !vt::server_probes(endpoint()).running; }));
    vt::transport_seams().call_clock = &rt::system_clock();
    vt::test::SeamsFixture::TearDown();
  }

  CasResult cas() { return service->mutable_cas(session, filled(1), filled(2), filled(3), 0); }
  CasResult load() { return service->mutable_load(session, filled(7), 0); }
  std::size_t sent() const { return server.calls(kCas).size(); }
  const std::string& endpoint() const { return channel->address(); }

  // Runs `calls` compare-and-swaps under one bound, the server taking them on the open
  // connection and refusing new ones from then on (so that nothing but an answer would show it);
  // the steps of the bound's length the call clock took until they all returned.
  int bounded(int calls, std::vector<CasResult>& results) {
    proxy.set_mode(TcpProxy::Mode::Refuse);
    refusing = true;
    const std::size_t before = sent();
    return vt::test::drive(
        call_clock, vt::transport_seams().local_server_wait,
        [&] {
          vt::LocalServerWait wait;
          for (int i = 0; i < calls; ++i) results.push_back(cas());
        },
        [&] { server.release_held(); }, 12,
        // The waiting call reaches the server before its bound runs out.
        [&](int steps) { eventually([&] { return sent() > before + steps; }); });
  }

  // Runs `calls` loads under one bound, moving the call clock to each wake-up of the waits on
  // it; how far the clock moved until they all returned.
  rt::Clock::duration bounded_loads(int calls, std::vector<CasResult>& results) {
    const auto start = call_clock.now();
    std::atomic<bool> done{false};
    std::thread runner([&] {
      vt::LocalServerWait wait;
      for (int i = 0; i < calls; ++i) results.push_back(load());
      done = true;
    });
    const bool ended = eventually([&] {
      if (done) return true;
      if (const auto wake = call_clock.next_wake()) {
        const auto completed = call_clock.sleep_count();
        call_clock.advance(*wake - call_clock.now());
        eventually([&] { return done || call_clock.sleep_count() != completed; });
      }
      return done.load();
    });
    EXPECT_TRUE(ended) << "the calls did not end";
    if (!ended) {
      proxy.set_mode(TcpProxy::Mode::Forward);
      call_clock.advance(std::chrono::hours(1));
    }
    runner.join();
    return call_clock.now() - start;
  }

  // One command's bound spent on the proxy while it passes nothing: the endpoint is marked. A
  // probe an earlier step started ends first: its answer, come within this bound, would count.
  void silent_bound() {
    ASSERT_TRUE(eventually([&] { return !vt::server_probes(endpoint()).running; }));
    proxy.set_mode(TcpProxy::Mode::Silent);
    std::vector<CasResult> results;
    bounded_loads(1, results);
    ASSERT_EQ(results.size(), 1u);
    ASSERT_FALSE(results[0]);
    ASSERT_TRUE(vt::endpoint_unanswered(endpoint()));
  }
};

void expect_timed_out(const std::vector<CasResult>& results, std::size_t count) {
  ASSERT_EQ(results.size(), count);
  for (const auto& r : results) {
    ASSERT_FALSE(r);
    EXPECT_TRUE(vt::is_call_timeout(r.error())) << r.error().to_string();
  }
}

}  // namespace

// Three calls of one command to a server that never answers: one wait of the bound in all (not
// three, nor a unary deadline of 30 s), the later calls not even sent.
TEST_F(ServerWait, TheCallsOfOneCommandShareOneShortBound) {
  std::vector<CasResult> results;
  EXPECT_EQ(bounded(3, results), 1);
  expect_timed_out(results, 3);
  EXPECT_NE(results[0].error().to_string().find("within 3000 ms"), std::string::npos)
      << results[0].error().to_string();
  EXPECT_LE(sent(), 1u);
}

// After a command's bound ran out on the endpoint, the next command's first call is still sent
// and spends that command's own bound; its later calls fail at once, unsent. An answer of the
// server lifts the mark.
TEST_F(ServerWait, AnUnansweredEndpointNeverHoldsTheNextCommandsCallsUnsent) {
  std::vector<CasResult> first;
  ASSERT_EQ(bounded(1, first), 1);

  std::vector<CasResult> next;
  EXPECT_EQ(bounded(2, next), 1) << "the next command did not ask the server";
  expect_timed_out(next, 2);
  EXPECT_EQ(sent(), 2u);

  auto answered = service->mutable_load(session, filled(9), 0);
  ASSERT_EQ(server.calls(kLoad).size(), 1u) << "an unbounded call was not sent";
  (void)answered;
  EXPECT_FALSE(vt::endpoint_unanswered(endpoint()));

  std::vector<CasResult> again;
  EXPECT_EQ(bounded(1, again), 1) << "the answer did not let the next command ask";
  expect_timed_out(again, 1);
}

// The mark of an unanswered endpoint lasts the seams' hold on the call clock: a command after it
// asks the server once more.
TEST_F(ServerWait, TheMarkOfAnUnansweredEndpointExpires) {
  std::vector<CasResult> first;
  ASSERT_EQ(bounded(1, first), 1);
  EXPECT_TRUE(vt::endpoint_unanswered(endpoint()));
  call_clock.advance(vt::transport_seams().unanswered_hold);
  EXPECT_FALSE(vt::endpoint_unanswered(endpoint()));
  std::vector<CasResult> later;
  EXPECT_EQ(bounded(1, later), 1) << "the command after the hold did not ask";
  expect_timed_out(later, 1);
}

// A call that needs no bound keeps the seams' deadline under a lifted bound, and outside one;
// under the bound, its time ends with the bound while nothing was heard from the server.
TEST_F(ServerWait, ALiftedBoundKeepsTheCallsOwnDeadline) {
  vt::LocalServerWait wait;
  {
    vt::FullServerWait lifted;
    EXPECT_EQ(vt::current_server_wait(), nullptr);
    vt::CallDeadline deadline;
    EXPECT_EQ(vt::call_deadline_length(), vt::transport_seams().call_deadline);
  }
  ASSERT_NE(vt::current_server_wait(), nullptr);
  vt::CallDeadline deadline;
  EXPECT_EQ(vt::call_time_left(std::chrono::hours(1)), vt::kLocalServerWait);
}

// A server whose every answer comes late while its connection answers at once: the call under a
// bound probes the server's connection (one new connection) at a third of the bound, not
// before, keeps waiting past the bound on the call clock, and returns the server's answer.
TEST_F(ServerWait, AHeldAnswerUnderABoundOutlivesTheBoundAndIsUsed) {
  const auto bound = vt::transport_seams().local_server_wait;
  const auto value = filled(0x22);
  server.set_default(kLoad, holding(value));
  server.hold_answers(true);
  const auto start = call_clock.now();
  const int connections = proxy.accepted();
  std::optional<CasResult> result;
  std::atomic<bool> done{false};
  std::thread runner([&] {
    vt::LocalServerWait wait;
    result = load();
    done = true;
  });

  ASSERT_TRUE(eventually([&] { return call_clock.next_wake() == start + bound / 3; }));
  EXPECT_EQ(vt::server_probes(endpoint()).started, 0u) << "probed on the fast path";
  EXPECT_EQ(proxy.accepted(), connections);
  call_clock.advance(bound / 3);
  ASSERT_TRUE(eventually([&] { return vt::server_probes(endpoint()).answered == 1; }));
  EXPECT_EQ(proxy.accepted(), connections + 1);

  call_clock.advance(bound);
  ASSERT_TRUE(eventually([&] {
    return call_clock.next_wake() == start + vt::transport_seams().unary_deadline;
  })) << "the call did not wait on past the bound";
  EXPECT_FALSE(done.load());
  EXPECT_GT(call_clock.now() - start, bound);

  // The answer is released once the server holds it.
  ASSERT_TRUE(eventually([&] { return server.calls(kLoad).size() == 1; }));
  server.release_held();
  runner.join();
  ASSERT_TRUE(result.has_value());
  ASSERT_TRUE(*result) << result->error().to_string();
  EXPECT_EQ(**result, value);
  EXPECT_EQ(vt::server_probes(endpoint()).started, 1u);
  EXPECT_FALSE(vt::endpoint_unanswered(endpoint()));
}

// An answer that comes at once under a bound opens no probe connection.
TEST_F(ServerWait, AQuickAnswerUnderABoundOpensNoProbe) {
  server.set_default(kLoad, holding(filled(0x23)));
  const int connections = proxy.accepted();
  vt::LocalServerWait wait;
  auto loaded = load();
  ASSERT_TRUE(loaded) << loaded.error().to_string();
  EXPECT_EQ(*loaded, filled(0x23));
  EXPECT_EQ(vt::server_probes(endpoint()).started, 0u);
  EXPECT_EQ(proxy.accepted(), connections);
}

// A stopped server: the first call fails at the bound on the call clock as not reaching the
// server (its probe never set up), the command's next call at once, unsent, with a text that
// claims no wait of its own.
TEST_F(ServerWait, AStoppedServerFailsAtTheBoundAsNotReached) {
  proxy.set_mode(TcpProxy::Mode::Silent);
  std::vector<CasResult> results;
  EXPECT_EQ(bounded_loads(2, results), vt::transport_seams().local_server_wait);
  expect_timed_out(results, 2);
  const std::string silent = results[0].error().to_string();
  EXPECT_TRUE(es::is_server_unreached(results[0].error())) << silent;
  EXPECT_NE(silent.find("within 3000 ms"), std::string::npos) << silent;
  const std::string unsent = results[1].error().to_string();
  EXPECT_TRUE(es::is_server_unreached(results[1].error())) << unsent;
  EXPECT_EQ(unsent.find("3000 ms"), std::string::npos) << unsent;
  const auto probes = vt::server_probes(endpoint());
  EXPECT_EQ(probes.started, 1u);
  EXPECT_EQ(probes.answered, 0u);
  EXPECT_TRUE(vt::endpoint_unanswered(endpoint()));
}

// Two calls of one command to a stopped server, the second started a third of the bound after
// the first (another task of the command): both end when the bound does, one bound in all.
TEST_F(ServerWait, OverlappingCallsToAStoppedServerCostOneBound) {
  const auto bound = vt::transport_seams().local_server_wait;
  proxy.set_mode(TcpProxy::Mode::Silent);
  const auto start = call_clock.now();
  std::optional<rt::TaskLocalSnapshot> command;
  std::atomic<bool> opened{false}, first_done{false}, second_done{false};
  std::optional<CasResult> first, second;
  std::thread a([&] {
    vt::LocalServerWait wait;
    command = rt::capture_task_locals();
    opened = true;
    first = load();
    first_done = true;
  });
  ASSERT_TRUE(eventually([&] { return opened && call_clock.next_wake() == start + bound / 3; }));
  call_clock.advance(bound / 3);
  ASSERT_TRUE(eventually([&] { return call_clock.next_wake() == start + bound; }));
  std::thread b([&] {
    rt::with_task_locals(*command, [&] { second = load(); });
    second_done = true;
  });
  ASSERT_TRUE(eventually([&] { return call_clock.sleepers() == 2; }));
  call_clock.advance(call_clock.next_wake().value_or(call_clock.now()) - call_clock.now());
  EXPECT_TRUE(eventually([&] { return first_done && second_done; }))
      << "a call outlived its command's bound";
  EXPECT_EQ(call_clock.now() - start, bound);
  call_clock.advance(std::chrono::hours(1));
  a.join();
  b.join();
  for (const auto* r : {&first, &second}) {
    ASSERT_TRUE(r->has_value() && !**r);
    EXPECT_TRUE(es::is_server_unreached((*r)->error())) << (*r)->error().to_string();
  }
}

// After a command spent its bound on the stopped server, the server answers again: the next
// command's call is sent and its answer used, whatever the mark the first one left.
TEST_F(ServerWait, AfterASilentBoundTheNextCommandReachesTheServerThatCameBack) {
  silent_bound();
  proxy.set_mode(TcpProxy::Mode::Forward);
  server.set_default(kLoad, holding(filled(0x24)));
  const auto before = server.calls(kLoad).size();
  vt::LocalServerWait wait;
  auto loaded = load();
  ASSERT_TRUE(loaded) << loaded.error().to_string();
  EXPECT_EQ(*loaded, filled(0x24));
  EXPECT_GT(server.calls(kLoad).size(), before);
  EXPECT_FALSE(vt::endpoint_unanswered(endpoint()));
}

// Whatever the server answers clears the mark, its statuses that map to an internal error
// included.
TEST_F(ServerWait, AnyAnswerOfTheServerClearsTheMark) {
  const struct {
    const char* name;
    Reply reply;
  } cases[] = {
      {"internal", Reply::status(grpc::StatusCode::INTERNAL, "boom")},
      {"unauthenticated", Reply::status(grpc::StatusCode::UNAUTHENTICATED, "who")},
      {"not found", Reply::status(grpc::StatusCode::NOT_FOUND)},
      {"a value", holding(filled(0x25))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    silent_bound();
    proxy.set_mode(TcpProxy::Mode::Forward);
    server.set_default(kLoad, c.reply);
    (void)load();
    EXPECT_FALSE(vt::endpoint_unanswered(endpoint()));
  }
}

// Early copies (a commit's uploads, which the push sends again) never hold a command up: to a
// server whose answers come late they end at the bound without a probe, and to an endpoint
// found silent lately they are not sent.
TEST_F(ServerWait, EarlyCopiesEndAtTheBoundAndSkipAMarkedEndpoint) {
  const auto bound = vt::transport_seams().local_server_wait;
  server.hold_answers(true);
  const auto start = call_clock.now();
  std::optional<CasResult> late;
  std::thread runner([&] {
    vt::LocalServerWait wait(vt::ServerWaitPurpose::EarlyCopies);
    late = load();
  });
  ASSERT_TRUE(eventually([&] { return call_clock.next_wake() == start + bound; }));
  call_clock.advance(bound);
  runner.join();
  ASSERT_TRUE(late.has_value() && !*late);
  EXPECT_TRUE(vt::is_call_timeout(late->error())) << late->error().to_string();
  EXPECT_EQ(vt::server_probes(endpoint()).started, 0u);
  server.hold_answers(false);
  server.release_held();

  silent_bound();
  proxy.set_mode(TcpProxy::Mode::Forward);
  {
    vt::LocalServerWait wait(vt::ServerWaitPurpose::EarlyCopies);
    auto skipped = service->mutable_cas(session, filled(1), filled(2), filled(3), 0);
    ASSERT_FALSE(skipped);
    EXPECT_TRUE(es::is_server_unreached(skipped.error())) << skipped.error().to_string();
  }
  // A call after it on the same connection is answered: the server would have read the copy.
  ASSERT_TRUE(load());
  EXPECT_EQ(server.calls(kCas).size(), 0u);
}

// Whether an error reached the server survives what the library does with it: a context, a set
// that lacks its kind, a copy, and a branch lookup that gives it another kind and keeps only its
// trace.
TEST(ServerUnreached, TheClassificationSurvivesWrappingConversionAndAChangeOfKind) {
  struct Case {
    const char* name;
    std::function<vt::TransportError()> make;
    bool unreached;
  };
  const Case cases[] = {
      {"silent under a bound", [] { return vt::server_silent_error(3000ms); }, true},
      {"after a spent bound", [] { return vt::bound_spent_error(); }, true},
      {"connection refused", [] { return vt::transport_error_disconnected(); }, true},
      {"connection lost",
       [] { return vt::connection_lost_error(grpc::Status(grpc::StatusCode::UNAVAILABLE, "x")); },
       true},
      {"full deadline", [] { return vt::call_timed_out(60000ms); }, false},
      {"not found",
       [] {
         return vt::transport_error_from_status(grpc::Status(grpc::StatusCode::NOT_FOUND, ""));
       },
       false},
      {"server internal",
       [] {
         return vt::transport_error_from_status(grpc::Status(grpc::StatusCode::INTERNAL, "x"));
       },
       false},
      {"cancelled", [] { return vt::call_cancelled(); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(es::is_server_unreached(c.make()), c.unreached);
    EXPECT_EQ(es::is_server_unreached(vt::duplicate_transport_error(c.make())), c.unreached);
    auto wrapped = es::with_context<es::BranchError>(
        std::expected<void, vt::TransportError>(std::unexpect, c.make()),
        "Failed to get information from remote");
    EXPECT_EQ(es::is_server_unreached(wrapped.error()), c.unreached) << wrapped.error().to_string();
    auto lacking = es::convert<es::PathError>(c.make());
    EXPECT_EQ(es::is_server_unreached(lacking), c.unreached) << lacking.to_string();
    es::TracedError renamed = std::move(static_cast<es::TracedError&>(wrapped.error()))
                                  .into_text_kind(es::kinds::BranchNotFound{"srv2"});
    auto as_branch = es::try_from_erased<es::BranchError>(std::move(renamed));
    ASSERT_TRUE(as_branch);
    EXPECT_EQ(as_branch->to_string(), "branch not found: srv2");
    EXPECT_EQ(es::is_server_unreached(*as_branch), c.unreached);
  }
}
