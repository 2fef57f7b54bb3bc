// The attempt loop, throttling and reconnection over real loopback sockets.
#include <gtest/gtest.h>

#include <thread>

#include "support.hpp"
#include "vorn-grpc-server/scripted_server.hpp"
#include "vorn-grpc-server/tcp_proxy.hpp"
#include "vorn-transport/admin_client.hpp"
#include "vorn-transport/environment_client.hpp"
#include "vorn-transport/lock_client.hpp"
#include "vorn-transport/remote_connection.hpp"
#include "vorn-transport/service_factory.hpp"

namespace vt = vorn::transport;
namespace es = vorn::error_set;
using vorn::testing::Reply;
using vorn::testing::ScriptedServer;
using vorn::testing::TcpProxy;
using namespace std::chrono_literals;

namespace {
const std::string kStatus = "/hvc.lock.LockService/Status";
const std::string kUnlock = "/hvc.lock.LockService/Unlock";
const std::string kEnv(vt::kEnvironmentGetMethod);
const std::string kObliterate = "/hvc.rpc.AdminService/Obliterate";

// Builds a message of exactly `total` bytes by trying body sizes downwards from total - 2, the
// room left by the tag byte and the shortest length prefix. For 200, body 198 needs a two-byte
// prefix and gives 201, so 197 is taken: 1 + 2 + 197. `total` must be at least 2 and a size that
// one such field can have; 130 is not, as bodies 128 and 127 give 131 and 129.
std::string filler_message(std::size_t total) {
  // One unknown length-delimited field (number 15) of `total` bytes in all.
  for (std::size_t body = total - 2;; --body) {
    // 15 is the highest field number whose tag still fits in one byte, which the starting value
    // total - 2 counts on.
    std::string head(1, static_cast<char>(15 << 3 | 2));
    std::size_t n = body;
    // Varint length: seven bits per byte, lowest first, with the high bit set while more follow.
    // 197 becomes C5 01.
    while (n >= 0x80) {
      head += static_cast<char>((n & 0x7F) | 0x80);
      n >>= 7;
    }
    head += static_cast<char>(n);
    if (head.size() + body == total) return head + std::string(body, 'x');
  }
}

// Different seeds give resources that differ in every field. The hash is filled with seed + 1 so
// that it never equals the branch bytes; seed 255 wraps it to 0.
vt::LockResource resource(std::uint8_t seed) {
  vt::LockResource r;
  r.description = "file" + std::to_string(seed);
  r.branch.fill(seed);
  r.hash.fill(static_cast<std::uint8_t>(seed + 1));
  return r;
}

std::shared_ptr<vt::SharedChannel> open(const std::string& address,
                                        std::weak_ptr<vt::RemoteConnection> conn = {}) {
  auto ch = vt::open_shared_channel(std::move(conn), address, false);
  EXPECT_TRUE(ch) << ch.error().to_string();
  return *ch;
}

vt::LockClient lock_client(std::shared_ptr<vt::SharedChannel> ch) {
  return vt::LockClient(std::move(ch), "auth", "me", vt::ConnectionCredentials::create(), {});
}
}  // namespace

// Back-off waits go to the fixture's clock_, which records them instead of sleeping, so the tests
// can compare exact delays.
class CallFrame : public vt::test::SeamsFixture {};

// Only the first unlock has a scripted failure; the resend gets the server's default reply.
TEST_F(CallFrame, UnavailableThenSuccessReconnectsOnce) {
  ScriptedServer server;
  vt::test::LogCapture logs;
  server.script(kUnlock, Reply::status(grpc::StatusCode::UNAVAILABLE, "drop"));
  auto ch = open(server.address());
  auto client = lock_client(ch);
  auto got = client.unlock({resource(1)});
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_EQ(server.calls(kUnlock).size(), 2u);
  // A new channel has generation 1 and each reconnect adds one.
  EXPECT_EQ(ch->generation().load(), 2u);
  EXPECT_EQ(server.connections(), 2u);  // the reconnect is a new TCP connection
  // Logged once per attempt, so the resend after a reconnect logs it again. Resends after
  // throttling do not, as ThrottlingWaitsSixtyTimesThenSlowsDown checks.
  EXPECT_EQ(logs.count("Releasing resources"), 2u);
  EXPECT_EQ(logs.count_prefix("Reconnecting to http://127.0.0.1:"), 1u);
  EXPECT_EQ(logs.count_prefix("Reconnected to "), 1u);
}

