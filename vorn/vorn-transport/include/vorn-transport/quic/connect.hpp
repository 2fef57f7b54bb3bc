#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "facilities/runtime/cancellation_token.hpp"
#include "facilities/runtime/clock.hpp"
#include "vorn-transport/quic/connection.hpp"
#include "vorn-transport/tls.hpp"
#include "vorn-transport/transport_error.hpp"

namespace vorn::transport::quic {

// The tuning of one connect.
struct QuicConnectParams {
  std::optional<std::uint64_t> initial_window;
  std::uint64_t bandwidth = 134'217'728;  // bytes per second
  std::uint64_t rtt_ms = 100;
  bool use_cubic = false;
};

// The server to reach.
struct QuicRemoteTarget {
  std::string url;
  std::optional<std::string> server_name;
  std::uint16_t default_port = 41337;
};

inline constexpr std::string_view kStorageAlpn = "vorn-storage/0.4";

// What a connect reads from the world, swappable in tests.
struct ConnectSeams {
  // Host (without brackets) and port to addresses, in the resolver's order; an error text
  // when the lookup failed. Null: the system resolver.
  std::function<std::expected<std::vector<SocketAddress>, std::string>(const std::string& host,
                                                                       std::uint16_t port)>
      resolver;
  // The stagger and handshake time-outs wait on this clock. Null: the system clock.
  facilities::runtime::SleepClock* clock = nullptr;
  // The order in which a wait checks its two events when both are ready. Null: random.
  std::function<bool()> timer_first;
  std::shared_ptr<Reactor> reactor;   // null: the process's reactor
  std::optional<TrustSources> trust;  // absent: from the environment
};

// The transport settings that follow from `params`: R = rtt_ms * floor(bandwidth / 1000)
// for the connection window and the send window, floor(R / 8) * 3 for each stream. A product
// that overflows, R >= 2^62, R = 0 or a zero stream window is refused with Internal "client
// initialization failure" (logged as "recv_window {} exceeds VarInt max" for the too-large R).
std::expected<TransportConfig, TransportError> transport_config_for(
    const QuicConnectParams& params);

// Alternates the families, starting with the first address's: A1, B1, A2, B2, ... and the
// rest of the longer list in its order.
std::vector<SocketAddress> interleave_families(const std::vector<SocketAddress>& addresses);

// Opens one connection: resolves the URL's host, builds the crypto configuration and the
// transport settings, and races staggered attempts (one at once, then one every 250 ms while
// none succeeded, at most 10 at a time, at once when the only running one failed; each with a
// 5 s handshake). Errors: "remote {} is invalid" (URL or lookup), the crypto configuration's,
// "client initialization failure", Disconnected when no attempt connected. `token` cancels.
std::expected<std::shared_ptr<QuicConnection>, TransportError> quic_connect(
    const QuicConnectParams& params, const TlsOptions& tls, const QuicRemoteTarget& target,
    std::string_view alpn, const ConnectSeams& seams = {},
    const facilities::runtime::CancellationToken& token = {});

}  // namespace vorn::transport::quic
