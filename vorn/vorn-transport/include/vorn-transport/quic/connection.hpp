#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "vorn-transport/quic/conn_core.hpp"
#include "vorn-transport/quic/response_reader.hpp"
#include "vorn-transport/tls.hpp"

namespace vorn::transport::quic {

// A socket address of either family, with its text form "127.0.0.1:41337" or "[::1]:41337".
struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;
  int family() const { return storage.ss_family; }
  std::string text() const;
  static std::optional<SocketAddress> from_ip(const std::string& ip, std::uint16_t port);
};

// The transport settings of one connect, as the client announces and applies them. Settings
// the QUIC library of this build has no knob for (ACK frequency, a maximum round-trip time,
// the initial congestion window) are kept here all the same, so that the log shows them.
struct TransportConfig {
  std::uint64_t idle_timeout_ms = 30'000;
  std::uint64_t keep_alive_ms = 500;
  std::uint64_t max_streams_bidi = 8;
  std::uint64_t max_streams_uni = 0;
  std::uint64_t receive_window = 0;
  std::uint64_t stream_receive_window = 0;
  std::uint64_t send_window = 0;
  bool send_fairness = false;
  std::optional<std::uint64_t> datagram_receive_buffer;  // none: datagrams refused
  std::uint64_t datagram_send_buffer = 0;
  bool ack_frequency = true;
  std::uint64_t ack_eliciting_threshold = 1;
  std::uint64_t reordering_threshold = 2;
  std::optional<std::uint64_t> max_ack_delay_ms;
  std::uint64_t packet_threshold = 3;
  double time_threshold = 1.125;
  std::uint64_t max_rtt_ms = 2'000;
  bool cubic = false;
  std::uint64_t initial_window = 240'000;
  std::string debug_text() const;
};

// One client QUIC connection over a UDP socket of its own, driven by the reactor. Its
// command streams carry a ResponseReader each; writes block the caller until the connection
// took every byte. Thread-safe; the ngtcp2 state is touched on the reactor thread only.
class QuicConnection final : public ConnCore, public std::enable_shared_from_this<QuicConnection> {
 public:
  // The handshake's outcome, on the reactor thread: true, or false with the reason.
  using HandshakeDone = std::function<void(bool ok, const std::string& reason)>;

  // Binds a socket of the target's family to the unspecified address, starts the handshake
  // presenting `server_name`. Errors: "bind: <text>" (binding or registering the socket) or
  // "connect: <text>" (starting the connection).
  static std::expected<std::shared_ptr<QuicConnection>, std::string> start(
      std::shared_ptr<Reactor> reactor, const SocketAddress& target, const std::string& server_name,
      std::shared_ptr<const ClientCrypto> crypto, const TransportConfig& config,
      HandshakeDone on_handshake);
  ~QuicConnection() override;

  // A number unique among the live connections.
  std::uint64_t stable_id() const { return id_; }
  // Opens a bidirectional stream whose responses `reader` reads. Fails when no stream may
  // be opened (the peer's limit, or the connection ended).
  std::expected<std::int64_t, std::string> open_stream(std::shared_ptr<ResponseReader> reader);
  // Writes `pieces` on the stream, in order and unbroken by other writes; returns once the
  // connection accepted every byte.
  WriteOutcome write(std::int64_t stream_id, std::vector<io::IoBytes> pieces);
  // Closes with `code` and `reason`; returns at once. Readers end, waiting writes fail.
  void close(std::uint64_t code, std::string reason);
  // Closes and waits until that is done.
  void close_and_wait(std::uint64_t code, std::string reason);
  // Ends the attempt without a word to the peer (a losing or timed-out attempt).
  void abandon();
  bool is_closed() const;
  // "None" while open, else "Some(<reason>)".
  std::string close_reason_debug() const;
  std::string statistics() const;
  // The ALPN the handshake settled on (empty before).
  std::string negotiated_alpn() const;
  const SocketAddress& local_address() const { return local_; }

  // ReactorHandler
  void on_readable() override;
  void on_expiry() override;

 private:
  QuicConnection(std::shared_ptr<Reactor> reactor, int fd);
  std::string init(const SocketAddress& target, const std::string& server_name,
                   const ClientCrypto& crypto, const TransportConfig& config);

  void on_stream_data(std::int64_t stream_id, std::uint64_t offset, io::IoBytes bytes,
                      bool fin) override;
  void on_stream_reset(std::int64_t stream_id, std::uint64_t code) override;
  void on_handshake_done() override;
  void on_ended(const ConnectionEnd& end) override;
  // Fails the commands waiting on streams the peer stopped reading (STOP_SENDING).
  void fail_commands_on_stopped_streams();

  std::shared_ptr<Reactor> reactor_ref_;
  std::uint64_t id_;
  SocketAddress local_, remote_;
  HandshakeDone on_handshake_;
  std::map<std::int64_t, std::shared_ptr<ResponseReader>> readers_;  // reactor thread
  mutable std::mutex state_lock_;
  std::optional<std::string> close_reason_;
  std::string alpn_;
  bool registered_ = false;
};

}  // namespace vorn::transport::quic
