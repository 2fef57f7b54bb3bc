#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include "vorn-io/io_bytes.hpp"
#include "vorn-transport/quic/conn_memory.hpp"
#include "vorn-transport/quic/reactor.hpp"

namespace vorn::transport::quic {

// How a connection ended, as its readers and writers learn it.
struct ConnectionEnd {
  std::string reason;                           // for logs: "closed by peer: ...", "idle timeout"
  std::optional<std::uint64_t> transport_code;  // a QUIC transport error code, when one ended it
  bool local = false;                           // we closed it
};

// The outcome of one queued stream write, given on the reactor thread.
enum class WriteOutcome { Accepted, ConnectionLost, StreamFailed };

// The part of a QUIC connection that client and server share: one ngtcp2 connection with its
// TLS session, fed with datagrams and driven by the reactor's timer; stream data queued in
// pieces that stay alive until the peer acknowledged them; a send window over the unacked
// bytes of all streams; flow-control credit returned as received bytes are consumed.
// Everything but construction runs on the reactor thread.
class ConnCore : public ReactorHandler {
 public:
  ConnCore(Reactor& reactor, int fd, bool connected_socket);
  ~ConnCore() override;
  ConnCore(const ConnCore&) = delete;
  ConnCore& operator=(const ConnCore&) = delete;

  // Queues `pieces` on `stream_id`; `done` runs once every byte was handed to the connection
  // (Accepted) or when that can no longer happen.
  void queue_write(std::int64_t stream_id, std::vector<io::IoBytes> pieces,
                   std::function<void(WriteOutcome)> done);
  // Writes what the connection has to send now.
  void flush();
  // Whether the peer stopped reading `stream_id` (STOP_SENDING). The library reports that to
  // no callback, only to a write attempt; this asks without writing. When it did, queued and
  // later writes on the stream fail with StreamFailed. Not from inside a library callback.
  bool stream_stopped_by_peer(std::int64_t stream_id);
  // Feeds one received datagram.
  void feed(const std::uint8_t* data, std::size_t size, const ngtcp2_path& path);
  // Closes with an application error code and reason; the peer is told when the handshake
  // got far enough. Ends the connection locally.
  void close_application(std::uint64_t code, std::string_view reason);
  // Ends the connection because of a local failure of the library (liberr).
  void fail_library(int liberr);

  bool ended() const { return ended_.has_value(); }
  const std::optional<ConnectionEnd>& end() const { return ended_; }
  ngtcp2_conn* conn() const { return conn_; }
  std::uint64_t unacked_bytes() const { return unacked_total_; }
  void set_send_window(std::uint64_t bytes) { send_window_ = bytes; }
  // Debug text of the connection's statistics.
  std::string stats_text() const;

  // ReactorHandler: the timer part. Reading the socket is the subclass's.
  std::uint64_t next_expiry_ns() override;
  void on_expiry() override;

 protected:
  // Hooks for the subclass, on the reactor thread.
  virtual void on_stream_data(std::int64_t stream_id, std::uint64_t offset, io::IoBytes bytes,
                              bool fin) = 0;
  virtual void on_stream_reset(std::int64_t stream_id, std::uint64_t code) = 0;
  virtual void on_handshake_done() {}
  // Runs once when the connection ended, whatever the reason.
  virtual void on_ended(const ConnectionEnd& end) = 0;
  virtual void on_new_connection_id(const ngtcp2_cid&) {}

  // Sets up the callbacks shared by both sides; the subclass fills the side-specific ones.
  static void fill_common_callbacks(ngtcp2_callbacks& cb);
  // Installs `session` as the connection's TLS session (after conn_ is made).
  void attach_tls(gnutls_session_t session);
  void end_connection(ConnectionEnd end);
  void send_datagram(const std::uint8_t* data, std::size_t size, const ngtcp2_path& path);

  // What conn_ is made with (its `mem`); outlives the connection's deletion.
  const ngtcp2_mem* conn_mem() const { return memory_.mem(); }

  Reactor& reactor_;
  int fd_ = -1;
  bool connected_socket_ = false;
  ngtcp2_conn* conn_ = nullptr;
  gnutls_session_t session_ = nullptr;
  ngtcp2_crypto_conn_ref conn_ref_{};
  ngtcp2_connection_close_error last_error_{};

 private:
  ConnMemory memory_;
  struct Chunk {
    io::IoBytes bytes;
    std::uint64_t offset = 0;  // stream offset of bytes[0]
  };
  struct Waiter {
    std::uint64_t end_offset;
    std::function<void(WriteOutcome)> done;
  };
  struct OutStream {
    std::deque<Chunk> unsent;  // front() may be partly given (head_used bytes)
    std::size_t head_used = 0;
    std::deque<Chunk> unacked;
    std::uint64_t queued_end = 0;  // stream offset after the last queued byte
    std::uint64_t written = 0;     // bytes handed to the connection
    std::deque<Waiter> waiters;
    bool blocked = false;
    bool failed = false;
  };

  void advance(std::int64_t stream_id, OutStream& s, std::size_t n);
  void fail_stream_writes(OutStream& s, WriteOutcome outcome);
  void handle_acked(std::int64_t stream_id, std::uint64_t offset, std::uint64_t length);
  void handle_stream_closed(std::int64_t stream_id);

  static int cb_recv_stream_data(ngtcp2_conn*, std::uint32_t flags, std::int64_t stream_id,
                                 std::uint64_t offset, const std::uint8_t* data,
                                 std::size_t datalen, void* user, void* stream_user);
  static int cb_acked(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t offset,
                      std::uint64_t datalen, void* user, void* stream_user);
  static int cb_stream_close(ngtcp2_conn*, std::uint32_t flags, std::int64_t stream_id,
                             std::uint64_t app_error_code, void* user, void* stream_user);
  static int cb_stream_reset(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t final_size,
                             std::uint64_t app_error_code, void* user, void* stream_user);
  static int cb_stop_sending(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t app_error_code,
                             void* user, void* stream_user);
  static int cb_extend_stream_data(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t max_data,
                                   void* user, void* stream_user);
  static int cb_handshake_completed(ngtcp2_conn*, void* user);
  static void cb_rand(std::uint8_t* dest, std::size_t destlen, const ngtcp2_rand_ctx*);
  static int cb_new_cid(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen,
                        void* user);

  std::map<std::int64_t, OutStream> out_;
  std::deque<std::int64_t> order_;  // streams with unsent data, in the order written
  std::uint64_t unacked_total_ = 0;
  std::uint64_t send_window_ = UINT64_MAX;
  std::optional<ConnectionEnd> ended_;
  bool in_flush_ = false;
};

}  // namespace vorn::transport::quic
