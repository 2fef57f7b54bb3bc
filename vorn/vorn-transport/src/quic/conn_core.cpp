/*
 * Drives one ngtcp2 connection over a UDP socket: datagrams come in through feed(), timers through
 * on_expiry(), and packets leave in flush(). queue_write() files bytes per stream in out_, flush()
 * offers them to ngtcp2, and written chunks wait in unacked until handle_acked() lets them go. The
 * static cb_ functions are ngtcp2's way back in, with this object as their user pointer.
 * unacked_total_ is shared by the streams and holds back new stream data once it exceeds
 * send_window_. Every ending passes through end_connection(), which sets ended_ once and fails the
 * waiting writes.
 */
#include "vorn-transport/quic/conn_core.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>
#include <gnutls/crypto.h>

namespace vorn::transport::quic {

ConnCore::ConnCore(Reactor& reactor, int fd, bool connected_socket)
    : reactor_(reactor), fd_(fd), connected_socket_(connected_socket) {
  // The ngtcp2 crypto helpers find the connection through this reference. It reads conn_ at the
  // time of the call, so conn_ may be filled in after construction, but the object must stay at
  // its address because user_data holds this.
  conn_ref_.get_conn = [](ngtcp2_crypto_conn_ref* ref) {
    return static_cast<ConnCore*>(ref->user_data)->conn_;
  };
  conn_ref_.user_data = this;
  ngtcp2_connection_close_error_default(&last_error_);
}

ConnCore::~ConnCore() {
  // Streams are released before the connection that points into their bytes.
  if (conn_) ngtcp2_conn_del(conn_);
  // ngtcp2_conn_del() has run by now, so the connection no longer refers to the chunks freed here.
  out_.clear();
  if (session_) gnutls_deinit(session_);
}

// Fills in the callbacks that do not depend on the role. ngtcp2 also needs the handshake start
// callbacks of a client or a server, and those are left to the caller.
void ConnCore::fill_common_callbacks(ngtcp2_callbacks& cb) {
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.recv_stream_data = cb_recv_stream_data;
  cb.acked_stream_data_offset = cb_acked;
  cb.stream_close = cb_stream_close;
  cb.stream_reset = cb_stream_reset;
  cb.stream_stop_sending = cb_stop_sending;
  cb.extend_max_stream_data = cb_extend_stream_data;
  cb.handshake_completed = cb_handshake_completed;
  cb.rand = cb_rand;
  cb.get_new_connection_id = cb_new_cid;
}

// Takes ownership of the session, which the destructor frees. conn_ must exist already, since the
// session is handed to it as its TLS handle.
void ConnCore::attach_tls(gnutls_session_t session) {
  session_ = session;
  gnutls_session_set_ptr(session_, &conn_ref_);
  ngtcp2_conn_set_tls_native_handle(conn_, session_);
}

void ConnCore::cb_rand(std::uint8_t* dest, std::size_t destlen, const ngtcp2_rand_ctx*) {
  gnutls_rnd(GNUTLS_RND_RANDOM, dest, destlen);
}

int ConnCore::cb_new_cid(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen,
                         void* user) {
  // The id and its reset token must both be random, so a failure of either draw fails the callback
  // and no id is announced.
  if (gnutls_rnd(GNUTLS_RND_RANDOM, cid->data, cidlen) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
  cid->datalen = cidlen;
  if (gnutls_rnd(GNUTLS_RND_RANDOM, token, NGTCP2_STATELESS_RESET_TOKENLEN) != 0)
    return NGTCP2_ERR_CALLBACK_FAILURE;
  static_cast<ConnCore*>(user)->on_new_connection_id(*cid);
  return 0;
}

int ConnCore::cb_recv_stream_data(ngtcp2_conn* conn, std::uint32_t flags, std::int64_t stream_id,
                                  std::uint64_t offset, const std::uint8_t* data,
                                  std::size_t datalen, void* user, void*) {
  auto* self = static_cast<ConnCore*>(user);
  // The reader keeps what it needs, so the credit goes back at once.
  ngtcp2_conn_extend_max_stream_offset(conn, stream_id, datalen);
  ngtcp2_conn_extend_max_offset(conn, datalen);
  // ngtcp2 lends the data just for the length of this callback, so it is copied. A frame may carry
  // the end of the stream with no bytes, and then an empty buffer goes along with the flag.
  io::IoBytes bytes = datalen ? io::IoBytes::copy_of(std::span(data, datalen)) : io::IoBytes{};
  self->on_stream_data(stream_id, offset, std::move(bytes),
                       (flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0);
  return 0;
}

int ConnCore::cb_acked(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t offset,
                       std::uint64_t datalen, void* user, void*) {
  static_cast<ConnCore*>(user)->handle_acked(stream_id, offset, datalen);
  return 0;
}

int ConnCore::cb_stream_close(ngtcp2_conn*, std::uint32_t, std::int64_t stream_id,
                              std::uint64_t app_error_code, void* user, void*) {
  auto* self = static_cast<ConnCore*>(user);
  // A close is also reported as a reset, with the close's error code, so on_stream_reset() must
  // cope with a stream that ended normally or was reset before.
  self->on_stream_reset(stream_id, app_error_code);
  self->handle_stream_closed(stream_id);
  return 0;
}

int ConnCore::cb_stream_reset(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t,
                              std::uint64_t app_error_code, void* user, void*) {
  static_cast<ConnCore*>(user)->on_stream_reset(stream_id, app_error_code);
  return 0;
}

int ConnCore::cb_stop_sending(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t, void* user,
                              void*) {
  auto* self = static_cast<ConnCore*>(user);
  auto it = self->out_.find(stream_id);
  // The peer no longer wants the bytes, so waiting writers are told now instead of at stream
  // close. The entry stays in out_ with failed set, which makes later queue_write() calls fail at
  // once.
  if (it != self->out_.end()) self->fail_stream_writes(it->second, WriteOutcome::StreamFailed);
  return 0;
}

int ConnCore::cb_extend_stream_data(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t, void* user,
                                    void*) {
  auto* self = static_cast<ConnCore*>(user);
  auto it = self->out_.find(stream_id);
  if (it != self->out_.end()) it->second.blocked = false;
  return 0;
}

int ConnCore::cb_handshake_completed(ngtcp2_conn*, void* user) {
  static_cast<ConnCore*>(user)->on_handshake_done();
  return 0;
}

// Appends pieces to a stream and tries to send them. done, if given, is called once: at once on an
// ended connection, a failed stream or when nothing is outstanding, otherwise when ngtcp2 has
// taken the last byte or the write fails. Accepted therefore does not mean that the peer has
// acknowledged the data.
void ConnCore::queue_write(std::int64_t stream_id, std::vector<io::IoBytes> pieces,
                           std::function<void(WriteOutcome)> done) {
  if (ended_) {
    if (done) done(WriteOutcome::ConnectionLost);
    return;
  }
  OutStream& s = out_[stream_id];
  if (s.failed) {
    if (done) done(WriteOutcome::StreamFailed);
    return;
  }
  const bool was_idle = s.unsent.empty();
  for (auto& p : pieces) {
    if (p.empty()) continue;
    // Offsets count from the start of the stream. With queued_end at 100, pieces of 30 and 20
    // bytes get offsets 100 and 130, and the waiter is due at 150.
    std::uint64_t at = s.queued_end;
    s.queued_end += p.size();
    s.unsent.push_back(Chunk{std::move(p), at});
  }
  if (done) {
    if (s.written >= s.queued_end)
      done(WriteOutcome::Accepted);
    else
      s.waiters.push_back(Waiter{s.queued_end, std::move(done)});
  }
  if (was_idle && !s.unsent.empty()) order_.push_back(stream_id);
  flush();
}

// Books n bytes that ngtcp2 took from the front of unsent. Continuing with pieces of 30 and 20 at
// offset 100, n = 40 uses up the first and leaves head_used at 10 in the second; written is 140,
// so a waiter due at 150 stays.
void ConnCore::advance(std::int64_t, OutStream& s, std::size_t n) {
  s.written += n;
  unacked_total_ += n;
  while (n > 0 && !s.unsent.empty()) {
    Chunk& head = s.unsent.front();
    std::size_t left = head.bytes.size() - s.head_used;
    std::size_t take = std::min(left, n);
    s.head_used += take;
    n -= take;
    if (s.head_used == head.bytes.size()) {
      // The chunk is kept, not freed: ngtcp2 refers to stream bytes until they are acknowledged,
      // as it may have to send them again.
      s.unacked.push_back(std::move(head));
      s.unsent.pop_front();
      s.head_used = 0;
    }
  }
  while (!s.waiters.empty() && s.waiters.front().end_offset <= s.written) {
    // The waiter leaves the queue before its callback runs, because the callback may queue another
    // write on this same stream.
    auto done = std::move(s.waiters.front().done);
    s.waiters.pop_front();
    done(WriteOutcome::Accepted);
  }
}

void ConnCore::fail_stream_writes(OutStream& s, WriteOutcome outcome) {
  // The flag is set and the waiters are moved out before any callback runs. A callback that calls
  // queue_write() again is then refused instead of adding to the list being walked.
  s.failed = true;
  s.unsent.clear();
  s.head_used = 0;
  auto waiters = std::move(s.waiters);
  s.waiters.clear();
  for (auto& w : waiters) w.done(outcome);
}

void ConnCore::handle_acked(std::int64_t stream_id, std::uint64_t offset, std::uint64_t length) {
  auto it = out_.find(stream_id);
  if (it == out_.end()) return;
  OutStream& s = it->second;
  unacked_total_ -= std::min(unacked_total_, length);
  const std::uint64_t acked_end = offset + length;
  // A chunk goes when its last byte is covered. With chunks of 100 and 150 bytes from offset 0, an
  // ack of bytes 0 to 150 frees the first and keeps the second, while unacked_total_ still drops
  // by the full 150.
  while (!s.unacked.empty() &&
         s.unacked.front().offset + s.unacked.front().bytes.size() <= acked_end)
    s.unacked.pop_front();
}

void ConnCore::handle_stream_closed(std::int64_t stream_id) {
  auto it = out_.find(stream_id);
  if (it == out_.end()) return;
  fail_stream_writes(it->second, WriteOutcome::StreamFailed);
  // Bytes the connection still counted as unacked on this stream no longer count.
  for (const auto& c : it->second.unacked)
    unacked_total_ -= std::min<std::uint64_t>(unacked_total_, c.bytes.size());
  out_.erase(it);
  std::erase(order_, stream_id);
}

// Just an interrupted call is repeated. After any other error the datagram is dropped, which QUIC
// treats like a packet lost on the network and recovers from by its own timers.
void ConnCore::send_datagram(const std::uint8_t* data, std::size_t size, const ngtcp2_path& path) {
  for (;;) {
    ssize_t n = connected_socket_
                    ? ::send(fd_, data, size, 0)
                    : ::sendto(fd_, data, size, 0, path.remote.addr, path.remote.addrlen);
    if (n >= 0 || errno != EINTR) return;
  }
}

void ConnCore::flush() {
  // advance() runs callbacks that may call queue_write(), which calls flush() again; in_flush_
  // turns that inner call into a no-op, since ngtcp2 may be in the middle of building a packet.
  if (ended_ || !conn_ || in_flush_) return;
  in_flush_ = true;
  std::uint8_t buf[64 * 1024];
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  const std::uint64_t ts = Reactor::now_ns();
  const std::size_t max_payload = ngtcp2_conn_get_max_tx_udp_payload_size(conn_);
  // A send quantum smaller than one packet is raised to a full packet, so a flush can make
  // progress.
  const std::size_t quantum =
      std::max<std::size_t>(ngtcp2_conn_get_send_quantum(conn_), max_payload);
  std::size_t sent = 0;
  // A blocked mark lasts for one flush at most; each new flush asks ngtcp2 again whether credit
  // has arrived.
  for (auto& [id, s] : out_) s.blocked = false;
  int spins = 0;
  for (;;) {
    std::int64_t sid = -1;
    OutStream* stream = nullptr;
    ngtcp2_vec vec[16];
    std::size_t vcnt = 0;
    // With too many unacknowledged bytes no stream is picked and sid stays -1. ngtcp2 then writes
    // packets without new stream data, so acknowledgements and handshake bytes still get out.
    if (unacked_total_ <= send_window_) {
      for (std::int64_t candidate : order_) {
        auto it = out_.find(candidate);
        if (it == out_.end() || it->second.blocked || it->second.unsent.empty()) continue;
        sid = candidate;
        stream = &it->second;
        break;
      }
    }
    if (stream) {
      // Only the first chunk can be partly used, so the skip applies to it and is zero for the
      // rest. At most 16 chunks are offered in one call.
      std::size_t skip = stream->head_used;
      for (auto& c : stream->unsent) {
        if (vcnt == 16) break;
        vec[vcnt].base = const_cast<std::uint8_t*>(c.bytes.data()) + skip;
        vec[vcnt].len = c.bytes.size() - skip;
        skip = 0;
        ++vcnt;
      }
    }
    ngtcp2_ssize ndatalen = -1;
    ngtcp2_ssize n = ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, buf, max_payload, &ndatalen,
                                               NGTCP2_WRITE_STREAM_FLAG_MORE, sid, vec, vcnt, ts);
    if (n < 0) {
      if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
        // ngtcp2 has no flow-control credit for this stream. Marking it makes the next round pick
        // another one, where otherwise the loop would choose the same stream again.
        stream->blocked = true;
        continue;
      }
      if (n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND) {
        // Failing the writes empties unsent, so the search above passes this stream over from now
        // on.
        fail_stream_writes(*stream, WriteOutcome::StreamFailed);
        continue;
      }
      if (n == NGTCP2_ERR_WRITE_MORE) {
        // The packet still has room and has not been produced yet. The bytes taken are booked, and
        // the next round adds more data or, with sid -1, completes the packet.
        if (stream && ndatalen > 0) advance(sid, *stream, static_cast<std::size_t>(ndatalen));
        if (++spins > 4096) break;
        continue;
      }
      in_flush_ = false;
      fail_library(static_cast<int>(n));
      return;
    }
    if (stream && ndatalen > 0) advance(sid, *stream, static_cast<std::size_t>(ndatalen));
    if (stream && stream->unsent.empty()) std::erase(order_, sid);
    // Zero means that ngtcp2 has nothing to send or that congestion control forbids it.
    if (n == 0) break;
    send_datagram(buf, static_cast<std::size_t>(n), ps.path);
    sent += static_cast<std::size_t>(n);
    // One quantum per flush; what remains stays queued for a later one, with the time of this
    // burst recorded below for pacing.
    if (sent >= quantum) break;
  }
  ngtcp2_conn_update_pkt_tx_time(conn_, ts);
  in_flush_ = false;
}

bool ConnCore::stream_stopped_by_peer(std::int64_t stream_id) {
  // The probe would disturb a packet being built in flush(), so false is returned there. False
  // thus does not prove that the stream is open.
  if (ended_ || !conn_ || in_flush_) return false;
  // A buffer of no bytes: a live stream writes nothing (0), a shut one is refused first.
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  std::uint8_t none[1];
  ngtcp2_ssize ndatalen = -1;
  ngtcp2_ssize n = ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, none, 0, &ndatalen,
                                             NGTCP2_WRITE_STREAM_FLAG_NONE, stream_id, nullptr, 0,
                                             Reactor::now_ns());
  if (n != NGTCP2_ERR_STREAM_SHUT_WR) return false;
  // The entry is created if there was none, so that a later queue_write() on the stream finds
  // failed set.
  OutStream& s = out_[stream_id];
  if (!s.failed) fail_stream_writes(s, WriteOutcome::StreamFailed);
  return true;
}

