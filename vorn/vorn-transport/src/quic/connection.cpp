#include "vorn-transport/quic/connection.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>

#include "../transport_log.hpp"
#include "facilities/runtime/oneshot.hpp"

namespace vorn::transport::quic {

namespace {
std::atomic<std::uint64_t> next_connection_id{1};
}

std::string SocketAddress::text() const {
  char buf[INET6_ADDRSTRLEN] = {};
  if (family() == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&storage);
    inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
    return fmt::format("{}:{}", buf, ntohs(a->sin_port));
  }
  const auto* a = reinterpret_cast<const sockaddr_in6*>(&storage);
  inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
  return fmt::format("[{}]:{}", buf, ntohs(a->sin6_port));
}

std::optional<SocketAddress> SocketAddress::from_ip(const std::string& ip, std::uint16_t port) {
  SocketAddress out;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&out.storage);
  if (inet_pton(AF_INET, ip.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    out.length = sizeof(sockaddr_in);
    return out;
  }
  out.storage = {};
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&out.storage);
  if (inet_pton(AF_INET6, ip.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    out.length = sizeof(sockaddr_in6);
    return out;
  }
  return std::nullopt;
}

std::string TransportConfig::debug_text() const {
  auto opt = [](const std::optional<std::uint64_t>& v) {
    return v ? fmt::format("Some({})", *v) : std::string("None");
  };
  return fmt::format(
      "TransportConfig {{ max_idle_timeout: {}ms, keep_alive_interval: {}ms, "
      "max_concurrent_bidi_streams: {}, max_concurrent_uni_streams: {}, receive_window: {}, "
      "stream_receive_window: {}, send_window: {}, send_fairness: {}, "
      "datagram_receive_buffer_size: {}, datagram_send_buffer_size: {}, ack_frequency_config: "
      "{}, packet_threshold: {}, time_threshold: {}, max_rtt: {}ms, congestion_controller: {} "
      "{{ initial_window: {} }} }}",
      idle_timeout_ms, keep_alive_ms, max_streams_bidi, max_streams_uni, receive_window,
      stream_receive_window, send_window, send_fairness, opt(datagram_receive_buffer),
      datagram_send_buffer,
      ack_frequency
          ? fmt::format("Some(AckFrequencyConfig {{ ack_eliciting_threshold: {}, "
                        "max_ack_delay: {}, reordering_threshold: {} }})",
                        ack_eliciting_threshold, opt(max_ack_delay_ms), reordering_threshold)
          : std::string("None"),
      packet_threshold, time_threshold, max_rtt_ms, cubic ? "Cubic" : "Bbr", initial_window);
}

QuicConnection::QuicConnection(std::shared_ptr<Reactor> reactor, int fd)
    : ConnCore(*reactor, fd, true), reactor_ref_(std::move(reactor)), id_(next_connection_id++) {}

QuicConnection::~QuicConnection() {
  reactor_ref_->run_and_wait([this] {
    if (registered_) reactor_.remove(fd_, this);
    registered_ = false;
    readers_.clear();
  });
  if (fd_ >= 0) ::close(fd_);
}

std::expected<std::shared_ptr<QuicConnection>, std::string> QuicConnection::start(
    std::shared_ptr<Reactor> reactor, const SocketAddress& target, const std::string& server_name,
    std::shared_ptr<const ClientCrypto> crypto, const TransportConfig& config,
    HandshakeDone on_handshake) {
  int fd = ::socket(target.family(), SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected("bind: " + std::string(std::strerror(errno)));
  SocketAddress local;
  local.storage.ss_family = static_cast<sa_family_t>(target.family());
  local.length = target.family() == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local.storage), local.length) != 0 ||
      ::connect(fd, reinterpret_cast<const sockaddr*>(&target.storage), target.length) != 0) {
    std::string why = std::strerror(errno);
    ::close(fd);
    return std::unexpected("bind: " + why);
  }
  std::shared_ptr<QuicConnection> c(new QuicConnection(reactor, fd));
  c->on_handshake_ = std::move(on_handshake);
  c->remote_ = target;
  c->set_send_window(config.send_window);
  std::string failure;
  reactor->run_and_wait([&] { failure = c->init(target, server_name, *crypto, config); });
  if (!failure.empty()) return std::unexpected("connect: " + failure);
  return c;
}