TEST_F(CallFrame, ThreeDisconnectedAttemptsEndDisconnected) {
  ScriptedServer server;
  vt::test::LogCapture logs;
  // A default reply answers every call, so no attempt can succeed, and UNKNOWN counts as a lost
  // connection here just as UNAVAILABLE does.
  server.set_default(kObliterate, Reply::status(grpc::StatusCode::UNKNOWN, "boom"));
  auto ch = open(server.address());
  vt::AdminClient admin(ch, "a", "i", vt::ConnectionCredentials::create(), {});
  auto got = admin.obliterate(es::Address{});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), es::Kind::Disconnected);
  EXPECT_EQ(server.calls(kObliterate).size(), 3u);
  // The third failure reconnects too, although no further attempt follows: 1 + 3 reconnects = 4.
  // The channel is left usable for the next call.
  EXPECT_EQ(ch->generation().load(), 4u);
  EXPECT_EQ(logs.count_prefix("Initiating remote obliterate for address 0000"), 3u);
  EXPECT_EQ(logs.count_prefix("Reconnecting to "), 3u);
  // The request is the full 54-byte message even for an all-zero address.
  EXPECT_EQ(server.calls(kObliterate)[0].body.size(), 54u);
}

// Both calls fail on generation 1. The first to act reconnects; the other must notice that the
// generation has already moved on and only resend, otherwise it would tear down the new
// connection.
TEST_F(CallFrame, TwoCallsOnABrokenChannelReconnectOnce) {
  ScriptedServer server;
  vt::test::LogCapture logs;
  Reply held = Reply::status(grpc::StatusCode::UNAVAILABLE);
  held.hold = true;
  server.script(kStatus, held);
  server.script(kStatus, held);
  auto ch = open(server.address());
  auto client = lock_client(ch);
  std::vector<std::thread> callers;
  for (int i = 0; i < 2; ++i)
    callers.emplace_back([&] { EXPECT_TRUE(client.status({resource(2)})); });
  while (server.calls(kStatus).size() < 2) std::this_thread::yield();
  // Released only after both calls have arrived. A caller that started later could meet its
  // scripted failure on the new connection and cause a second reconnect.
  server.release_held();
  for (auto& t : callers) t.join();
  EXPECT_EQ(logs.count_prefix("Reconnecting to "), 1u);
  EXPECT_EQ(ch->generation().load(), 2u);
  // Two failed attempts and one resend for each caller.
  EXPECT_EQ(server.calls(kStatus).size(), 4u);
}

TEST_F(CallFrame, ReconnectWaitsForTheAttemptsInFlight) {
  ScriptedServer server;
  Reply held = Reply::ok("");
  held.hold = true;
  // Scripted replies are used up in the order calls arrive. Waiting for the first call to be
  // recorded before starting the second thread makes sure that the first gets the held reply and
  // the second the failure.
  server.script(kStatus, held);
  server.script(kStatus, Reply::status(grpc::StatusCode::UNAVAILABLE));
  auto ch = open(server.address());
  auto client = lock_client(ch);
  std::thread first([&] { EXPECT_TRUE(client.status({})); });
  while (server.calls(kStatus).size() < 1) std::this_thread::yield();
  std::thread second([&] { EXPECT_TRUE(client.status({})); });
  // The second call reconnected, but cannot install its new client while the first still
  // holds its attempt: its resend waits.
  while (ch->generation().load() < 2) std::this_thread::yield();
  // The generation is already 2, yet only the two original attempts have been sent. The third call
  // appears once the held one is released.
  EXPECT_EQ(server.calls(kStatus).size(), 2u);
  server.release_held();
  first.join();
  second.join();
  EXPECT_EQ(server.calls(kStatus).size(), 3u);
}