// Hands one datagram to ngtcp2. Success returns without sending, so replies such as
// acknowledgements leave with a later flush().
void ConnCore::feed(const std::uint8_t* data, std::size_t size, const ngtcp2_path& path) {
  if (ended_ || !conn_) return;
  ngtcp2_pkt_info pi{};
  int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, data, size, Reactor::now_ns());
  if (rv == 0) return;
  // The peer has closed the connection, so no close packet is sent back. transport_code is filled
  // in just for a close that is not the application's.
  if (rv == NGTCP2_ERR_DRAINING) {
    ngtcp2_connection_close_error peer;
    ngtcp2_conn_get_connection_close_error(conn_, &peer);
    ConnectionEnd end;
    std::string reason(reinterpret_cast<const char*>(peer.reason), peer.reasonlen);
    if (peer.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION) {
      end.reason = fmt::format("ApplicationClosed {{ error_code: {}, reason: \"{}\" }}",
                               peer.error_code, reason);
    } else {
      end.transport_code = peer.error_code;
      end.reason = fmt::format("ConnectionClosed {{ error_code: 0x{:x}, reason: \"{}\" }}",
                               peer.error_code, reason);
    }
    end_connection(std::move(end));
    return;
  }
  if (rv == NGTCP2_ERR_CRYPTO) {
    std::uint8_t alert = ngtcp2_conn_get_tls_alert(conn_);
    // A TLS alert becomes a QUIC transport code of 0x100 plus the alert: alert 42 is sent and
    // reported as 0x12a.
    ngtcp2_connection_close_error_set_transport_error_tls_alert(&last_error_, alert, nullptr, 0);
  } else {
    ngtcp2_connection_close_error_set_transport_error_liberr(&last_error_, rv, nullptr, 0);
  }
  // Tell the peer, then end.
  std::uint8_t buf[NGTCP2_MAX_UDP_PAYLOAD_SIZE];
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info opi{};
  ngtcp2_ssize n = ngtcp2_conn_write_connection_close(conn_, &ps.path, &opi, buf, sizeof buf,
                                                      &last_error_, Reactor::now_ns());
  if (n > 0) send_datagram(buf, static_cast<std::size_t>(n), ps.path);
  ConnectionEnd end;
  end.local = true;
  end.transport_code = last_error_.error_code;
  end.reason = fmt::format("LocallyClosed {{ error_code: 0x{:x}, reason: \"{}\" }}",
                           last_error_.error_code, ngtcp2_strerror(rv));
  end_connection(std::move(end));
}

