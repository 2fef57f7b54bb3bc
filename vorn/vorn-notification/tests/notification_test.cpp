/*
 * Tests the notification wire code and the client that subscribes to a repository's stream. The
 * wire tests decode bytes from the generated protobuf classes and hand-written malformed bytes.
 * The client tests mostly talk to a ScriptedServer, with a manual clock and zero jitter placed in
 * the transport seams so that retry waits can be compared exactly. Emitted events reach the
 * fixture's list through the execution context, while log lines are read from a LogCapture. Event
 * loops run on their own threads, so a test waits for a named event before it reads the list, and
 * subscriptions must end before their server does.
 */
#include <grpcpp/create_channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "facilities/runtime/clock.hpp"
#include "testing/vorn_log_capture.hpp"
#include "vorn-grpc-server/python_peer.hpp"
#include "vorn-grpc-server/scripted_server.hpp"
#include "vorn-notification/client.hpp"
#include "vorn-revision/execution_context.hpp"
#include "vorn-transport/call_frame.hpp"
#include "vorn-transport/connection_credentials.hpp"
#include "vorn-transport/seams.hpp"
#include "vorn-transport/service_factory.hpp"
#include "vorn/notification/notification.pb.h"

namespace vorn::notification {
namespace {

namespace pb = vorn::notification::messages;
namespace vt = vorn::transport;

// gRPC frees the completion queue behind its callback API when the last channel that used it
// goes, and a channel made while that queue's threads still finish can stop the process
// ("assertion failed: prior > 0"). Every test here frees all of its channels, so one channel
// that used the queue (one call that fails at once) is kept for the whole run.
class CallbackQueueKeeper : public ::testing::Environment {
 public:
  void SetUp() override {
    channel_ = grpc::CreateChannel("127.0.0.1:1", grpc::InsecureChannelCredentials());
    // A deadline that has already come makes the call fail at once, so nothing has to listen on
    // port 1. The call's result is ignored; having used the queue is what counts.
    context_.set_deadline(std::chrono::system_clock::now());
    grpc::GenericStub stub(channel_);
    grpc::Slice empty;
    // One empty slice makes a valid message of zero bytes.
    request_ = grpc::ByteBuffer(&empty, 1);
    std::promise<void> done;
    stub.UnaryCall(&context_, "/keeper/Keep", grpc::StubOptions(), &request_, &response_,
                   [&done](grpc::Status) { done.set_value(); });
    // The callback refers to the local promise, so SetUp must not return before it has run. The
    // context and both buffers are members because gRPC needs them for as long as the call lasts.
    done.get_future().wait();
  }