TEST_F(CallFrame, TenFailedReconnectsGiveUpAndCloseTheConnection) {
  ScriptedServer server;
  TcpProxy proxy(server.port());
  vt::test::LogCapture logs;
  server.set_default(kStatus, Reply::status(grpc::StatusCode::UNAVAILABLE));
  // The channel takes this as a weak_ptr, so the shared_ptr here must stay alive until closed()
  // has been checked.
  auto conn =
      std::make_shared<vt::RemoteConnection>("grpc://x", std::make_shared<vt::GrpcServiceFactory>(),
                                             "", "", nullptr, vt::EnvironmentConfig{});
  auto ch = open("grpc://127.0.0.1:" + std::to_string(proxy.port()), conn);
  auto client = lock_client(ch);
  // Set after open(), because the first connect has to succeed; the reconnects from here on are
  // refused.
  proxy.set_mode(TcpProxy::Mode::Refuse);
  auto got = client.status({});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), es::Kind::Disconnected);
  // Generation 0 marks a channel that has given up; a live one counts from 1.
  EXPECT_EQ(ch->generation().load(), 0u);
  EXPECT_TRUE(conn->closed());
  EXPECT_EQ(logs.count_prefix("Reconnecting to "), 10u);
  EXPECT_EQ(logs.count("Reconnect attempts exhausted, giving up"), 1u);
  // Nine waits between ten attempts: 1 s, then 1.9 s (2 s at most with the jitter), so that a
  // call waiting for the reconnect reaches a server that is back soon.
  std::vector<std::chrono::nanoseconds> want = {1s, 1900ms, 1900ms, 1900ms, 1900ms,
                                                1900ms, 1900ms, 1900ms, 1900ms};
  auto sleeps = clock_.sleeps();
  EXPECT_EQ(std::vector<std::chrono::nanoseconds>(sleeps.begin(), sleeps.end()), want);
  // The record is final: the next Disconnected fails at once, without reconnecting.
  auto again = client.status({});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), es::Kind::Disconnected);
  // The capture covers both calls, so an unchanged total of 10 means that the second call added no
  // reconnect.
  EXPECT_EQ(logs.count_prefix("Reconnecting to "), 10u);
  // A later shared open connects a new channel.
  proxy.set_mode(TcpProxy::Mode::Forward);
  // The address is that of the channel that gave up, so generation 1 below shows that the dead
  // channel at 0 was not handed back.
  auto fresh =
      vt::open_shared_channel({}, "grpc://127.0.0.1:" + std::to_string(proxy.port()), true);
  ASSERT_TRUE(fresh);
  EXPECT_EQ((*fresh)->generation().load(), 1u);
}

TEST_F(CallFrame, CutConnectionsReconnectThroughTheProxy) {
  ScriptedServer server;
  TcpProxy proxy(server.port());
  auto ch = open("grpc://127.0.0.1:" + std::to_string(proxy.port()));
  auto client = lock_client(ch);
  ASSERT_TRUE(client.status({}));
  proxy.cut();
  auto got = client.status({});
  ASSERT_TRUE(got) << got.error().to_string();
  // A lower bound: the original connection and at least one more after the cut.
  EXPECT_GE(proxy.accepted(), 2);
}

// The back-off starts at 50 ms, doubles up to 10 s and allows 60 waits. Sixty throttled replies
// therefore use up every wait and the 61st request still succeeds.
TEST_F(CallFrame, ThrottlingWaitsSixtyTimesThenSlowsDown) {
  ScriptedServer server;
  vt::test::LogCapture logs;
  for (int i = 0; i < 60; ++i)
    server.script(kStatus, Reply::status(grpc::StatusCode::RESOURCE_EXHAUSTED));
  auto client = lock_client(open(server.address()));
  ASSERT_TRUE(client.status({resource(3)}));
  EXPECT_EQ(server.calls(kStatus).size(), 61u);
  EXPECT_EQ(logs.count("Fetching resource lock status"), 1u);
  auto sleeps = clock_.sleeps();
  ASSERT_EQ(sleeps.size(), 60u);
  EXPECT_EQ(sleeps[0], 50ms);
  EXPECT_EQ(sleeps[1], 100ms);
  EXPECT_EQ(sleeps[8], 10000ms);  // 50 * 2^8 = 12800, capped
  EXPECT_EQ(sleeps[59], 10000ms);
  // Every resend carries a freshly built request equal to the first.
  auto calls = server.calls(kStatus);
  EXPECT_EQ(calls.front().body, calls.back().body);

  // One throttled reply more than there are waits: the 61st finds none left and ends the call as
  // SlowDown.
  for (int i = 0; i < 61; ++i)
    server.script(kStatus, Reply::status(grpc::StatusCode::RESOURCE_EXHAUSTED));
  auto slow = client.status({});
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().kind(), es::Kind::SlowDown);
  // 60 + 60: each call starts with a fresh back-off, so waits used by an earlier call do not count
  // against it.
  EXPECT_EQ(clock_.sleeps().size(), 120u);
}

