// Time and memory limits of every call against hostile loopback peers: replies that trickle
// past any limit, calls and streams that are never answered, refused and lost connections.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "facilities/runtime/spawn.hpp"
#include "facilities/runtime/task_set.hpp"
#include "support.hpp"
#include "vorn-grpc-server/hostile_peer.hpp"
#include "vorn-grpc-server/scripted_server.hpp"
#include "vorn-grpc-server/tcp_proxy.hpp"
#include "vorn-transport/call_deadline.hpp"
#include "vorn-transport/call_frame.hpp"
#include "vorn-transport/channel.hpp"
#include "vorn-transport/grpc_storage_service.hpp"
#include "vorn-transport/storage_wire.hpp"

namespace vt = vorn::transport;
namespace es = vorn::error_set;
namespace rt = facilities::runtime;
using namespace std::chrono_literals;
using vorn::testing::HostilePeer;
using vorn::testing::Reply;
using vorn::testing::ScriptedServer;
using vorn::testing::StreamScript;
using vorn::testing::TcpProxy;
using vt::test::address;
using vt::test::filled;
using vt::test::repo;

namespace {

const std::string kLoad = "/vorn.storage.v1.StorageService/MutableLoad";
const std::string kCas = "/vorn.storage.v1.StorageService/MutableCompareAndSwap";
const std::string kGet = "/vorn.storage.v1.StorageService/Get";

// A /proc/self/status field in kB.
std::uint64_t status_kb(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(field + ":"))
      return std::strtoull(line.c_str() + field.size() + 1, nullptr, 10);
  return 0;
}

// A sanitizer keeps shadow memory and quarantined blocks beside every buffer: the bound on
// the resident set is about the buffer's size, not a byte figure, so it gets room for them.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::uint64_t kSanitizerRoom = 2;
#else
constexpr std::uint64_t kSanitizerRoom = 1;
#endif

// Starts a fresh peak of the resident set (Linux: "5" to clear_refs).
void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

struct CallLimits : vt::test::SeamsFixture {
  rt::ManualClock call_clock{rt::ManualClock::SleepMode::UntilAdvanced};
  void SetUp() override {
    vt::test::SeamsFixture::SetUp();
    vt::test::keep_callback_queue_alive();
  }
  void TearDown() override {
    vt::transport_seams().call_clock = &rt::system_clock();
    vt::test::SeamsFixture::TearDown();
  }
  void use_call_clock() { vt::transport_seams().call_clock = &call_clock; }

  std::shared_ptr<vt::GrpcStorageService> storage(const std::string& address) {
    auto opened = vt::open_shared_channel({}, address, false);
    EXPECT_TRUE(opened) << opened.error().to_string();
    if (!opened) return nullptr;
    channel = *opened;
    return std::make_shared<vt::GrpcStorageService>(channel, nullptr);
  }
  std::shared_ptr<vt::SharedChannel> channel;
};

std::string peer_address(int port) { return "grpc://127.0.0.1:" + std::to_string(port); }

}  // namespace

// A server announcing a 2 GiB reply and trickling it: the call is refused as oversized once the
// channel's buffer is full, long before the announced length, for a unary call and a stream.
TEST_F(CallLimits, ATricklingOversizedReplyIsRefusedWithBoundedMemory) {
  for (bool streamed : {false, true}) {
    SCOPED_TRACE(streamed ? "stream" : "unary");
    HostilePeer peer(HostilePeer::Mode::Trickle);
    auto channel = vt::connect_channel("http://127.0.0.1:" + std::to_string(peer.port()) + "/");
    ASSERT_TRUE(channel) << channel.error().to_string();
    vt::ServiceClient client{*channel, "http://127.0.0.1/", vt::kDefaultResponseLimit, nullptr};
    const std::uint64_t rss_before = status_kb("VmRSS");
    reset_peak_rss();
    grpc::StatusCode code = grpc::StatusCode::OK;
    if (streamed) {
      auto got = vt::stream_call(client, "/vorn.test.Hostile/Stream", "x");
      ASSERT_FALSE(got);
      code = got.error().error_code();
      EXPECT_FALSE(got.error().connection_lost);
    } else {
      auto got = vt::unary_call(client, "/vorn.test.Hostile/Unary", "x");
      ASSERT_FALSE(got);
      code = got.error().error_code();
      EXPECT_FALSE(got.error().connection_lost);
      // Oversized, not a throttling server.
      EXPECT_EQ(vt::transport_error_from_status(got.error()).kind(), es::Kind::Oversized);
    }
    EXPECT_EQ(code, grpc::StatusCode::OUT_OF_RANGE);
    EXPECT_LT(peer.bytes_sent(), 2 * vt::kChannelBufferLimit);
    const std::uint64_t peak = status_kb("VmHWM");
    if (peak > 0 && rss_before > 0) {
      EXPECT_LT(peak, rss_before + kSanitizerRoom * 3 * vt::kChannelBufferLimit / 1024) << "kB";
    }
  }
}