 private:
  // Holding this reference until the environment is destroyed is what keeps the queue alive
  // between tests.
  std::shared_ptr<grpc::Channel> channel_;
  grpc::ClientContext context_;
  grpc::ByteBuffer request_, response_;
};
// Registered by a static initializer, so it is in place before the tests start. GoogleTest takes
// ownership of the object, which is why nothing here deletes it; the variable exists just to run
// the call.
[[maybe_unused]] ::testing::Environment* const g_keeper =
    ::testing::AddGlobalTestEnvironment(new CallbackQueueKeeper);
using std::chrono::milliseconds;
using testing_support::LogCapture;
using vorn::testing::ScriptedServer;
using vorn::testing::StreamPeer;
using vorn::testing::StreamScript;

// Both the scripted handler and the stream counts use this value, taken from the client's own
// constant, so they follow it if the method path changes.
const std::string kMethod(kSubscribeMethod);

// Gives `count` consecutive byte values starting at `from`: bytes(0x30, 16) is 0x30 to 0x3f. Since
// neighbouring bytes differ, a shifted or cut field shows up in a comparison.
std::string bytes(int from, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += static_cast<char>(from + i);
  return out;
}

// ---- wire -------------------------------------------------------------------------------

TEST(NotificationWire, EventsDecodeAsTheGeneratedClassesWriteThem) {
  pb::Event e;
  e.set_id("ev-1");
  e.mutable_time()->set_seconds(1'700'000'000);
  // A negative value goes out as a ten-byte varint, which exercises the narrowing to 32 bits in
  // the Timestamp decoder.
  e.mutable_time()->set_nanos(-5);
  e.set_repository(bytes(1, 16));
  auto* pushed = e.mutable_branch_pushed();
  // Longer than the 32 bytes the client reports for a revision. The wire layer must return all 40,
  // because fitting the length is left to the client.
  pushed->set_revision(bytes(0x20, 40));
  pushed->set_revision_number(77);
  pushed->set_branch(bytes(0x60, 16));
  pushed->set_user_id("ana");
  auto got = decode_event(e.SerializeAsString());
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->id, "ev-1");
  ASSERT_TRUE(got->time);
  EXPECT_EQ(got->time->seconds, 1'700'000'000);
  EXPECT_EQ(got->time->nanos, -5);
  EXPECT_EQ(got->repository, bytes(1, 16));
  const auto& p = std::get<BranchPushed>(got->event);
  EXPECT_EQ(p.revision, bytes(0x20, 40));
  EXPECT_EQ(p.revision_number, 77u);
  EXPECT_EQ(p.user_id, "ana");

  pb::Event locked;
  auto* l = locked.mutable_resource_locked();
  l->set_user_id("bo");
  for (const char* path : {"a/b.psd", "c.fbx"}) {
    auto* r = l->add_resources();
    r->set_branch(bytes(9, 16));
    r->set_description(path);
  }
  auto lk = decode_event(locked.SerializeAsString());
  ASSERT_TRUE(lk);
  const auto& rl = std::get<ResourceLocked>(lk->event);
  ASSERT_EQ(rl.resources.size(), 2u);
  // Checking the second entry shows that repeated resources are appended in wire order and not
  // merged into one.
  EXPECT_EQ(rl.resources[1].description, "c.fbx");

  pb::Event other;
  other.mutable_other()->set_type("x.y");
  other.mutable_other()->mutable_payload()->set_type_url("t/u");
  other.mutable_other()->mutable_payload()->set_value("\x01\x02");
  auto ot = decode_event(other.SerializeAsString());
  ASSERT_TRUE(ot);
  EXPECT_EQ(event_debug_text(*ot),
            "Event { id: \"\", time: None, repository: b\"\", event: Some(Other(ExtensionEvent { "
            "r#type: \"x.y\", payload: Some(Any { type_url: \"t/u\", value: b\"\\x01\\x02\" }) "
            "})) }");

  pb::SubscribeRequest request;
  request.set_repository(bytes(3, 16));
  EXPECT_EQ(encode_subscribe_request(bytes(3, 16)), request.SerializeAsString());
  EXPECT_EQ(encode_subscribe_request(""), "");
}

TEST(NotificationWire, EdgeAndMalformedMessages) {
  // No alternative; an unknown field 11; a repeated alternative merges, another replaces.
  auto empty = decode_event(std::string("\x0a\x01x", 3));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(std::holds_alternative<std::monostate>(empty->event));
  // 5a is field 11, which is passed over with its two bytes; 42 is field 8, a BranchDeleted whose
  // branch has length zero.
  auto unknown = decode_event(std::string("\x5a\x02zz\x42\x02\x0a\x00", 8));
  ASSERT_TRUE(unknown);
  EXPECT_TRUE(std::holds_alternative<BranchDeleted>(unknown->event));
  // BranchPushed{user_id "a"} then BranchPushed{revision_number 5}: one message with both.
  auto merged =
      decode_event(std::string("\x2a\x03\x22\x01"
                               "a"
                               "\x2a\x02\x10\x05",
                               9));
  ASSERT_TRUE(merged);
  EXPECT_EQ(std::get<BranchPushed>(merged->event).user_id, "a");
  EXPECT_EQ(std::get<BranchPushed>(merged->event).revision_number, 5u);
  // 2a is field 5, BranchPushed, and 4a is field 9, BranchCreated with an empty body. The later
  // alternative wins although it carries no data.
  auto replaced = decode_event(std::string("\x2a\x02\x10\x05\x4a\x00", 6));
  ASSERT_TRUE(replaced);
  EXPECT_TRUE(std::holds_alternative<BranchCreated>(replaced->event));

  // Each row has the input, text the error must contain, and whether protobuf's own parser refuses
  // it too. In the last row 32 opens a ResourceLocked, 12 a resource of two bytes, and 1a its
  // description, whose length byte 80 announces another byte that isn't there.
  struct Bad {
    std::string bytes, text;
    bool oracle_refuses;  // the generated classes keep a field of another wire type unknown
  } bad[] = {
      {std::string("\x08\x01", 2), "Event.id", false},                 // id as a varint
      {std::string("\x0a\x02\xff\xfe", 4), "Event.id", true},          // not UTF-8
      {std::string("\x2a\x05\x22\x01", 4), "", true},                  // length past the end
      {std::string("\x32\x04\x12\x02\x1a\x80", 6), "Resource", true},  // cut inside
  };
  for (const auto& b : bad) {
    auto got = decode_event(b.bytes);
    ASSERT_FALSE(got) << b.text;
    EXPECT_NE(got.error().text().find(b.text), std::string::npos) << got.error().text();
    // The generated parser checks the table itself: it accepts the first row, where this decoder
    // is stricter about wire types, and refuses the other three.
    pb::Event oracle;
    EXPECT_EQ(oracle.ParseFromString(b.bytes), !b.oracle_refuses) << b.text;
  }
}

// ---- client -----------------------------------------------------------------------------

// The events a call received, in order (name, payload).
struct Events {
  // Written by the emit hook, which may run on an event loop's thread, and read by the test's
  // thread, hence the mutex.
  std::mutex mu;
  std::vector<std::pair<std::string, nlohmann::json>> list;
  std::vector<std::string> names() {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (auto& [n, p] : list) out.push_back(n);
    return out;
  }
  // Takes the lock through names(), so it must not be called with `mu` already held; std::mutex
  // can't be locked twice by one thread.
  std::size_t count(const std::string& name) {
    auto n = names();
    return std::count(n.begin(), n.end(), name);
  }
};

class NotificationClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& seams = vt::transport_seams();
    seams.clock = &clock_;
    // Without jitter the backoff is exact, and the waits can be compared as whole lists.
    seams.jitter = [] { return 0u; };
    context_ = std::make_shared<revision::ExecutionContext>();
    // The hook captures the fixture, so the event loops that use it have to end before the fixture
    // is destroyed. Parsing the payload also checks it, since nlohmann::json throws on malformed
    // JSON.
    context_->emit = [this](std::string_view name, std::string_view payload) {
      std::lock_guard lock(events_.mu);
      events_.list.emplace_back(std::string(name), nlohmann::json::parse(payload));
    };
    // Setting the first and the last of the 16 bytes gives ab, fourteen zero bytes and 01, so a
    // reversed or shortened id wouldn't match the expected hex text.
    repository_[0] = 0xab;
    repository_[15] = 0x01;
    register_default_notification_services();
  }
  void TearDown() override {
    reset_subscriptions_for_tests();
    auto& seams = vt::transport_seams();
    // The seams hold a plain pointer to the fixture's clock, or to a test's local one, so it must
    // be replaced before the fixture goes.
    seams.clock = &facilities::runtime::system_clock();
    seams.jitter = nullptr;
  }
  std::shared_ptr<vt::RemoteConnection> connection(const std::string& address,
                                                   std::optional<std::string> url = {}) {
    vt::EnvironmentConfig env;
    // An absent url leaves the environment without an endpoint, while an empty one sets an
    // endpoint with an empty url. The two are kept apart because a later test needs the second
    // case.
    if (url) {
      env.endpoint.emplace();
      env.endpoint->notification_url = url;
    }
    return std::make_shared<vt::RemoteConnection>(address,
                                                  std::make_shared<vt::GrpcServiceFactory>(), "",
                                                  "", vt::ConnectionCredentials::create(), env);
  }
  // Runs `fn` as part of the test's call.
  template <class F>
  auto in_call(F&& fn) {
    // Subscribing inside this context is how the subscription's events reach events_.
    // Unsubscribing and stopping are done outside it.
    return revision::with_execution_context(context_, std::forward<F>(fn));
  }
  // Spins, with no time limit, until at least one event of that name is in the list. It takes the
  // events lock on each turn, so the caller must not hold it.
  void wait_for_event(const std::string& name) {
    while (events_.count(name) == 0) std::this_thread::yield();
  }
  // Takes the clock as an argument because the retry test uses a new clock for each case in place
  // of the fixture's.
  static std::vector<milliseconds> waits(const facilities::runtime::ManualClock& clock) {
    std::vector<milliseconds> out;
    for (auto d : clock.sleeps()) out.push_back(std::chrono::duration_cast<milliseconds>(d));
    return out;
  }
  // A server whose Subscribe calls are refused with `refusals` in turn (then accepted) and
  // whose accepted calls get `events`, then the end when `end` is set.
  void serve(ScriptedServer& server, std::vector<grpc::StatusCode> refusals,
             std::vector<std::string> events, bool end = true) {
    StreamScript script;
    // The index counts opened streams from 0, so two refusals turn away streams 0 and 1 and let
    // stream 2 in. The lambdas copy their captures because the server runs them after this
    // function has returned.
    script.on_open = [refusals](std::size_t index) {
      if (index < refusals.size()) return grpc::Status(refusals[index], "refused here");
      return grpc::Status::OK;
    };
    // Events go out once the client's request has arrived, not when the stream opens.
    script.on_message = [events, end](const std::shared_ptr<StreamPeer>& peer, const std::string&) {
      for (const auto& e : events) peer->write(e);
      if (end) peer->finish();
    };
    // The client closing its sending side has no effect, so with `end` false an accepted stream
    // stays open until the client leaves it.
    script.on_half_close = [](const std::shared_ptr<StreamPeer>&) {};
    server.stream(kMethod, script);
  }

