/*
 * Tests the client side of QUIC connection setup: certificate checks, derived transport settings,
 * address ordering, name lookup and the staggered race between addresses. Most connecting tests
 * start from seams(), which keeps trust inside the test's own files, then replace the resolver or
 * the clock to steer one aspect. Handshakes that should succeed run against an in-process server;
 * hanging ones run against SilentPeers, with AttemptTimes noting when attempts begin. Log lines
 * are part of the checked behaviour, so rewording one in the connect code breaks tests here. The
 * log level and callback are process-wide, so these tests must not overlap within one process.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

#include "quic_test_server/server.hpp"
#include "support.hpp"
#include "testing/temp_dir.hpp"
#include "vorn-transport/quic/connect.hpp"
#include "vorn-transport/tls.hpp"

namespace vorn::transport::quic {
namespace {

using quic_test_server::QuicTestServer;
using quic_test_server::ServerOptions;
using quic_test_server::TestCertificates;
using test::LogCapture;

const TestCertificates& certs() { return TestCertificates::get(); }

// Trust from files of the test only: the built-in set and the system store are one empty file.
TrustSources isolated_trust() {
  // Static, so the directory and its file are made once and stay in place while any test may still
  // open the path.
  static testing_support::TempDir dir("trust");
  static std::string empty = dir.write("empty.pem", "").string();
  TrustSources t;
  t.builtin_bundle = empty;
  t.cert_file = empty;
  return t;
}

// Leaves the clock and the resolver at their defaults. A test that sets the clock passes a pointer
// to a local, which has to outlive the quic_connect call.
ConnectSeams seams() {
  ConnectSeams s;
  s.trust = isolated_trust();
  return s;
}

// Adds the test CA on top of the empty trust from seams(). Passing a plain TlsOptions instead
// leaves no root at all, which the third refusal case relies on.
TlsOptions trust_ca() {
  TlsOptions o;
  o.ca_certificate = certs().ca;
  return o;
}

ServerOptions server_with(const std::string& chain, const std::string& key,
                          std::string host = "127.0.0.1") {
  ServerOptions o;
  o.host = std::move(host);
  o.certificate = chain;
  o.private_key = key;
  return o;
}

TEST(QuicConnect, HandshakeWithTheCaFileOffersOnlyTheStorageProtocol) {
  LogCapture logs;
  QuicTestServer server(server_with(certs().server_chain, certs().server_key));
  // The last member is the port for URLs that carry none. The log checks below expect the server's
  // own port, so the one in the URL has to win over 41337.
  QuicRemoteTarget target{server.url(), std::nullopt, 41337};
  auto conn = quic_connect({}, trust_ca(), target, kStorageAlpn, seams());
  ASSERT_TRUE(conn) << conn.error().to_string();
  EXPECT_EQ((*conn)->negotiated_alpn(), "vorn-storage/0.4");
  // One recorded offer means one handshake reached the server; the next check then shows its
  // protocol list held a single entry.
  ASSERT_EQ(server.offered_alpn().size(), 1u);
  EXPECT_EQ(server.offered_alpn()[0], std::vector<std::string>{"vorn-storage/0.4"});
  EXPECT_EQ(logs.count_prefix("QUIC transport config: TransportConfig {"), 1u);
  EXPECT_EQ(
      logs.count("QUIC connecting to 127.0.0.1 at 127.0.0.1:" + std::to_string(server.port())), 1u);
  EXPECT_EQ(logs.count("Success QUIC connecting to 127.0.0.1:" + std::to_string(server.port())),
            1u);
  EXPECT_EQ((*conn)->close_reason_debug(), "None");
}

TEST(QuicConnect, RefusedServerCertificates) {
  struct Case {
    const char* name;
    std::string chain, key;
    TlsOptions tls;
  };
  // The three rows fail for different reasons: the name does not match, the certificate has no CA
  // behind it, or the chain is sound but the client holds no root for it.
  const Case cases[] = {
      {"issued for another name", certs().wrong_name_chain, certs().wrong_name_key, trust_ca()},
      {"self-signed", certs().self_signed, certs().self_signed_key, trust_ca()},
      {"no root trusts the CA", certs().server_chain, certs().server_key, TlsOptions{}},
  };
  for (const auto& c : cases) {
    // A new capture per row makes the counts of 1 belong to this row alone.
    LogCapture logs;
    QuicTestServer server(server_with(c.chain, c.key));
    auto conn = quic_connect({}, c.tls, {server.url(), std::nullopt, 41337}, kStorageAlpn, seams());
    ASSERT_FALSE(conn) << c.name;
    // Callers see the same Disconnected kind for every refusal. The two log lines add the detail:
    // one for the attempt at an address, one for the whole connect to the URL.
    EXPECT_EQ(conn.error().kind(), error_set::Kind::Disconnected) << c.name;
    EXPECT_EQ(logs.count_prefix("Failed QUIC connecting to 127.0.0.1:"), 1u) << c.name;
    EXPECT_EQ(logs.count("QUIC connect failed " + server.url()), 1u) << c.name;
  }
}

TEST(QuicConnect, Ipv6LiteralInBrackets) {
  QuicTestServer server(server_with(certs().server_chain, certs().server_key, "::1"));
  LogCapture logs;
  auto conn =
      quic_connect({}, trust_ca(), {server.url(), std::nullopt, 41337}, kStorageAlpn, seams());
  ASSERT_TRUE(conn) << conn.error().to_string();
  // The brackets must survive in both places, the host as well as the address, because a bare ::1
  // followed by a port would be ambiguous.
  EXPECT_EQ(logs.count("QUIC connecting to [::1] at [::1]:" + std::to_string(server.port())), 1u);
}

}  // namespace
}  // namespace vorn::transport::quic

namespace vorn::transport::quic {
namespace {

namespace rt = facilities::runtime;

// Takes literal addresses and does no lookup. The result is dereferenced unchecked, so the text
// must be a valid IPv4 or IPv6 literal.
SocketAddress ip(const std::string& text, std::uint16_t port) {
  return *SocketAddress::from_ip(text, port);
}

// The numbers fit together: an eighth of the 13,421,700 receive window, rounded down, is
// 1,677,712, and three times that is the 5,033,136 stream window. Dividing after multiplying would
// give 5,033,137 instead.
TEST(QuicConnect, TransportSettingsFollowBandwidthAndRoundTrip) {
  auto c = transport_config_for({});
  ASSERT_TRUE(c);
  EXPECT_EQ(c->receive_window, 13'421'700u);
  EXPECT_EQ(c->stream_receive_window, 5'033'136u);
  EXPECT_EQ(c->send_window, 13'421'700u);
  EXPECT_EQ(c->idle_timeout_ms, 30'000u);
  EXPECT_EQ(c->keep_alive_ms, 500u);
  EXPECT_EQ(c->max_streams_bidi, 8u);
  EXPECT_EQ(c->max_streams_uni, 0u);
  EXPECT_EQ(c->initial_window, 240'000u);
  EXPECT_FALSE(c->cubic);
  QuicConnectParams cubic;
  cubic.use_cubic = true;
  EXPECT_EQ(transport_config_for(cubic)->initial_window, 12'000u);
  cubic.initial_window = 99;
  // An explicit initial window replaces the default of either congestion controller, here 99
  // instead of Cubic's 12,000.
  EXPECT_EQ(transport_config_for(cubic)->initial_window, 99u);

  struct Refused {
    const char* name;
    QuicConnectParams params;
    bool logged;
  };
  // Values sit on the edges of a window of bandwidth / 1000 times round trip. 1000 and 2^62 give
  // 2^62, one past the largest QUIC varint; 999 divides down to 0; 1000 and 2 give a window of 2,
  // whose eighth is 0.
  const Refused refused[] = {
      {"R at 2^62", {std::nullopt, 1000, std::uint64_t{1} << 62, false}, true},
      {"product overflows", {std::nullopt, UINT64_MAX, UINT64_MAX, false}, true},
      {"bandwidth below 1000", {std::nullopt, 999, 100, false}, false},
      {"zero stream window", {std::nullopt, 1000, 2, false}, false},
  };
  for (const auto& r : refused) {
    test::LogCapture logs;
    auto got = transport_config_for(r.params);
    ASSERT_FALSE(got) << r.name;
    EXPECT_EQ(got.error().to_string(), "client initialization failure") << r.name;
    // Windows that are too large leave one record, while those that come out as zero are refused
    // silently.
    EXPECT_EQ(logs.records().size(), r.logged ? 1u : 0u) << r.name;
  }
  test::LogCapture logs;
  (void)transport_config_for({std::nullopt, 1000, std::uint64_t{1} << 62, false});
  EXPECT_EQ(logs.count("recv_window 4611686018427387904 exceeds VarInt max"), 1u);
}

TEST(QuicConnect, AddressFamiliesAlternate) {
  auto texts = [](const std::vector<SocketAddress>& v) {
    std::vector<std::string> out;
    for (const auto& a : v) out.push_back(a.text());
    return out;
  };
  // The family of the first address leads, and order within a family is kept. Here IPv4 leads, the
  // single IPv6 address comes second, and the leftover IPv4 address follows.
  EXPECT_EQ(texts(interleave_families({ip("127.0.0.1", 1), ip("127.0.0.2", 1), ip("::1", 1)})),
            (std::vector<std::string>{"127.0.0.1:1", "[::1]:1", "127.0.0.2:1"}));
  EXPECT_EQ(texts(interleave_families(
                {ip("::1", 1), ip("127.0.0.1", 1), ip("127.0.0.2", 1), ip("::2", 1)})),
            (std::vector<std::string>{"[::1]:1", "127.0.0.1:1", "[::2]:1", "127.0.0.2:1"}));
  EXPECT_TRUE(interleave_families({}).empty());
}

TEST(QuicConnect, PortsLookupsAndBadUrls) {
  struct Case {
    std::string url;
    std::uint16_t default_port;
    std::string want_port;  // the port the resolver was asked for, or "" when not asked
    std::string error;
  };
  // A port in the URL beats the default, as 7000 does over 41337. The error column is a prefix,
  // since the "no url" row leaves the parser's own wording open.
  const Case cases[] = {
      {"vorn://storage.test:7000", 41337, "7000", "Disconnected from server"},
      {"vorn://storage.test", 41337, "41337", "Disconnected from server"},
      {"vorns://storage.test/", 9000, "9000", "Disconnected from server"},
      {"vorn://fails.test", 41337, "41337", "remote vorn://fails.test is invalid: no such host"},
      {"no url", 41337, "", "remote no url is invalid: "},
  };
  for (const auto& c : cases) {
    test::LogCapture logs;
    // Stays empty if the resolver is never called, which is how the malformed URL shows that it
    // was rejected before any lookup.
    std::string asked;
    ConnectSeams s = seams();
    s.resolver = [&](const std::string& host,
                     std::uint16_t port) -> std::expected<std::vector<SocketAddress>, std::string> {
      asked = std::to_string(port);
      if (host == "fails.test") return std::unexpected(std::string("no such host"));
      // A lookup that succeeds with no addresses is not a resolver error: it ends as Disconnected
      // and logs the failed connect, whereas a resolver error carries its text to the caller and
      // logs no such line.
      return std::vector<SocketAddress>{};
    };
    auto got = quic_connect({}, {}, {c.url, std::nullopt, c.default_port}, kStorageAlpn, s);
    ASSERT_FALSE(got) << c.url;
    EXPECT_EQ(asked, c.want_port) << c.url;
    EXPECT_TRUE(got.error().to_string().starts_with(c.error))
        << c.url << ": " << got.error().to_string();
    const bool no_address = c.error == "Disconnected from server";
    EXPECT_EQ(logs.count("QUIC connect failed " + c.url), no_address ? 1u : 0u) << c.url;
    EXPECT_EQ(logs.count_prefix("QUIC connecting to"), 0u) << c.url;
  }
}

// UDP sockets on loopback that never answer.
struct SilentPeers {
  // Open descriptors, closed by the destructor. Keep the object alive through the connect: a bound
  // socket swallows datagrams, while a closed port on loopback can answer with an ICMP error and
  // end the attempt early.
  std::vector<int> fds;
  std::vector<SocketAddress> addresses;
  explicit SilentPeers(int n) {
    for (int i = 0; i < n; ++i) {
      int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      // Port 0 lets the kernel pick a free port; getsockname below reads the choice back into the
      // same address.
      auto a = ip("127.0.0.1", 0);
      ::bind(fd, reinterpret_cast<sockaddr*>(&a.storage), a.length);
      // getsockname takes the length as the buffer's capacity and overwrites it with the size
      // used, so it is reset to the full storage first.
      a.length = sizeof a.storage;
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a.storage), &a.length);
      fds.push_back(fd);
      addresses.push_back(a);
    }
  }
  ~SilentPeers() {
    for (int fd : fds) ::close(fd);
  }
};

// Records the clock's time at every "QUIC connecting to" line.
struct AttemptTimes {
  // Borrowed, and read inside the log callback. Declare the clock before this object so that it is
  // destroyed after it.
  rt::SleepClock* clock;
  std::mutex lock;
  std::vector<std::pair<long, std::string>> starts;
  std::vector<std::string> lines;
  explicit AttemptTimes(rt::SleepClock* c) : clock(c) {
    vorn::base::set_max_log_level(vorn::base::kLogInfo);
    // The callback holds a raw pointer to this object, so the object must stay at one address
    // until its destructor unregisters it.
    vorn::base::set_log_callback(
        [](std::uint32_t, std::string_view, std::string_view message, void* user) {
          auto* self = static_cast<AttemptTimes*>(user);
          std::lock_guard g(self->lock);
          self->lines.emplace_back(message);
          if (message.starts_with("QUIC connecting to "))
            self->starts.emplace_back(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          self->clock->now().time_since_epoch())
                                          .count(),
                                      std::string(message.substr(message.rfind(' ') + 1)));
        },
        this);
  }
  ~AttemptTimes() { vorn::base::set_log_callback(nullptr, nullptr); }
  std::size_t count_prefix(std::string_view p) {
    std::lock_guard g(lock);
    std::size_t n = 0;
    for (auto& l : lines) n += l.starts_with(p);
    return n;
  }
};

TEST(QuicConnect, StaggeredAttemptsOverManyHangingAddresses) {
  SilentPeers peers(12);
  // Nothing in the test advances this clock, so the waits inside quic_connect move it. That makes
  // the start times exact instead of subject to scheduling.
  rt::ManualClock clock;
  AttemptTimes times(&clock);
  ConnectSeams s = seams();
  s.clock = &clock;
  s.resolver = [&](const std::string&,
                   std::uint16_t) -> std::expected<std::vector<SocketAddress>, std::string> {
    return peers.addresses;
  };
  auto got = quic_connect({}, {}, {"vorn://many.test", std::nullopt, 41337}, kStorageAlpn, s);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), error_set::Kind::Disconnected);
  std::vector<long> at;
  for (auto& [t, addr] : times.starts) at.push_back(t);
  // Ten every 250 ms, then none while ten run; the first time-out at 5 s frees a place and
  // the overdue timer starts the eleventh at once, the twelfth 250 ms later.
  EXPECT_EQ(at,
            (std::vector<long>{0, 250, 500, 750, 1000, 1250, 1500, 1750, 2000, 2250, 5000, 5250}));
  // The connect does not give up early: all twelve attempts run to their own time-out before the
  // single failure line for the URL.
  EXPECT_EQ(times.count_prefix("QUIC handshake timeout to 127.0.0.1:"), 12u);
  EXPECT_EQ(times.count_prefix("QUIC connect failed vorn://many.test"), 1u);
}

TEST(QuicConnect, AFailedOnlyAttemptStartsTheNextAtOnce) {
  SilentPeers peers(1);
  rt::ManualClock clock;
  AttemptTimes times(&clock);
  ConnectSeams s = seams();
  s.clock = &clock;
  SocketAddress broken = ip("127.0.0.1", 9);
  broken.length = 1;  // refused by the socket layer before anything is sent
  s.resolver = [&](const std::string&,
                   std::uint16_t) -> std::expected<std::vector<SocketAddress>, std::string> {
    return std::vector<SocketAddress>{broken, peers.addresses[0]};
  };
  auto got = quic_connect({}, {}, {"vorn://two.test", std::nullopt, 41337}, kStorageAlpn, s);
  ASSERT_FALSE(got);
  ASSERT_EQ(times.starts.size(), 2u);
  EXPECT_EQ(times.starts[0].first, 0);
  // Still 0 rather than 250: with no attempt left running, the stagger delay is skipped. The
  // broken address counts as a start because its connecting line is logged before its socket
  // fails.
  EXPECT_EQ(times.starts[1].first, 0);
  EXPECT_EQ(times.count_prefix("QUIC failed binding socket to 0.0.0.0:0 for 127.0.0.1:9: "), 1u);
}

TEST(QuicConnect, ASecondAddressStartedByTheTimerWins) {
  QuicTestServer server(server_with(certs().server_chain, certs().server_key));
  SilentPeers peers(1);
  LogCapture logs;
  ConnectSeams s = seams();
  // The silent address comes first, so reaching the server depends on the stagger timer starting a
  // second attempt while the first still hangs. No clock is set here, so this runs in real time.
  s.resolver = [&](const std::string&,
                   std::uint16_t) -> std::expected<std::vector<SocketAddress>, std::string> {
    return std::vector<SocketAddress>{peers.addresses[0], ip("127.0.0.1", server.port())};
  };
  QuicRemoteTarget target{"vorn://localhost.test", std::string("localhost"), 41337};
  auto got = quic_connect({}, trust_ca(), target, kStorageAlpn, s);
  ASSERT_TRUE(got) << got.error().to_string();
  // Both attempts are logged under the URL's host, not under the separately supplied name
  // "localhost".
  EXPECT_EQ(logs.count_prefix("QUIC connecting to localhost.test at "), 2u);
  EXPECT_EQ(logs.count("Success QUIC connecting to 127.0.0.1:" + std::to_string(server.port())),
            1u);
  // The losing attempt goes without a word.
  EXPECT_EQ(logs.count_prefix("QUIC handshake timeout"), 0u);
  EXPECT_EQ(logs.count_prefix("Failed QUIC connecting"), 0u);
}

}  // namespace
}  // namespace vorn::transport::quic