void ConnCore::close_application(std::uint64_t code, std::string_view reason) {
  if (ended_) return;
  // In the closing or draining period no further close packet is written, but the local end is
  // still recorded.
  if (conn_ && !ngtcp2_conn_is_in_closing_period(conn_) &&
      !ngtcp2_conn_is_in_draining_period(conn_)) {
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_default(&ccerr);
    ngtcp2_connection_close_error_set_application_error(
        &ccerr, code, reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
    std::uint8_t buf[NGTCP2_MAX_UDP_PAYLOAD_SIZE];
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    ngtcp2_ssize n = ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, buf, sizeof buf,
                                                        &ccerr, Reactor::now_ns());
    if (n > 0) send_datagram(buf, static_cast<std::size_t>(n), ps.path);
  }
  ConnectionEnd end;
  end.local = true;
  end.reason = fmt::format("LocallyClosed {{ error_code: {}, reason: \"{}\" }}", code, reason);
  end_connection(std::move(end));
}

void ConnCore::fail_library(int liberr) {
  if (ended_) return;
  ngtcp2_connection_close_error_set_transport_error_liberr(&last_error_, liberr, nullptr, 0);
  std::uint8_t buf[NGTCP2_MAX_UDP_PAYLOAD_SIZE];
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  if (conn_) {
    ngtcp2_ssize n = ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, buf, sizeof buf,
                                                        &last_error_, Reactor::now_ns());
    if (n > 0) send_datagram(buf, static_cast<std::size_t>(n), ps.path);
  }
  ConnectionEnd end;
  end.local = true;
  end.reason = fmt::format("LocallyClosed {{ reason: \"{}\" }}", ngtcp2_strerror(liberr));
  end_connection(std::move(end));
}