  facilities::runtime::ManualClock clock_;
  std::shared_ptr<revision::ExecutionContext> context_;
  Events events_;
  RepositoryId repository_{};
};

// Events are written by the generated classes, so the client is tested against protobuf's own
// encoder.
std::string event_bytes(const std::function<void(pb::Event&)>& fill) {
  pb::Event e;
  fill(e);
  return e.SerializeAsString();
}

TEST_F(NotificationClientTest, StreamedNotificationsBecomeEventsInOrder) {
  ScriptedServer server;
  const std::vector<std::string> stream = {
      event_bytes([](pb::Event& e) {
        // A revision is 32 bytes and a branch 16. The 20 and 8 bytes sent here are too short, and
        // the client reports zeros for the whole value, not a padded one.
        e.mutable_branch_pushed()->set_revision(bytes(1, 20));  // short: zeros
        e.mutable_branch_pushed()->set_branch(bytes(1, 8));
        e.mutable_branch_pushed()->set_revision_number(3);
        e.mutable_branch_pushed()->set_user_id("ana");
      }),
      event_bytes([](pb::Event& e) {
        // 40 bytes are cut to the first 32, which are 01 to 20 in hex, and the 20 branch bytes to
        // the first 16, 10 to 1f.
        e.mutable_branch_pushed()->set_revision(bytes(1, 40));  // long: cut
        e.mutable_branch_pushed()->set_branch(bytes(0x10, 20));
      }),
      event_bytes([](pb::Event& e) { e.mutable_resource_locked()->set_user_id("bo"); }),
      event_bytes([](pb::Event& e) {
        auto* u = e.mutable_resource_unlocked();
        u->set_user_id("cy");
        // The emitted event has a single branch and a list of paths, so both resources are given
        // the same branch here.
        for (const char* p : {"x.psd", "y/z.fbx"}) {
          auto* r = u->add_resources();
          r->set_branch(bytes(0x30, 16));
          r->set_description(p);
        }
      }),
      event_bytes([](pb::Event& e) { e.mutable_branch_deleted()->set_branch(bytes(2, 16)); }),
      event_bytes([](pb::Event& e) { e.mutable_branch_created()->set_branch(bytes(3, 16)); }),
      event_bytes([](pb::Event& e) { e.mutable_other()->set_type("ext"); }),
      event_bytes([](pb::Event& e) { e.mutable_obliterate()->set_repository("r"); }),
      event_bytes([](pb::Event& e) { e.set_id("nothing"); }),
  };
  serve(server, {}, stream);
  LogCapture logs;
  auto c = connection(server.address());
  auto sub =
      in_call([&] { return GrpcNotificationClient(server.address(), c).subscribe(repository_); });
  ASSERT_TRUE(sub) << sub.error().to_string();
  wait_for_event("notificationUnsubscribed");
  EXPECT_FALSE(sub->active());
  const std::string repo_hex = "ab000000000000000000000000000001";
  const std::string zeros32(32, '0');
  // Held to the end because the list is read directly below; names() and count() would block here.
  std::lock_guard lock(events_.mu);
  const auto& ev = events_.list;
  // Nine events are streamed but eight emitted: six of the nine have an event of their own, and
  // the subscribed and unsubscribed events enclose them.
  ASSERT_EQ(ev.size(), 8u);
  EXPECT_EQ(ev[0].first, "notificationSubscribed");
  EXPECT_EQ(ev[0].second["repository"], repo_hex);
  EXPECT_EQ(ev[1].first, "notificationBranchPushed");
  EXPECT_EQ(ev[1].second["revision"], std::string(64, '0'));
  EXPECT_EQ(ev[1].second["branch"], zeros32);
  EXPECT_EQ(ev[1].second["revisionNumber"], 3);
  EXPECT_EQ(ev[1].second["userId"], "ana");
  EXPECT_EQ(ev[2].second["revision"],
            "0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20");
  EXPECT_EQ(ev[2].second["branch"], "101112131415161718191a1b1c1d1e1f");
  EXPECT_EQ(ev[3].first, "notificationResourceLocked");
  EXPECT_EQ(ev[3].second["branch"], zeros32);
  EXPECT_EQ(ev[3].second["paths"], nlohmann::json::array());
  EXPECT_EQ(ev[4].first, "notificationResourceUnlocked");
  EXPECT_EQ(ev[4].second["paths"], (nlohmann::json{"x.psd", "y/z.fbx"}));
  EXPECT_EQ(ev[4].second["branch"], "303132333435363738393a3b3c3d3e3f");
  EXPECT_EQ(ev[5].first, "notificationBranchDeleted");
  EXPECT_EQ(ev[6].first, "notificationBranchCreated");
  EXPECT_EQ(ev[7].first, "notificationUnsubscribed");
  // The extension, the obliteration and the empty event are only logged.
  EXPECT_EQ(logs.count_prefix("Processing notification event "), stream.size());
  // Leaves out the lines for single events and for connecting, so what remains is the life of one
  // subscription, whose order is fixed.
  std::vector<std::string> order;
  for (const auto& r : logs.records())
    if (r.target == "vorn_notification::client" && r.message.rfind("Processing", 0) != 0 &&
        r.message.rfind("Connecting", 0) != 0)
      order.push_back(r.message);
  EXPECT_EQ(order,
            (std::vector<std::string>{"Attempt 1 to subscribe to repository stream " + repo_hex,
                                      "Subscription to stream successful",
                                      "Entering notification event loop for " + repo_hex,
                                      "Notification stream closed for " + repo_hex,
                                      "Exiting notification event loop for " + repo_hex}));
  // Stopping must also work on a subscription whose stream has already ended.
  stop_subscription(std::move(*sub));
}

// A message above the response limit ends the stream as oversized; nothing of it is decoded.
TEST_F(NotificationClientTest, AMessageAboveTheLimitEndsTheStream) {
  ScriptedServer server;
  // One byte above the limit, which is why the log line below reports 4194305 against a limit of
  // 4194304. The server doesn't finish the stream, so the end has to come from the client.
  serve(server, {}, {std::string(vt::kDefaultResponseLimit + 1, '\x0a')}, false);
  LogCapture logs;
  auto c = connection(server.address());
  auto sub =
      in_call([&] { return GrpcNotificationClient(server.address(), c).subscribe(repository_); });
  ASSERT_TRUE(sub) << sub.error().to_string();
  wait_for_event("notificationUnsubscribed");
  EXPECT_EQ(logs.count_prefix("Processing notification event "), 0u);
  EXPECT_EQ(logs.count_prefix("Failed to receive notification event: code: 'Operation was "
                              "attempted past the valid range', message: \"Error, decoded message "
                              "length too large: found 4194305 bytes"),
            1u);
  stop_subscription(std::move(*sub));
}

TEST_F(NotificationClientTest, RefusedSubscriptionsRetryUntilTheirLimitOrUnauthenticated) {
  using C = grpc::StatusCode;
  // The wait doubles from 100 ms and is capped at 1000 ms: 800 would be followed by 1600, so it
  // stays at 1000 from the fifth on. Eleven attempts have ten waits between them.
  const std::vector<milliseconds> full = {
      milliseconds(100),  milliseconds(200),  milliseconds(400),  milliseconds(800),
      milliseconds(1000), milliseconds(1000), milliseconds(1000), milliseconds(1000),
      milliseconds(1000), milliseconds(1000)};
  // `attempts` includes the one that succeeds: two refusals and then an accepted stream make
  // three. UNAUTHENTICATED ends the subscribe after the first attempt, while PERMISSION_DENIED is
  // retried like an unreachable service.
  struct Case {
    std::vector<C> refusals;
    std::size_t attempts;
    std::string error;  // empty: subscribed
    std::vector<milliseconds> waits;
  } cases[] = {
      {{C::UNAUTHENTICATED}, 1, "not authorized for notifications: ", {}},
      {std::vector<C>(11, C::PERMISSION_DENIED), 11, "subscribing to stream", full},
      {std::vector<C>(11, C::UNAVAILABLE), 11, "subscribing to stream", full},
      {{C::UNAVAILABLE, C::INTERNAL}, 3, "", {milliseconds(100), milliseconds(200)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.attempts);
    // A clock collects its sleeps, so each case gets its own and sees just its own waits.
    facilities::runtime::ManualClock clock;
    vt::transport_seams().clock = &clock;
    ScriptedServer server;
    serve(server, c.refusals, {}, false);
    LogCapture logs;
    auto sub = in_call([&] {
      return GrpcNotificationClient(server.address(), connection(server.address()))
          .subscribe(repository_);
    });
    EXPECT_EQ(logs.count_prefix("Attempt "), c.attempts);
    // A successful attempt logs no failure, so the count is the smaller of refusals and attempts:
    // 1 of 1, 11 of 11, and 2 of 3.
    EXPECT_EQ(logs.count_prefix("Subscription to stream failure: "),
              c.refusals.size() < c.attempts ? c.refusals.size() : c.attempts);
    // The retries open new streams on a connection made once, so this line doesn't repeat.
    EXPECT_EQ(logs.count_prefix("Connecting to notification endpoint "), 1u);
    EXPECT_EQ(waits(clock), c.waits);
    EXPECT_EQ(server.streams_opened(kMethod), c.attempts);
    if (c.error.empty()) {
      ASSERT_TRUE(sub) << sub.error().to_string();
      EXPECT_TRUE(sub->active());
      // The server holds this stream open, so the subscription is stopped here, before the case's
      // server and clock are destroyed.
      stop_subscription(std::move(*sub));
      continue;
    }
    ASSERT_FALSE(sub);
    EXPECT_EQ(sub.error().to_string().rfind(c.error, 0), 0u) << sub.error().to_string();
  }
}

// Binds to port 0 so that the system picks a free port, reads the number back and closes the
// socket. It never listened, so a connection to that port is refused.
int closed_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t n = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  ::close(fd);
  return ntohs(a.sin_port);
}

TEST_F(NotificationClientTest, AnEndpointThatRefusesConnectionsIsTriedElevenTimes) {
  const std::string endpoint = "grpc://127.0.0.1:" + std::to_string(closed_port());
  LogCapture logs;
  auto sub = in_call([&] {
    return GrpcNotificationClient(endpoint, connection(endpoint)).subscribe(repository_);
  });
  ASSERT_FALSE(sub);
  EXPECT_EQ(sub.error().to_string().rfind("connecting to notification service: ", 0), 0u)
      << sub.error().to_string();
  // count compares the whole message where count_prefix would match all eleven lines. The first
  // try has no attempt number; tries 2 to 11 carry theirs.
  EXPECT_EQ(logs.count("Connecting to notification endpoint " + endpoint), 1u);
  for (int attempt = 2; attempt <= 11; ++attempt)
    EXPECT_EQ(logs.count("Connecting to notification endpoint " + endpoint + " (attempt " +
                         std::to_string(attempt) + ")"),
              1u);
  // These lines belong to the subscribe step, which isn't reached while connecting fails.
  EXPECT_EQ(logs.count_prefix("Attempt "), 0u);
  EXPECT_EQ(waits(clock_).size(), 10u);
}

TEST_F(NotificationClientTest, AnAttemptThatEndsAbnormallyFailsTheSubscribeWithoutRetry) {
  ScriptedServer server;
  serve(server, {}, {}, false);
  auto c = connection(server.address());
  const ConnectionSource source =
      [c]() -> std::expected<std::shared_ptr<vt::RemoteConnection>, TransportError> { return c; };
  // The seam runs after the attempt is logged but before a stream is opened, as the counts below
  // show: one attempt line and no stream.
  set_subscribe_attempt_seam([] { throw std::runtime_error("attempt lost"); });
  LogCapture logs;
  auto failed = in_call([&] { return subscribe_notifications(repository_, source); });
  // Cleared before the first assertion, because a failing ASSERT leaves the test at once and the
  // throwing seam would stay set for the tests after it.
  set_subscribe_attempt_seam({});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string().rfind("subscribing to notification stream", 0), 0u)
      << failed.error().to_string();
  EXPECT_EQ(logs.count_prefix("Attempt "), 1u);
  EXPECT_EQ(logs.count_prefix("Subscription to stream failure: "), 0u);
  // No recorded wait means no retry: an exception ends the subscribe, unlike a refused status,
  // which is tried again.
  EXPECT_TRUE(waits(clock_).empty());
  EXPECT_EQ(server.streams_opened(kMethod), 0u);
  // Nothing was registered, and the next subscribe opens its stream as usual.
  auto none = unsubscribe_notifications(repository_);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().to_string(), "notifications not available when offline");
  ASSERT_TRUE(in_call([&] { return subscribe_notifications(repository_, source); }));
  wait_for_event("notificationSubscribed");
  EXPECT_EQ(server.streams_opened(kMethod), 1u);
  ASSERT_TRUE(unsubscribe_notifications(repository_));
}