// The deadline of a call holds in the tasks it spawns, on other threads, and in the tasks they
// spawn: a deadline they open themselves is the call's. Outside a call a task has none.
TEST_F(CallLimits, TasksSpawnedUnderACallSpendItsOneDeadline) {
  use_call_clock();
  const auto seen_in_task = [] {
    return rt::spawn_blocking([] {
             vt::CallDeadline own(30s);
             auto nested = rt::spawn([] { return vt::call_time_left(1h); });
             auto nested_left = nested.join();
             return std::pair(vt::call_time_left(1h), nested_left ? *nested_left : 0ms);
           })
        .join();
  };
  {
    vt::CallDeadline call(10s);
    call_clock.advance(4s);
    auto seen = seen_in_task();
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->first, 6s);
    EXPECT_EQ(seen->second, 6s);
    rt::TaskSet<std::chrono::milliseconds> set;
    set.spawn([] { return vt::call_deadline_length(); });
    auto joined = set.join_next();
    ASSERT_TRUE(joined && *joined);
    EXPECT_EQ(**joined, 10s);
  }
  auto outside = seen_in_task();
  ASSERT_TRUE(outside);
  EXPECT_EQ(outside->first, 30s);
  EXPECT_EQ(outside->second, 30s);
}

// A server that takes a compare-and-swap and never answers (while it answers pings): the call
// ends at the unary deadline on the call clock as a time-out, sent once: silence is not a lost
// connection, and a resend would only wait again.
TEST_F(CallLimits, AnUnansweredUnaryCallEndsAtItsDeadline) {
  ScriptedServer server;
  Reply held = Reply::ok("");
  held.hold = true;
  server.set_default(kCas, held);
  auto service = storage(server.address());
  ASSERT_TRUE(service);
  auto session = service->session_start(repo(1), "sync");
  ASSERT_TRUE(session);
  use_call_clock();
  std::optional<std::expected<vorn::storage::Hash, vt::TransportError>> result;
  const int steps = vt::test::drive(
      call_clock, vt::transport_seams().unary_deadline,
      [&] { result = service->mutable_cas(*session, filled(1), filled(2), filled(3), 0); },
      [&] { server.release_held(); });
  EXPECT_EQ(steps, 1);
  ASSERT_TRUE(result && !*result);
  EXPECT_TRUE(vt::is_call_timeout((*result).error())) << (*result).error().to_string();
  EXPECT_NE((*result).error().to_string().find("within 30000 ms"), std::string::npos);
  // The attempt can reach its deadline on the call clock before its request reaches the
  // server.
  EXPECT_LE(server.calls(kCas).size(), 1u);
  server.release_held();
}

// A get stream that the server accepts and never answers ends at the stream idle limit as a
// time-out, on that one stream: no new stream, no reconnect.
TEST_F(CallLimits, ASilentGetStreamEndsAtItsIdleLimit) {
  ScriptedServer server;
  StreamScript silent;
  silent.on_message = [](const std::shared_ptr<vorn::testing::StreamPeer>&, const std::string&) {};
  server.stream(kGet, silent);
  auto service = storage(server.address());
  ASSERT_TRUE(service);
  auto session = service->session_start(repo(1), "sync");
  ASSERT_TRUE(session);
  use_call_clock();
  std::optional<std::expected<vorn::storage::RemoteFragment, vt::TransportError>> result;
  const int steps = vt::test::drive(
      call_clock, vt::transport_seams().stream_idle_limit,
      [&] { result = service->get(*session, address(1)); }, [&] { server.shutdown(); });
  // The stream's reply headers may come within its first idle period, which then starts over.
  EXPECT_GE(steps, 1);
  EXPECT_LE(steps, 2);
  ASSERT_TRUE(result && !*result);
  EXPECT_TRUE(vt::is_call_timeout((*result).error())) << (*result).error().to_string();
  EXPECT_LE(server.streams_opened(kGet), 1u);
}