std::string QuicConnection::init(const SocketAddress& target, const std::string& server_name,
                                 const ClientCrypto& crypto, const TransportConfig& config) {
  local_.length = sizeof local_.storage;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local_.storage), &local_.length);

  ngtcp2_callbacks cb{};
  fill_common_callbacks(cb);
  cb.client_initial = ngtcp2_crypto_client_initial_cb;
  cb.recv_retry = ngtcp2_crypto_recv_retry_cb;

  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  settings.initial_ts = Reactor::now_ns();
  settings.cc_algo = config.cubic ? NGTCP2_CC_ALGO_CUBIC : NGTCP2_CC_ALGO_BBR;
  settings.max_window = config.receive_window;
  settings.max_stream_window = config.stream_receive_window;

  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  params.initial_max_streams_bidi = config.max_streams_bidi;
  params.initial_max_streams_uni = config.max_streams_uni;
  params.initial_max_data = config.receive_window;
  params.initial_max_stream_data_bidi_local = config.stream_receive_window;
  params.initial_max_stream_data_bidi_remote = config.stream_receive_window;
  params.initial_max_stream_data_uni = config.stream_receive_window;
  params.max_idle_timeout = config.idle_timeout_ms * NGTCP2_MILLISECONDS;
  params.max_datagram_frame_size = 0;

  ngtcp2_cid dcid, scid;
  dcid.datalen = 18;
  scid.datalen = 16;
  gnutls_rnd(GNUTLS_RND_RANDOM, dcid.data, dcid.datalen);
  gnutls_rnd(GNUTLS_RND_RANDOM, scid.data, scid.datalen);
  ngtcp2_path path{};
  path.local.addr = reinterpret_cast<sockaddr*>(&local_.storage);
  path.local.addrlen = local_.length;
  path.remote.addr = const_cast<sockaddr*>(reinterpret_cast<const sockaddr*>(&target.storage));
  path.remote.addrlen = target.length;
  if (int rv = ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb,
                                      &settings, &params, conn_mem(), this);
      rv != 0)
    return ngtcp2_strerror(rv);
  ngtcp2_conn_set_keep_alive_timeout(conn_, config.keep_alive_ms * NGTCP2_MILLISECONDS);
  auto session = crypto.new_session(server_name);
  if (!session) return session.error();
  attach_tls(*session);
  reactor_.add(fd_, this);
  registered_ = true;
  flush();
  return {};
}

void QuicConnection::on_readable() {
  auto self = weak_from_this().lock();
  if (!self) return;  // being destroyed
  std::uint8_t buf[64 * 1024];
  ngtcp2_path path{};
  path.local.addr = reinterpret_cast<sockaddr*>(&local_.storage);
  path.local.addrlen = local_.length;
  path.remote.addr = reinterpret_cast<sockaddr*>(&remote_.storage);
  path.remote.addrlen = remote_.length;
  for (int i = 0; i < 64 && !ended(); ++i) {
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      ConnectionEnd end;
      end.reason = fmt::format("ConnectionLost {{ reason: \"{}\" }}", std::strerror(errno));
      end_connection(std::move(end));
      break;
    }
    feed(buf, static_cast<std::size_t>(n), path);
  }
  fail_commands_on_stopped_streams();
  flush();
}

void QuicConnection::fail_commands_on_stopped_streams() {
  for (auto& [id, reader] : readers_) {
    const auto& pending = reader->pending();
    if (reader->ended() || pending->closed() || pending->size() == 0) continue;
    if (!stream_stopped_by_peer(id)) continue;
    // The server reads no more commands here: the waiting ones would never be answered, and
    // the closed table sends later ones to a reconnect.
    log_at(vorn::base::kLogError, "vorn_transport::quic::client", [&] {
      return QuicClientError(QuicErrorKind::WriteChunks).display() +
             ": the stream was stopped by the peer";
    });
    pending->close_and_fail(QuicClientError(QuicErrorKind::WriteChunks));
  }
}

void QuicConnection::on_expiry() {
  auto self = weak_from_this().lock();
  if (!self) return;
  ConnCore::on_expiry();
}

