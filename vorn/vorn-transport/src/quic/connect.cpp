/*
 * Opens a QUIC connection to a URL by racing attempts over the addresses of its host.
 * quic_connect() parses and resolves the target, alternates the address families, builds the TLS
 * and transport settings, then starts an attempt every 250 ms or as soon as none is running.
 * Callbacks report results into a shared Race under its lock, while the attempts themselves are
 * handled by the connecting loop alone. The first success it takes wins and the others are
 * abandoned.
 */
#include "vorn-transport/quic/connect.hpp"

#include <netdb.h>

#include <mutex>
#include <random>

#include <fmt/format.h>

#include "../transport_log.hpp"
#include "facilities/text/url.hpp"

namespace vorn::transport::quic {

namespace rt = facilities::runtime;
using vorn::base::kLogError;
using vorn::base::kLogInfo;

namespace {

constexpr std::string_view kTarget = "vorn_transport::quic::client";
constexpr auto kStagger = std::chrono::milliseconds(250);
constexpr auto kHandshakeTimeout = std::chrono::seconds(5);
constexpr std::size_t kMaxRunning = 10;

std::expected<std::vector<SocketAddress>, std::string> system_resolve(const std::string& host,
                                                                      std::uint16_t port) {
  addrinfo hints{};
  // Asking for datagram sockets keeps getaddrinfo from listing an address once per socket type.
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_family = AF_UNSPEC;
  addrinfo* list = nullptr;
  const std::string service = std::to_string(port);
  int rv = getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
  if (rv != 0) return std::unexpected(std::string(gai_strerror(rv)));
  std::vector<SocketAddress> out;
  for (addrinfo* a = list; a; a = a->ai_next) {
    if (a->ai_family != AF_INET && a->ai_family != AF_INET6) continue;
    SocketAddress s;
    std::memcpy(&s.storage, a->ai_addr, a->ai_addrlen);
    s.length = a->ai_addrlen;
    out.push_back(s);
  }
  freeaddrinfo(list);
  return out;
}

}  // namespace

std::expected<TransportConfig, TransportError> transport_config_for(
    const QuicConnectParams& params) {
  // The receive window is bandwidth times round trip. A bandwidth of 125,000,000 with rtt_ms 100
  // gives 125,000 per ms, r = 12,500,000 and a stream window of 4,687,500, three eighths of it.
  // Dividing first means that a bandwidth below 1000 yields zero, which is refused below.
  const std::uint64_t per_ms = params.bandwidth / 1000;
  std::uint64_t r = 0;
  const bool overflow = __builtin_mul_overflow(params.rtt_ms, per_ms, &r);
  // QUIC carries these limits as variable-length integers, which end below 2^62.
  if (overflow || r >= (std::uint64_t{1} << 62)) {
    log_at(kLogError, kTarget, [&] {
      return overflow ? std::string("recv_window overflows 64 bits")
                      : fmt::format("recv_window {} exceeds VarInt max", r);
    });
    return std::unexpected(TransportError::from_message("client initialization failure"));
  }
  const std::uint64_t stream = (r / 8) * 3;
  if (r == 0 || stream == 0)
    return std::unexpected(TransportError::from_message("client initialization failure"));
  TransportConfig c;
  c.receive_window = r;
  c.stream_receive_window = stream;
  c.send_window = r;
  c.cubic = params.use_cubic;
  c.initial_window = params.initial_window.value_or(params.use_cubic ? 12'000 : 240'000);
  return c;
}

// Alternates families, starting with that of the first address and keeping the order within each.
// Two IPv6 addresses A and B followed by IPv4 X become A, X, B, so an unreachable family holds up
// the race by one step.
std::vector<SocketAddress> interleave_families(const std::vector<SocketAddress>& addresses) {
  if (addresses.empty()) return {};
  const int first = addresses.front().family();
  std::vector<SocketAddress> a, b, out;
  for (const auto& s : addresses) (s.family() == first ? a : b).push_back(s);
  for (std::size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
    if (i < a.size()) out.push_back(a[i]);
    if (i < b.size()) out.push_back(b[i]);
  }
  return out;
}

std::expected<std::shared_ptr<QuicConnection>, TransportError> quic_connect(
    const QuicConnectParams& params, const TlsOptions& tls, const QuicRemoteTarget& target,
    std::string_view alpn, const ConnectSeams& seams, const rt::CancellationToken& token) {
  // 1-2. Host and port.
  auto url = facilities::text::Url::parse(target.url);
  if (!url)
    return std::unexpected(
        TransportError::with_context(vorn::error_set::StringError(url.error().message),
                                     fmt::format("remote {} is invalid", target.url)));
  const std::string host = url->host().value_or("");
  std::string lookup = host;
  // URLs put IPv6 literals in brackets, but lookup needs the bare form: "[::1]" becomes "::1". The
  // bare form is also the default server name.
  if (lookup.size() >= 2 && lookup.front() == '[' && lookup.back() == ']')
    lookup = lookup.substr(1, lookup.size() - 2);
  const std::uint16_t port = url->port().value_or(target.default_port);

  // 3. Addresses: an IP literal as it is, else the resolver's.
  std::vector<SocketAddress> resolved;
  if (auto literal = SocketAddress::from_ip(lookup, port)) {
    resolved.push_back(*literal);
  } else {
    auto got = seams.resolver ? seams.resolver(lookup, port) : system_resolve(lookup, port);
    if (!got)
      return std::unexpected(
          TransportError::with_context(vorn::error_set::StringError(got.error()),
                                       fmt::format("remote {} is invalid", target.url)));
    resolved = std::move(*got);
  }
  // 4-5.
  const std::vector<SocketAddress> ordered = interleave_families(resolved);
  const std::string server_name = target.server_name.value_or(lookup);

  // 6. Client configuration.
  auto crypto =
      build_client_crypto(tls, alpn, seams.trust ? *seams.trust : TrustSources::from_environment());
  if (!crypto) return std::unexpected(std::move(crypto.error()));
  auto config = transport_config_for(params);
  if (!config) return std::unexpected(std::move(config.error()));
  log_at(kLogInfo, kTarget, [&] { return "QUIC transport config: " + config->debug_text(); });

  // 7. Staggered attempts.
  rt::SleepClock& clock = seams.clock ? *seams.clock : rt::system_clock();
  std::shared_ptr<Reactor> reactor = seams.reactor ? seams.reactor : Reactor::shared();
  struct Race {
    std::mutex lock;
    std::vector<std::pair<std::size_t, bool>> finished;  // attempt index, connected
    rt::CancellationToken wake;
  };
  // Shared with the callbacks because one may still run after this function has returned. For the
  // same reason they capture the index and address text by value and do not touch attempts.
  auto race = std::make_shared<Race>();
  struct Attempt {
    std::shared_ptr<QuicConnection> conn;
    rt::Clock::time_point deadline;
    bool running = false;
  };
  std::vector<Attempt> attempts(ordered.size());
  std::size_t running = 0, next = 0;
  std::mt19937 coin(std::random_device{}());

  auto start_attempt = [&](std::size_t i) {
    const SocketAddress& addr = ordered[i];
    log_at(kLogInfo, kTarget,
           [&] { return fmt::format("QUIC connecting to {} at {}", host, addr.text()); });
    auto conn = QuicConnection::start(
        reactor, addr, server_name, *crypto, *config,
        [race, i, text = addr.text()](bool ok, const std::string& reason) {
          if (ok)
            log_at(kLogInfo, kTarget,
                   [&] { return fmt::format("Success QUIC connecting to {}", text); });
          else
            log_at(kLogInfo, kTarget,
                   [&] { return fmt::format("Failed QUIC connecting to {}: {}", text, reason); });
          std::lock_guard g(race->lock);
          race->finished.emplace_back(i, ok);
          race->wake.cancel();
        });
    if (!conn) {
      const std::string& e = conn.error();
      if (e.starts_with("bind: ")) {
        const std::string any = addr.family() == AF_INET ? "0.0.0.0:0" : "[::]:0";
        log_at(kLogInfo, kTarget, [&] {
          return fmt::format("QUIC failed binding socket to {} for {}: {}", any, addr.text(),
                             e.substr(6));
        });
      } else {
        log_at(kLogInfo, kTarget, [&] {
          return fmt::format("Failed QUIC connect to {}: {}", addr.text(), e.substr(9));
        });
      }
      std::lock_guard g(race->lock);
      // A failure to start is reported like a failed handshake, so the loop handles both in one
      // place. running was not raised for it.
      race->finished.emplace_back(i, false);
      return;
    }
    attempts[i].conn = std::move(*conn);
    attempts[i].deadline = clock.now() + kHandshakeTimeout;
    attempts[i].running = true;
    ++running;
  };
  auto drop_all_but = [&](std::optional<std::size_t> winner) {
    for (std::size_t i = 0; i < attempts.size(); ++i)
      if (attempts[i].conn && (!winner || i != *winner)) {
        attempts[i].conn->abandon();
        attempts[i].conn.reset();
      }
  };
  auto fail = [&] {
    drop_all_but(std::nullopt);
    log_at(kLogInfo, kTarget, [&] { return fmt::format("QUIC connect failed {}", target.url); });
    return std::unexpected(transport_error_disconnected());
  };

  if (ordered.empty()) return fail();
  start_attempt(next++);
  auto stagger_at = clock.now() + kStagger;
  for (;;) {
    if (token.is_cancelled()) {
      drop_all_but(std::nullopt);
      return std::unexpected(transport_error_disconnected());
    }
    std::vector<std::pair<std::size_t, bool>> done;
    {
      std::lock_guard g(race->lock);
      done.swap(race->finished);
      // The old token may be cancelled already and would end the next sleep at once. It is
      // replaced under the same lock that empties the list, so a result arriving later cancels the
      // new one.
      race->wake = rt::CancellationToken();
    }
    const auto now = clock.now();
    const bool timer_due = next < ordered.size() && running < kMaxRunning && now >= stagger_at;
    const bool timer_first = seams.timer_first ? seams.timer_first() : (coin() & 1) != 0;
    auto fire_timer = [&] {
      start_attempt(next++);
      stagger_at = clock.now() + kStagger;
    };
    if (timer_due && timer_first) {
      fire_timer();
      continue;
    }
    bool progressed = !done.empty();
    for (auto [i, ok] : done) {
      // An attempt that failed to start or has timed out is not marked as running, which keeps the
      // count from being lowered twice.
      if (attempts[i].running) {
        attempts[i].running = false;
        --running;
      }
      if (ok) {
        drop_all_but(i);
        return std::move(attempts[i].conn);
      }
      attempts[i].conn.reset();
      // With nothing left in flight there is no reason to wait out the stagger, so the next
      // address is tried immediately.
      if (running == 0 && next < ordered.size()) fire_timer();
    }
    for (std::size_t i = 0; i < attempts.size(); ++i) {
      if (!attempts[i].running || now < attempts[i].deadline) continue;
      log_at(kLogInfo, kTarget,
             [&] { return fmt::format("QUIC handshake timeout to {}", ordered[i].text()); });
      // The attempt is taken out of the count before it is abandoned, so a result reported for it
      // later does not count again.
      attempts[i].running = false;
      --running;
      attempts[i].conn->abandon();
      attempts[i].conn.reset();
      progressed = true;
      if (running == 0 && next < ordered.size()) fire_timer();
    }
    // The last attempt may have failed while starting just now, leaving its entry in finished.
    // Such an entry is consumed in another pass before the whole connect is given up.
    if (running == 0 && next >= ordered.size()) {
      std::lock_guard g(race->lock);
      if (race->finished.empty()) return fail();
      continue;
    }
    if (progressed) continue;
    if (next < ordered.size() && running < kMaxRunning && clock.now() >= stagger_at) {
      fire_timer();
      continue;
    }
    // Sleep until the next deadline, or until an attempt finishes.
    auto wake_at = rt::Clock::time_point::max();
    // The stagger time matters just while there is an address left and fewer than ten attempts
    // run. With starts at 0 and 250 ms, a third address wakes the loop at 500 ms; without one it
    // sleeps until the first handshake deadline at 5000 ms.
    if (next < ordered.size() && running < kMaxRunning) wake_at = stagger_at;
    for (const auto& a : attempts)
      if (a.running) wake_at = std::min(wake_at, a.deadline);
    rt::CancellationToken wake;
    {
      std::lock_guard g(race->lock);
      // Checking the list and copying the token under one lock closes the gap before the sleep: a
      // result that arrives after the check cancels this very token.
      if (!race->finished.empty()) continue;
      wake = race->wake;
    }
    const auto t = clock.now();
    if (wake_at > t) clock.sleep_for(wake_at - t, wake);
  }
}

}  // namespace vorn::transport::quic