TEST_F(NotificationClientTest, CancellingAWaitingLoopEndsItQuietly) {
  ScriptedServer server;
  serve(server, {}, {}, false);  // accepted, then silent
  LogCapture logs;
  auto sub = in_call([&] {
    return GrpcNotificationClient(server.address(), connection(server.address()))
        .subscribe(repository_);
  });
  ASSERT_TRUE(sub);
  wait_for_event("notificationSubscribed");
  stop_subscription(std::move(*sub));
  // Read without waiting, which relies on stop_subscription returning after the loop has emitted
  // its last event.
  EXPECT_EQ(events_.names(),
            (std::vector<std::string>{"notificationSubscribed", "notificationUnsubscribed"}));
  EXPECT_EQ(logs.count_prefix("Exiting notification event loop for "), 1u);
  // Cancelling is neither an end of stream nor an error, so the loop logs its exit line and
  // neither of these two.
  EXPECT_EQ(logs.count_prefix("Notification stream closed for "), 0u);
  EXPECT_EQ(logs.count_prefix("Failed to receive notification event: "), 0u);
}

TEST_F(NotificationClientTest, SubscribeAndUnsubscribeKeepOneSubscriptionPerRepository) {
  ScriptedServer server;
  serve(server, {}, {}, false);
  auto c = connection(server.address());
  const ConnectionSource source =
      [&]() -> std::expected<std::shared_ptr<vt::RemoteConnection>, TransportError> { return c; };
  LogCapture logs;
  ASSERT_TRUE(in_call([&] { return subscribe_notifications(repository_, source); }));
  EXPECT_EQ(logs.count_prefix("Subscribed to repository notifications for "), 1u);
  // A running subscription answers at once: no call, no log line. Its event loop logs its
  // first line on its own thread, so that line is awaited before counting.
  while (logs.count_prefix("Entering notification event loop for ") == 0) std::this_thread::yield();
  const auto lines = logs.records().size();
  ASSERT_TRUE(in_call([&] { return subscribe_notifications(repository_, source); }));
  EXPECT_EQ(logs.records().size(), lines);
  EXPECT_EQ(server.streams_opened(kMethod), 1u);

  ASSERT_TRUE(unsubscribe_notifications(repository_));
  auto again = unsubscribe_notifications(repository_);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().to_string(), "notifications not available when offline");

  // A stream the server ended leaves an inactive entry: the next subscribe discards it.
  ScriptedServer closing;
  serve(closing, {}, {}, true);
  auto cc = connection(closing.address());
  const ConnectionSource closing_source =
      [&]() -> std::expected<std::shared_ptr<vt::RemoteConnection>, TransportError> { return cc; };
  // The unsubscribe above already emitted one unsubscribed event, so the wait that follows asks
  // for two; the second tells that this stream has ended.
  ASSERT_TRUE(in_call([&] { return subscribe_notifications(repository_, closing_source); }));
  while (events_.count("notificationUnsubscribed") < 2) std::this_thread::yield();
  ASSERT_TRUE(in_call([&] { return subscribe_notifications(repository_, closing_source); }));
  EXPECT_EQ(logs.count_prefix("Discarding inactive notification subscription for "), 1u);
  EXPECT_EQ(closing.streams_opened(kMethod), 2u);
  ASSERT_TRUE(unsubscribe_notifications(repository_));  // an ended one, too

  struct Case {
    ConnectionSource source;
    std::string error;
  } cases[] = {
      {[]() -> std::expected<std::shared_ptr<vt::RemoteConnection>, TransportError> {
         // The source's own reason, "refused", doesn't reach the caller, who gets the offline
         // message.
         return std::unexpected(TransportError::from_message("refused"));
       },
       "notifications not available when offline"},
      {[&]() -> std::expected<std::shared_ptr<vt::RemoteConnection>, TransportError> {
         return connection(server.address(), "127.0.0.1:1");  // no scheme
       },
       "notification service type not supported"},
      {[&]() -> std::expected<std::shared_ptr<vt::RemoteConnection>, TransportError> {
         return connection("ftp://127.0.0.1:1", "");  // an empty url: the address
       },
       "notification service type not supported"},
  };
  for (const auto& c : cases) {
    auto got = in_call([&] { return subscribe_notifications(repository_, c.source); });
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().to_string(), c.error);
  }
  // The environment's notification url wins over the address.
  ASSERT_TRUE(in_call([&] {
    return subscribe_notifications(
        repository_, [&]() -> std::expected<std::shared_ptr<vt::RemoteConnection>, TransportError> {
          return connection("ftp://nowhere", server.address());
        });
  }));
  // The first subscribe and this one make two. The repeated subscribe in between was answered by
  // the running subscription and created no client.
  EXPECT_EQ(logs.count("Creating notification client for endpoint: " + server.address()), 2u);
  EXPECT_EQ(server.streams_opened(kMethod), 2u);
  // TearDown resets as well, but it runs after the servers local to this test have been destroyed.
  reset_subscriptions_for_tests();  // before the servers go
}