// While the server is away its port refuses: the unary storage call reconnects under the
// reconnection back-off and succeeds as soon as the server is back, within one call.
TEST_F(CallLimits, ARefusedConnectionReconnectsUntilTheServerIsBack) {
  ScriptedServer server;
  TcpProxy proxy(server.port());
  server.set_default(kLoad, Reply::ok(""));
  auto service = storage(peer_address(proxy.port()));
  ASSERT_TRUE(service);
  auto session = service->session_start(repo(1), "sync");
  ASSERT_TRUE(session);
  ASSERT_TRUE(service->mutable_load(*session, filled(1), 0));
  vt::test::LogCapture logs;
  proxy.set_mode(TcpProxy::Mode::Refuse);
  proxy.cut();
  // The server comes back during the third wait of the reconnection back-off.
  int waits = 0;
  struct BackOnThird final : rt::SleepClock {
    std::function<void()> hook;
    rt::ManualClock inner;
    rt::Clock::time_point now() const override { return inner.now(); }
    bool sleep_for(rt::Clock::duration d, const rt::CancellationToken& t) override {
      hook();
      return inner.sleep_for(d, t);
    }
  } clock;
  clock.hook = [&] {
    if (++waits == 3) proxy.set_mode(TcpProxy::Mode::Forward);
  };
  vt::transport_seams().clock = &clock;
  auto got = service->mutable_load(*session, filled(1), 0);
  vt::transport_seams().clock = &clock_;
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_EQ(waits, 3);
  EXPECT_EQ(logs.count_prefix("Reconnecting to "), 4u);
  // The waits are the reconnection back-off's: 1 s, then never more than 2 s (with its
  // jitter), so a server that is back is reached soon while a call waits.
  auto sleeps = clock.inner.sleeps();
  ASSERT_EQ(sleeps.size(), 3u);
  EXPECT_EQ(sleeps[0], 1s);
  EXPECT_EQ(sleeps[1], 1900ms);
  EXPECT_EQ(sleeps[2], 1900ms);
}

// A connection closed in the middle of a reply, and one whose peer stops acknowledging pings,
// are lost connections (Disconnected after the reconnect loop), never the server's throttling.
TEST_F(CallLimits, ALostConnectionIsDisconnectedNotSlowDown) {
  for (auto mode : {HostilePeer::Mode::CloseMidReply, HostilePeer::Mode::DeafToPings}) {
    const bool deaf = mode == HostilePeer::Mode::DeafToPings;
    SCOPED_TRACE(deaf ? "deaf to pings" : "closed mid-reply");
    if (deaf) {
      setenv("VORN_HTTP2_KEEP_ALIVE_INTERVAL", "1", 1);
      setenv("VORN_HTTP2_KEEP_ALIVE_TIMEOUT", "1", 1);
    }
    HostilePeer peer(mode);
    auto service = storage(peer_address(peer.port()));
    ASSERT_TRUE(service);
    auto session = service->session_start(repo(1), "sync");
    ASSERT_TRUE(session);
    auto got = service->mutable_load(*session, filled(1), 0);
    unsetenv("VORN_HTTP2_KEEP_ALIVE_INTERVAL");
    unsetenv("VORN_HTTP2_KEEP_ALIVE_TIMEOUT");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), es::Kind::Disconnected) << got.error().to_string();
    EXPECT_EQ(peer.calls(), 3);
  }
}