TEST_F(CallFrame, JitterAddsAtMostATenthAndAtMostOneHundredMs) {
  // The largest possible draw, to test the upper bound of the jitter.
  vt::transport_seams().jitter = [] { return 0xFFFFFFFFu; };
  auto backoff = vt::RetryBackoff::throttling();
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(vt::backoff_wait(backoff));
  auto sleeps = clock_.sleeps();
  std::uint64_t base = 50;
  for (auto s : sleeps) {
    auto ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(s).count());
    EXPECT_GE(ms, base);
    // For base 400 the sleep may reach 440 ms, for 3200 only 3300. At the 10000 ceiling it may
    // reach 10100, as the ceiling limits the base and not the jittered sleep.
    EXPECT_LE(ms, base + std::min<std::uint64_t>(base / 10, 100));
    EXPECT_GT(ms, base);  // a maximal draw adds something
    // Doubles the plain base: jitter must not carry over into the next delay, or the waits would
    // drift upwards.
    base = std::min<std::uint64_t>(base * 2, 10000);
  }
  // 60 of 60 waits are already done, so the wait is refused and the count stays put.
  auto done = vt::RetryBackoff{1, 1, 60, 60, 0.1f};
  EXPECT_FALSE(vt::backoff_wait(done));
  EXPECT_EQ(done.waits_done, 60u);
}

TEST_F(CallFrame, BackoffEdges) {
  // The back-off values are the next delay, its ceiling, waits done, waits allowed and the jitter
  // share. With {5000, 8000, 0, 10, 0.1}, a tenth would be 500 ms but is cut to 100, so it sleeps
  // 5100; the doubled 10000 is then cut to 8000.
  struct Case {
    vt::RetryBackoff backoff;
    std::uint32_t draw;
    bool waits;
    std::uint64_t slept_ms, next_ms;
  } cases[] = {
      {{100, 1000, 0, 0, 0.1f}, 0xFFFFFFFFu, false, 0, 100},       // no retries allowed
      {{0, 1000, 3, 3, 0.1f}, 0, false, 0, 0},                     // retries used up
      {{100, 1000, 0, 10, 0.0f}, 0xFFFFFFFFu, true, 100, 200},     // no jitter: exact
      {{0, 1000, 0, 10, 0.1f}, 0xFFFFFFFFu, true, 0, 0},           // zero stays zero
      {{5000, 8000, 0, 10, 0.1f}, 0xFFFFFFFFu, true, 5100, 8000},  // jitter capped at 100 ms
      {{1000, 1000, 0, 10, 0.1f}, 0, true, 1000, 1000},            // at the ceiling
  };
  for (auto& c : cases) {
    // A new clock for each case, so that sleeps() holds that case's wait alone.
    facilities::runtime::ManualClock clock;
    vt::transport_seams().clock = &clock;
    vt::transport_seams().jitter = [draw = c.draw] { return draw; };
    auto before = c.backoff.waits_done;
    EXPECT_EQ(vt::retry_backoff_sleep(c.backoff), c.waits);
    auto sleeps = clock.sleeps();
    EXPECT_EQ(sleeps.size(), c.waits ? 1u : 0u);
    if (c.waits) {
      EXPECT_EQ(sleeps[0], std::chrono::milliseconds(c.slept_ms));
    }
    EXPECT_EQ(c.backoff.next_delay_ms, c.next_ms);
    EXPECT_EQ(c.backoff.waits_done, before + (c.waits ? 1 : 0));
  }
  // The loop's clocks are destroyed by now, so the seam must point at a live clock again before
  // anything else waits.
  vt::transport_seams().clock = &clock_;
  // A cancelled wait leaves the record as it was.
  facilities::runtime::CancellationToken token;
  token.cancel();
  auto b = vt::RetryBackoff::reconnection();
  // A used-up back-off also returns false; the untouched record below is what sets a cancellation
  // apart.
  EXPECT_FALSE(vt::backoff_wait(b, token));
  EXPECT_EQ(b.next_delay_ms, 1000u);
  EXPECT_EQ(b.waits_done, 0u);
}

TEST_F(CallFrame, MaintenanceEndsTheEnvironmentCall) {
  ScriptedServer server;
  vt::test::LogCapture logs;
  server.script(kEnv, Reply::status(grpc::StatusCode::UNAVAILABLE, "Server is in MAINTENANCE"));
  vt::EnvironmentClient env(open(server.address()));
  auto got = env.get();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), es::Kind::Maintenance);
  // Maintenance is not treated as a lost connection: the call is neither resent nor reconnected.
  EXPECT_EQ(server.calls(kEnv).size(), 1u);
  EXPECT_EQ(logs.count("Server in maintenance mode: Server is in MAINTENANCE"), 1u);
  // The same text under another status code is an ordinary error, so the code and the message must
  // both match.
  server.script(kEnv, Reply::status(grpc::StatusCode::INTERNAL, "Server is in MAINTENANCE"));
  auto internal = env.get();
  ASSERT_FALSE(internal);
  EXPECT_EQ(internal.error().kind(), es::Kind::Internal);
}