void ConnCore::end_connection(ConnectionEnd end) {
  if (ended_) return;
  // Set before the callbacks run: a callback that queues another write gets ConnectionLost
  // straight away and cannot add to out_ during the walk. Writers hear of the end before
  // on_ended() does.
  ended_ = end;
  for (auto& [id, s] : out_) fail_stream_writes(s, WriteOutcome::ConnectionLost);
  order_.clear();
  on_ended(*ended_);
}

std::uint64_t ConnCore::next_expiry_ns() {
  if (ended_ || !conn_) return UINT64_MAX;
  return ngtcp2_conn_get_expiry(conn_);
}

void ConnCore::on_expiry() {
  if (ended_ || !conn_) return;
  int rv = ngtcp2_conn_handle_expiry(conn_, Reactor::now_ns());
  // An idle time-out ends the connection silently, without a close packet.
  if (rv == NGTCP2_ERR_IDLE_CLOSE) {
    ConnectionEnd end;
    end.reason = "TimedOut";
    end_connection(std::move(end));
    return;
  }
  if (rv != 0) {
    fail_library(rv);
    return;
  }
  // Handling the timer only updates ngtcp2's state; the probes or retransmissions that it calls
  // for are written by this flush.
  flush();
}

std::string ConnCore::stats_text() const {
  if (!conn_) return "ConnectionStats { }";
  ngtcp2_conn_stat st;
  ngtcp2_conn_get_conn_stat(conn_, &st);
  return fmt::format(
      "ConnectionStats {{ path: PathStats {{ rtt: {}us, min_rtt: {}us, cwnd: {}, "
      "bytes_in_flight: {}, max_udp_payload: {}, pto_count: {} }}, unacked_stream_bytes: {} }}",
      st.smoothed_rtt / 1000, st.min_rtt / 1000, st.cwnd, st.bytes_in_flight,
      st.max_tx_udp_payload_size, st.pto_count, unacked_total_);
}

}  // namespace vorn::transport::quic