std::expected<std::int64_t, std::string> QuicConnection::open_stream(
    std::shared_ptr<ResponseReader> reader) {
  std::expected<std::int64_t, std::string> result =
      std::unexpected(std::string("connection closed"));
  reactor_ref_->run_and_wait([&] {
    if (ended() || !conn_) return;
    std::int64_t id = -1;
    int rv = ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr);
    if (rv != 0) {
      result = std::unexpected(std::string(ngtcp2_strerror(rv)));
      return;
    }
    readers_[id] = std::move(reader);
    result = id;
  });
  return result;
}

WriteOutcome QuicConnection::write(std::int64_t stream_id, std::vector<io::IoBytes> pieces) {
  auto [tx, rx] = facilities::runtime::oneshot<WriteOutcome>();
  auto sender = std::make_shared<decltype(tx)>(std::move(tx));
  reactor_ref_->post(
      [self = shared_from_this(), stream_id, pieces = std::move(pieces), sender]() mutable {
        self->queue_write(stream_id, std::move(pieces),
                          [sender](WriteOutcome o) { (void)sender->send(o); });
      });
  auto got = rx.recv();
  return got ? *got : WriteOutcome::ConnectionLost;
}

void QuicConnection::close(std::uint64_t code, std::string reason) {
  reactor_ref_->post([self = shared_from_this(), code, reason = std::move(reason)] {
    self->close_application(code, reason);
  });
}

void QuicConnection::close_and_wait(std::uint64_t code, std::string reason) {
  reactor_ref_->run_and_wait([&] { close_application(code, reason); });
}

void QuicConnection::abandon() {
  reactor_ref_->run_and_wait([&] {
    if (ended()) return;
    ConnectionEnd end;
    end.local = true;
    end.reason = "Abandoned";
    on_handshake_ = nullptr;
    end_connection(std::move(end));
  });
}

bool QuicConnection::is_closed() const {
  std::lock_guard g(state_lock_);
  return close_reason_.has_value();
}

std::string QuicConnection::close_reason_debug() const {
  std::lock_guard g(state_lock_);
  return close_reason_ ? "Some(" + *close_reason_ + ")" : std::string("None");
}

std::string QuicConnection::statistics() const {
  std::string out;
  reactor_ref_->run_and_wait([&] { out = stats_text(); });
  return out;
}

std::string QuicConnection::negotiated_alpn() const {
  std::lock_guard g(state_lock_);
  return alpn_;
}

void QuicConnection::on_stream_data(std::int64_t stream_id, std::uint64_t offset, io::IoBytes bytes,
                                    bool fin) {
  auto it = readers_.find(stream_id);
  if (it == readers_.end()) return;
  std::shared_ptr<ResponseReader> reader = it->second;
  if (!bytes.empty()) reader->on_data(offset, std::move(bytes));
  if (fin) reader->on_end();
}

void QuicConnection::on_stream_reset(std::int64_t stream_id, std::uint64_t code) {
  auto it = readers_.find(stream_id);
  if (it == readers_.end()) return;
  if (!it->second->ended())
    it->second->on_error(fmt::format("stream reset by peer: {}", code), std::nullopt);
}

void QuicConnection::on_handshake_done() {
  {
    std::lock_guard g(state_lock_);
    gnutls_datum_t proto{};
    if (session_ && gnutls_alpn_get_selected_protocol(session_, &proto) == 0)
      alpn_.assign(reinterpret_cast<const char*>(proto.data), proto.size);
  }
  if (auto done = std::move(on_handshake_)) {
    on_handshake_ = nullptr;
    done(true, {});
  }
}

void QuicConnection::on_ended(const ConnectionEnd& end) {
  {
    std::lock_guard g(state_lock_);
    close_reason_ = end.reason;
  }
  auto readers = readers_;
  for (auto& [id, reader] : readers)
    if (!reader->ended()) reader->on_error(end.reason, end.transport_code);
  if (registered_) {
    reactor_.remove(fd_, this);
    registered_ = false;
  }
  if (auto done = std::move(on_handshake_)) {
    on_handshake_ = nullptr;
    done(false, end.reason);
  }
}

}  // namespace vorn::transport::quic