// The server's own Unavailable still means slow down for the storage unary calls.
TEST_F(CallLimits, TheServersUnavailableStaysSlowDown) {
  ScriptedServer server;
  server.set_default(kLoad, Reply::status(grpc::StatusCode::UNAVAILABLE, "busy"));
  auto service = storage(server.address());
  ASSERT_TRUE(service);
  auto session = service->session_start(repo(1), "sync");
  ASSERT_TRUE(session);
  auto got = service->mutable_load(*session, filled(1), 0);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), es::Kind::SlowDown);
  EXPECT_EQ(server.calls(kLoad).size(), 1u);
}

namespace {

// Short call limits for one test: a second's silence, three seconds for a whole call.
struct ShortCallLimits {
  vt::TransportSeams saved = vt::transport_seams();
  ShortCallLimits() {
    auto& seams = vt::transport_seams();
    seams.unary_deadline = 1s;
    seams.stream_idle_limit = 1s;
    seams.call_deadline = 3s;
  }
  ~ShortCallLimits() {
    auto& seams = vt::transport_seams();
    seams.unary_deadline = saved.unary_deadline;
    seams.stream_idle_limit = saved.stream_idle_limit;
    seams.call_deadline = saved.call_deadline;
  }
};

}  // namespace

// Hostile servers on loopback: a storage unary call and a get each end within the call's
// deadline, sent once (no resend, no new stream, no reconnect), as a time-out, or for a reply
// announced at 1 GiB as oversized naming the limit; the client's resident set grows by less
// than 256 MiB throughout.
TEST_F(CallLimits, HostileServersEndEachCallOnceWithinItsDeadline) {
  ShortCallLimits limits;
  struct Case {
    const char* name;
    HostilePeer::Mode mode;
    std::uint32_t announced;
    bool oversized;
  };
  const Case cases[] = {
      {"silent after its preface", HostilePeer::Mode::Silent, 0, false},
      {"trickling a byte every 100 ms", HostilePeer::Mode::SlowTrickle, 0, false},
      {"announcing 1 GiB", HostilePeer::Mode::Trickle, 1u << 30, true},
  };
  for (const auto& c : cases) {
    for (bool get : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (get ? ", get" : ", mutable_load"));
      HostilePeer peer(c.mode, c.announced);
      auto service = storage(peer_address(peer.port()));
      ASSERT_TRUE(service);
      auto session = service->session_start(repo(1), "sync");
      ASSERT_TRUE(session);
      const std::uint64_t rss_before = status_kb("VmRSS");
      reset_peak_rss();
      const auto start = std::chrono::steady_clock::now();
      std::optional<vt::TransportError> error;
      if (get) {
        auto got = service->get(*session, address(1));
        if (!got) error = std::move(got.error());
      } else {
        auto got = service->mutable_load(*session, filled(1), 0);
        if (!got) error = std::move(got.error());
      }
      const auto took = std::chrono::steady_clock::now() - start;
      ASSERT_TRUE(error);
      if (c.oversized) {
        EXPECT_EQ(error->kind(), es::Kind::Oversized) << error->to_string();
        EXPECT_NE(error->to_string().find("the limit of"), std::string::npos) << error->to_string();
      } else {
        EXPECT_TRUE(vt::is_call_timeout(*error)) << error->to_string();
        EXPECT_NE(error->to_string().find("within 1000 ms"), std::string::npos)
            << error->to_string();
      }
      EXPECT_LT(took, vt::transport_seams().call_deadline + 2s);
      EXPECT_EQ(peer.calls(), 1);
      EXPECT_EQ(peer.connections(), 1);
      // Above what the process held before (a sanitizer's shadow memory included).
      const std::uint64_t peak = status_kb("VmHWM");
      EXPECT_LT(peak, rss_before + 256u * 1024u) << "kB, from " << rss_before;
    }
  }
}

// A server that accepts and never sends a byte is never ready: the connect ends at its
// time-out as a failed connection, and no call went to it.
TEST_F(CallLimits, AServerSilentAfterAcceptFailsTheConnect) {
  HostilePeer peer(HostilePeer::Mode::SilentAfterAccept);
  const auto start = std::chrono::steady_clock::now();
  auto opened = vt::open_shared_channel({}, peer_address(peer.port()), false);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().kind(), es::Kind::Disconnected);
  EXPECT_LT(took, vt::transport_seams().connect_timeout + 2s);
  EXPECT_EQ(peer.calls(), 0);
}