// One Subscribe against a second implementation of the protocol: Python's gRPC with generic
// handlers, which sends one branch-created event for the requested repository and ends.
TEST_F(NotificationClientTest, OneSubscriptionAgainstASecondPeer) {
  auto peer = vorn::testing::start_python_peer(QM_STORAGE_PEER_SCRIPT);
  if (!peer) GTEST_SKIP() << "python3 with grpcio is not available";
  const std::string line = peer->port;
  {
    // The inner scope destroys the subscription and releases the events lock before the peer is
    // stopped.
    const std::string address = "grpc://127.0.0.1:" + line;
    auto sub = in_call([&] {
      return GrpcNotificationClient(address, connection(address)).subscribe(repository_);
    });
    ASSERT_TRUE(sub) << sub.error().to_string();
    wait_for_event("notificationUnsubscribed");
    std::lock_guard lock(events_.mu);
    // The subscribed event, the one event the peer sends, and the unsubscribed event.
    ASSERT_EQ(events_.list.size(), 3u);
    EXPECT_EQ(events_.list[1].first, "notificationBranchCreated");
    // The peer sends the requested repository id back as the branch, so this value shows that the
    // request bytes arrived unchanged.
    EXPECT_EQ(events_.list[1].second["branch"], "ab000000000000000000000000000001");
  }
  EXPECT_TRUE(peer->stop());
}

}  // namespace
}  // namespace vorn::notification