// The filler is an unknown field, which decoding skips. The limit therefore has to apply to the
// bytes received, not to what was decoded, and a reply of exactly the limit is still accepted.
TEST_F(CallFrame, ResponseLimitsCountTheReceivedLength) {
  ScriptedServer server;
  auto ch = open(server.address());
  auto client = lock_client(ch);
  server.script(kStatus, Reply::ok(filler_message(vt::kLockResponseLimit)));
  auto at_limit = client.status({});
  ASSERT_TRUE(at_limit) << at_limit.error().to_string();
  server.script(kStatus, Reply::ok(filler_message(vt::kLockResponseLimit + 1)));
  auto over = client.status({});
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind(), es::Kind::Oversized);
  EXPECT_EQ(server.calls(kStatus).size(), 2u);  // no resend

  // Same channel but another limit: the limit goes with the client, not with the connection.
  vt::AdminClient admin(ch, "a", "i", vt::ConnectionCredentials::create(), {});
  server.script(kObliterate, Reply::ok(filler_message(vt::kDefaultResponseLimit)));
  EXPECT_TRUE(admin.obliterate({}));
  server.script(kObliterate, Reply::ok(filler_message(vt::kDefaultResponseLimit + 1)));
  auto admin_over = admin.obliterate({});
  ASSERT_FALSE(admin_over);
  EXPECT_EQ(admin_over.error().kind(), es::Kind::Oversized);
}

TEST_F(CallFrame, MissingOrMalformedResponsesEndAtOnce) {
  ScriptedServer server;
  auto client = lock_client(open(server.address()));
  Reply none;
  // An OK status without a message must be an error and not pass for an empty response.
  none.no_message = true;
  server.script(kUnlock, none);
  auto missing = client.unlock({});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(),
            "code: 'Internal error', message: \"Missing response message.\"");
  // The inner string is the single byte 0xFF, which cannot occur in UTF-8. The error has to name
  // the path down to the field that failed.
  server.script(kUnlock, Reply::ok(std::string("\x0A\x03\x1A\x01\xFF", 5)));
  auto bad = client.unlock({});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), es::Kind::Internal);
  EXPECT_NE(bad.error().to_string().find("UnlockResponse.resources: Resource.description"),
            std::string::npos);
  // One request per unlock: neither failure is resent.
  EXPECT_EQ(server.calls(kUnlock).size(), 2u);
}

TEST_F(CallFrame, LockMethodsAndRequests) {
  ScriptedServer server;
  auto client = lock_client(open(server.address()));
  ASSERT_TRUE(client.lock({resource(4)}, std::nullopt));
  // The presence of the owner picks the method, not its content: an empty owner still goes to
  // AdminLock. Being empty, it is left out of the body, which then equals that of the plain Lock.
  ASSERT_TRUE(client.lock({resource(4)}, std::string_view("")));
  ASSERT_TRUE(client.lock({}, std::string_view("admin")));
  vt::BranchId zero{};
  ASSERT_TRUE(client.query(zero, std::string_view(""), std::nullopt));
  ASSERT_TRUE(client.query(std::nullopt, std::nullopt, std::nullopt));
  auto calls = server.calls();
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls[0].method, "/hvc.lock.LockService/Lock");
  EXPECT_EQ(calls[1].method, "/hvc.lock.LockService/AdminLock");
  EXPECT_EQ(calls[1].body, calls[0].body);
  // The literal is split because "a" is a hex digit and would otherwise be read as part of the
  // \x05 escape.
  EXPECT_EQ(calls[2].body, std::string("\x12\x05"
                                       "admin"));
  EXPECT_EQ(calls[3].method, "/hvc.lock.LockService/Query");
  // Query, unlike AdminLock, writes values that are present but zero or empty; only nullopt leaves
  // a field out, as the empty body of the last call shows. The explicit lengths keep the NUL byte,
  // where a plain C string would end.
  EXPECT_EQ(calls[3].body,
            std::string("\x0A\x10", 2) + std::string(16, '\0') + std::string("\x12\x00", 2));
  EXPECT_EQ(calls[4].body, "");
}
