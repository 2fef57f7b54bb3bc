/*
 * Answers storage commands over QUIC from an in-memory store, or as a test's script dictates. The
 * socket handler routes datagrams by connection id to a ServerConn, or accepts a new one; the
 * connection gathers stream bytes into commands and posts them back to the reactor, where they are
 * recorded and answered. Test threads read the records and set the script under Impl::lock. The
 * connection tables belong to the reactor thread instead, so closing and teardown go through
 * run_and_wait.
 */
#include "quic_test_server/server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <fmt/format.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include "vorn-storage/hash.hpp"
#include "vorn-transport/quic/conn_core.hpp"
#include "vorn-transport/tls.hpp"

namespace quic_test_server {

namespace q = vorn::transport::quic;
using vorn::storage::Address;
using vorn::storage::Fragment;
using vorn::storage::Partition;

namespace {

// Combines bytes by shifting, so neither host byte order nor alignment matters: 01 02 00 00 gives
// 513. The caller must have checked that four bytes are there.
std::uint32_t le32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
         std::uint32_t{p[3]} << 24;
}
std::uint64_t le64(const std::uint8_t* p) { return le32(p) | std::uint64_t{le32(p + 4)} << 32; }
void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put64(std::vector<std::uint8_t>& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
// An address takes 48 bytes: 32 of hash, then 16 of context. The length is not checked here, so
// callers do it first.
Address address_at(const std::uint8_t* p) {
  Address a;
  std::memcpy(a.hash.bytes.data(), p, 32);
  std::memcpy(a.context.bytes.data(), p + 32, 16);
  return a;
}
// Reads 16 bytes: two 32-bit values, then one 64-bit value.
Fragment fragment_at(const std::uint8_t* p) { return Fragment{le32(p), le32(p + 4), le64(p + 8)}; }

// On success size_or_status carries the body length, so an empty body yields a header alone. The
// command and session ids are echoed from the request.
std::vector<std::uint8_t> response_bytes(const CommandHeader& cmd,
                                         const std::vector<std::uint8_t>& body) {
  CommandHeader h{cmd.cmd,        false,          static_cast<std::uint32_t>(body.size()),
                  cmd.command_id, cmd.session_id, true};
  auto head = q::encode_long_header(h);
  std::vector<std::uint8_t> out(head.begin(), head.end());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}
// On failure the same header field carries the status instead of a length, and no body follows.
std::vector<std::uint8_t> status_bytes(const CommandHeader& cmd, std::uint32_t status) {
  CommandHeader h{cmd.cmd, true, status, cmd.command_id, cmd.session_id, true};
  auto head = q::encode_long_header(h);
  return {head.begin(), head.end()};
}

// Wraps connection id bytes in a string to give them an order for the map. The explicit length
// keeps zero bytes inside an id.
struct CidKey {
  std::string bytes;
  static CidKey of(const std::uint8_t* data, std::size_t len) {
    return {std::string(reinterpret_cast<const char*>(data), len)};
  }
  friend bool operator<(const CidKey& a, const CidKey& b) { return a.bytes < b.bytes; }
};

}  // namespace

struct QuicTestServer::Impl final : q::ReactorHandler {
  QuicTestServer* owner;
  std::shared_ptr<q::Reactor> reactor;
  int fd = -1;
  sockaddr_storage local{};
  socklen_t local_len = 0;
  gnutls_certificate_credentials_t cred = nullptr;
  std::map<CidKey, std::shared_ptr<ServerConn>> by_cid;  // reactor thread
  std::vector<std::shared_ptr<ServerConn>> conns;        // reactor thread
  // Guards the members declared below it, which the reactor thread and test threads share. The two
  // connection tables above are not covered and must be touched on the reactor thread.
  mutable std::mutex lock;
  std::function<std::optional<Scripted>(const ReceivedCommand&)> script;
  std::vector<ReceivedCommand> received;
  std::vector<std::vector<std::string>> alpn_offers;
  std::vector<bool> client_certs;
  std::vector<std::string> close_reasons;
  std::vector<std::pair<std::string, std::string>> sessions;
  // The key is 32 bytes plus the last byte of the request, so the same 32 bytes with another last
  // byte make a separate entry.
  std::map<std::array<std::uint8_t, 33>, std::array<std::uint8_t, 32>> mutable_store;
  std::map<std::string, Address> resolved;  // key and context to the address stored
  std::uint32_t next_session = 1;
  std::map<std::uint32_t, Partition> session_partition;
  std::uint64_t next_conn = 1;
  // Connection number to stream id to the number of commands handled.
  std::map<std::uint64_t, std::map<std::int64_t, std::uint64_t>> per_stream;

  void on_readable() override;
  // The listening socket has no deadline of its own; connections are registered with the reactor
  // as separate handlers.
  std::uint64_t next_expiry_ns() override { return UINT64_MAX; }
  void on_expiry() override {}
  void accept(const std::uint8_t* data, std::size_t len, const sockaddr_storage& from,
              socklen_t from_len);
};

// One client's connection. It sends through the server's shared socket and is held by shared_ptr,
// because commands posted to the reactor must keep it alive until they run.
class ServerConn final : public q::ConnCore, public std::enable_shared_from_this<ServerConn> {
 public:
  ServerConn(QuicTestServer::Impl& impl, std::uint64_t number)
      : ConnCore(*impl.reactor, impl.fd, false), impl_(impl), number_(number) {}

  // Builds the ngtcp2 connection first and then the TLS session bound to it. It must succeed
  // before receive is called; on false the caller discards the object.
  bool init(const ngtcp2_pkt_hd& hd, const sockaddr_storage& from, socklen_t from_len) {
    std::memcpy(&remote_, &from, from_len);
    remote_len_ = from_len;
    ngtcp2_callbacks cb{};
    fill_common_callbacks(cb);
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    ngtcp2_settings settings;
    ngtcp2_settings_default(&settings);
    settings.initial_ts = q::Reactor::now_ns();
    settings.max_window = 256u << 20;
    settings.max_stream_window = 64u << 20;
    ngtcp2_transport_params params;
    ngtcp2_transport_params_default(&params);
    params.initial_max_streams_bidi = impl_.owner->options_.max_streams_bidi;
    // Clients may open no unidirectional streams, since an answer goes back on the bidirectional
    // stream that carried its command.
    params.initial_max_streams_uni = 0;
    params.initial_max_data = 64u << 20;
    params.initial_max_stream_data_bidi_local = 16u << 20;
    params.initial_max_stream_data_bidi_remote = 16u << 20;
    params.max_idle_timeout = 30 * NGTCP2_SECONDS;
    // QUIC has the client compare this value with the id it first addressed, so a different one
    // would fail the handshake.
    params.original_dcid = hd.dcid;
    ngtcp2_cid scid;
    // Must equal the length passed to ngtcp2_pkt_decode_version_cid in on_readable, because
    // short-header packets do not state the length of their destination id.
    scid.datalen = 16;
    gnutls_rnd(GNUTLS_RND_RANDOM, scid.data, scid.datalen);
    scid_ = scid;
    ngtcp2_path path = this->path();
    if (ngtcp2_conn_server_new(&conn_, &hd.scid, &scid, &path, hd.version, &cb, &settings, &params,
                               conn_mem(), this) != 0)
      return false;
    gnutls_session_t s = nullptr;
    if (gnutls_init(&s, GNUTLS_SERVER | GNUTLS_NO_END_OF_EARLY_DATA) != 0) return false;
    const std::string priority(vorn::transport::kQuicTlsPriority);
    gnutls_priority_set_direct(s, priority.c_str(), nullptr);
    ngtcp2_crypto_gnutls_configure_server_session(s);
    gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, impl_.cred);
    gnutls_datum_t proto{reinterpret_cast<unsigned char*>(impl_.owner->options_.alpn.data()),
                         static_cast<unsigned>(impl_.owner->options_.alpn.size())};
    // With the mandatory flag a client that offers only other protocols fails the handshake
    // instead of going on without one.
    gnutls_alpn_set_protocols(s, &proto, 1, GNUTLS_ALPN_MANDATORY);
    // The certificate is requested, not required: a client without one still completes the
    // handshake and is recorded as false.
    if (impl_.owner->options_.request_client_certificate)
      gnutls_certificate_server_set_request(s, GNUTLS_CERT_REQUEST);
    // The hook runs before the hello is processed, so the offered protocols are recorded even when
    // the handshake then fails over them.
    gnutls_handshake_set_hook_function(s, GNUTLS_HANDSHAKE_CLIENT_HELLO, GNUTLS_HOOK_PRE,
                                       &ServerConn::hello_hook);
    attach_tls(s);
    // hello_hook finds its connection through this pointer, so it must be set before the first
    // packet is fed in.
    gnutls_session_set_ptr(s, &conn_ref_);
    return true;
  }

  const ngtcp2_cid& scid() const { return scid_; }
  // The returned path points into this object and Impl, so it must not outlive them. The remote
  // side stays the address of the first datagram.
  ngtcp2_path path() {
    ngtcp2_path p{};
    p.local.addr = reinterpret_cast<sockaddr*>(&impl_.local);
    p.local.addrlen = impl_.local_len;
    p.remote.addr = reinterpret_cast<sockaddr*>(&remote_);
    p.remote.addrlen = remote_len_;
    return p;
  }
  // Nothing to read here: Impl owns the socket and passes datagrams in through receive.
  void on_readable() override {}
  // Holds a reference for the whole call so that the connection cannot be destroyed while it
  // processes the packet. The flush sends what the packet gave rise to.
  void receive(const std::uint8_t* data, std::size_t len) {
    auto self = shared_from_this();
    ngtcp2_path p = path();
    feed(data, len, p);
    flush();
  }
  // The lock yields null once the last shared_ptr is gone, and the timer is then ignored.
  void on_expiry() override {
    auto self = weak_from_this().lock();
    if (!self) return;
    ConnCore::on_expiry();
  }

 private:
  static int hello_hook(gnutls_session_t session, unsigned, unsigned, unsigned,
                        const gnutls_datum_t* msg) {
    auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
    // The void pointer is read as a ConnCore before the downcast; casting it straight to
    // ServerConn would skip any offset between base and derived object.
    auto* self = static_cast<ServerConn*>(static_cast<ConnCore*>(ref->user_data));
    std::vector<std::string> offered;
    gnutls_ext_raw_parse(
        &offered,
        [](void* ctx, unsigned tls_id, const unsigned char* data, unsigned size) -> int {
          // Extension 16 is ALPN. Its first two bytes are the list length, which is skipped; each
          // name then follows a length byte. For 00 03 02 68 33 the walk starts at 2, reads length
          // 2 and stores "h3".
          if (tls_id != 16 || size < 2) return 0;
          auto* out = static_cast<std::vector<std::string>*>(ctx);
          std::size_t at = 2;
          while (at < size) {
            std::size_t n = data[at++];
            // A name that claims more bytes than remain ends the walk, and the names before it are
            // kept.
            if (at + n > size) break;
            out->emplace_back(reinterpret_cast<const char*>(data + at), n);
            at += n;
          }
          return 0;
        },
        msg, GNUTLS_EXT_RAW_FLAG_TLS_CLIENT_HELLO);
    std::lock_guard g(self->impl_.lock);
    self->impl_.alpn_offers.push_back(std::move(offered));
    return 0;
  }

  void on_handshake_done() override {
    ++impl_.owner->handshakes_;
    // The count stays 0 when the client sent no certificate, so every completed handshake adds one
    // entry, true or false.
    unsigned n = 0;
    gnutls_certificate_get_peers(session_, &n);
    std::lock_guard g(impl_.lock);
    impl_.client_certs.push_back(n > 0);
  }
  void on_new_connection_id(const ngtcp2_cid& cid) override { new_cids_.push_back(cid); }
  void on_ended(const q::ConnectionEnd& end) override {
    // Only closes that came from the client are recorded; close_transport marks its own as local.
    if (!end.local) {
      std::lock_guard g(impl_.lock);
      impl_.close_reasons.push_back(end.reason);
    }
  }
  void on_stream_reset(std::int64_t, std::uint64_t) override {}

  // Adds the bytes to the stream's buffer and cuts off each command that is complete. One delivery
  // may hold several commands or part of one: a header announcing 64 bytes with 40 present stays
  // buffered until the rest arrives.
  void on_stream_data(std::int64_t stream_id, std::uint64_t, IoBytes bytes, bool) override {
    auto& buf = streams_[stream_id];
    impl_.owner->max_streams_seen_.store(
        std::max(impl_.owner->max_streams_seen_.load(), streams_.size()));
    buf.insert(buf.end(), bytes.data(), bytes.data() + bytes.size());
    // Answers are queued after this callback returns: ngtcp2 refuses writes from inside it.
    std::size_t at = 0;
    while (buf.size() - at >= q::kLongHeaderSize) {
      CommandHeader h =
          q::parse_long_command_header(std::span(buf.data() + at, q::kLongHeaderSize));
      if (buf.size() - at - q::kLongHeaderSize < h.size_or_status) break;
      ReceivedCommand rc{
          number_, stream_id, h,
          std::vector<std::uint8_t>(buf.begin() + at + q::kLongHeaderSize,
                                    buf.begin() + at + q::kLongHeaderSize + h.size_or_status)};
      at += q::kLongHeaderSize + h.size_or_status;
      // The closure owns the command and a reference to the connection, so both outlive this
      // callback and the erase below.
      impl_.reactor->post([self = shared_from_this(), rc = std::move(rc)] { self->handle(rc); });
    }
    // Drops only the bytes of complete commands; an unfinished tail moves to the front for the
    // next delivery.
    buf.erase(buf.begin(), buf.begin() + at);
  }

  // Sends the bytes in the given piece sizes and flushes after each. Ten bytes with split 3, 4 go
  // out as 3, 4 and 3; with split 3, 20 the second size is cut to 7 and no rest remains.
  void write_raw(std::int64_t stream, std::vector<std::uint8_t> bytes,
                 const std::vector<std::size_t>& split) {
    std::size_t at = 0;
    for (std::size_t n : split) {
      if (at >= bytes.size()) break;
      n = std::min(n, bytes.size() - at);
      queue_write(stream, {IoBytes::copy_of(std::span(bytes.data() + at, n))}, nullptr);
      flush();
      at += n;
    }
    if (at < bytes.size())
      queue_write(stream, {IoBytes::copy_of(std::span(bytes.data() + at, bytes.size() - at))},
                  nullptr);
    flush();
  }

  // Runs on the reactor after the stream callback has returned. The command is recorded first, so
  // one that is then dropped or left silent still shows up in received(). The drop limit comes
  // next, then the script, then the store.
  void handle(const ReceivedCommand& rc) {
    // The connection may have ended between the posting of the command and this call.
    if (ended()) return;
    std::function<std::optional<Scripted>(const ReceivedCommand&)> script;
    std::uint64_t count;
    {
      std::lock_guard g(impl_.lock);
      impl_.received.push_back(rc);
      impl_.per_stream[number_][rc.stream]++;
      // The script is copied so that it can run without the lock. A script that calls received()
      // or set_script() would otherwise deadlock on the non-recursive mutex.
      script = impl_.script;
      count = ++commands_;
    }
    const auto& opts = impl_.owner->options_;
    // With drop_after 2 the first two commands go on to be handled and the third, 3 > 2, closes
    // the connection. A value of 0 drops the first one.
    if (opts.drop_after && count > *opts.drop_after) {
      close_application(0, "dropped");
      return;
    }
    std::optional<Scripted> s = script ? script(rc) : std::nullopt;
    if (s) {
      switch (s->action) {
        case Scripted::Action::Answer:
          // Leaves the switch for the store's answer, just as when the script returns nothing.
          break;
        case Scripted::Action::Status:
          write_raw(rc.stream, status_bytes(rc.header, s->status), {});
          return;
        case Scripted::Action::Raw:
          write_raw(rc.stream, s->raw, s->split);
          return;
        case Scripted::Action::Silent:
          return;
        case Scripted::Action::ResetStream:
          // Shuts down both directions, whereas StopSending below gives up only the reading side.
          // The last argument is the application error code the client sees, and the flush puts
          // the frames on the wire.
          ngtcp2_conn_shutdown_stream(conn_, rc.stream, 7);
          flush();
          return;
        case Scripted::Action::StopSending:
          ngtcp2_conn_shutdown_stream_read(conn_, rc.stream, 7);
          flush();
          return;
        case Scripted::Action::CloseConnection:
          close_transport(s->close_code);
          return;
        case Scripted::Action::Drop:
          close_application(0, "dropped");
          return;
      }
    }
    auto answer = answer_from_store(rc);
    // The first alternative is a failure status, the second a response body. An empty body is
    // still a success.
    if (answer.index() == 0)
      write_raw(rc.stream, status_bytes(rc.header, std::get<0>(answer)), {});
    else
      write_raw(rc.stream, response_bytes(rc.header, std::get<1>(answer)), {});
  }

 public:
  // Writes one closing packet with the given transport error, then ends the connection locally
  // even if no packet could be made. Connections that already ended stay in the list, so the first
  // check lets close_all pass over them.
  void close_transport(std::uint64_t code) {
    if (ended()) return;
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_default(&ccerr);
    ngtcp2_connection_close_error_set_transport_error(&ccerr, code, nullptr, 0);
    std::uint8_t buf[NGTCP2_MAX_UDP_PAYLOAD_SIZE];
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    auto n = ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, buf, sizeof buf, &ccerr,
                                                q::Reactor::now_ns());
    if (n > 0) send_datagram(buf, static_cast<std::size_t>(n), ps.path);
    q::ConnectionEnd end;
    end.local = true;
    end_connection(end);
  }

 private:
  // Returns a failure status or the response body. Status 3 stands for a malformed, refused or
  // unknown command and 4 for something not found. Payload lengths are checked before fields are
  // read, since the address and integer readers do no checks.
  std::variant<std::uint32_t, std::vector<std::uint8_t>> answer_from_store(
      const ReceivedCommand& rc) {
    const auto& p = rc.payload;
    std::vector<std::uint8_t> out;
    // Takes the lock itself, so it must not be called while the lock is held; the cases below
    // close their locked blocks first. An unknown session id gives a default Partition, not an
    // error.
    auto partition = [&]() -> Partition {
      std::lock_guard g(impl_.lock);
      auto it = impl_.session_partition.find(rc.header.session_id);
      return it == impl_.session_partition.end() ? Partition{} : it->second;
    };
    auto& store = *impl_.owner->store_;
    switch (rc.header.cmd) {
      case 0: {
        // A first byte of 1 ends a session. It is only counted: the partition stays on record for
        // its id.
        if (!p.empty() && p[0] == 1) {
          ++impl_.owner->ended_sessions_;
          return out;
        }
        // The shortest start is 20 bytes: selector 1, partition 16, name length 1 and token length
        // 2, with empty name and token.
        if (p.size() < 20) return 3u;
        Partition part;
        std::memcpy(part.bytes.data(), p.data() + 1, 16);
        std::size_t n = p[17];
        if (p.size() < 18 + n + 2) return 3u;
        std::string name(reinterpret_cast<const char*>(p.data() + 18), n);
        // The token length follows the name, low byte first. With a 4-byte name it sits at bytes
        // 22 and 23 and the token starts at 24. A length beyond the payload is cut to what is
        // there.
        std::size_t t = p[18 + n] | (std::size_t{p[19 + n]} << 8);
        std::string token(reinterpret_cast<const char*>(p.data() + 20 + n),
                          std::min(t, p.size() - 20 - n));
        std::lock_guard g(impl_.lock);
        std::uint32_t id = impl_.next_session++;
        impl_.session_partition[id] = part;
        impl_.sessions.emplace_back(name, token);
        put32(out, id);
        return out;
      }
      case 1:
      // Both commands answer with the 16 bytes of fragment header; only command 1 adds the
      // payload, and only if the store has it.
      case 11: {
        if (p.size() != 48) return 3u;
        auto e = store.entry(partition(), address_at(p.data()));
        if (!e) return 4u;
        put32(out, e->header.flags);
        put32(out, e->header.size_payload);
        put64(out, e->header.size_content);
        if (rc.header.cmd == 1 && e->payload)
          out.insert(out.end(), e->payload->data(), e->payload->data() + e->payload->size());
        return out;
      }
      case 2:
      case 13: {
        // Command 13 puts a 32-byte key in front of the layout of command 2. Its address is then
        // at 32, its fragment header at 80 and its payload from 96 on; for command 2 these are 0,
        // 48 and 64.
        std::size_t base = rc.header.cmd == 13 ? 32 : 0;
        if (p.size() < base + 64) return 3u;
        Fragment f = fragment_at(p.data() + base + 48);
        if (base) {
          std::lock_guard g(impl_.lock);
          // The map key is the 32-byte key followed by the 16 context bytes of the address, the
          // same 48 bytes that command 12 starts with.
          impl_.resolved[std::string(reinterpret_cast<const char*>(p.data()), 32) +
                         std::string(reinterpret_cast<const char*>(p.data() + base + 32), 16)] =
              address_at(p.data() + base);
        }
        const std::span<const std::uint8_t> payload(p.data() + base + 64, p.size() - base - 64);
        const Address address = address_at(p.data() + base);
        // Without this option a put is stored even if its size or hash disagrees, which lets a
        // test plant a mismatched fragment.
        if (impl_.owner->options_.check_puts) {
          auto hash = vorn::storage::hash_fragment(f, payload);
          if (payload.size() != f.size_payload || !hash || !(*hash == address.hash)) return 3u;
        }
        store.insert(partition(), address, f, IoBytes::copy_of(payload));
        return out;
      }
      case 3: {
        // One status byte per address, as every storage server answers: 0 held, 1 its hash
        // held under another context (a copy can make it), 2 missing.
        if (p.size() % 48 != 0) return 3u;
        std::vector<Address> addresses;
        for (std::size_t i = 0; i < p.size(); i += 48)
          addresses.push_back(address_at(p.data() + i));
        // Sized to the addresses beforehand, because the results are read back by the same index.
        std::vector<vorn::storage::FragmentState> states(addresses.size());
        (void)store.query_state(partition(), addresses, states);
        for (std::size_t i = 0; i < addresses.size(); ++i) {
          auto e = store.entry(partition(), addresses[i]);
          // An entry without its payload does not count as held and falls to the next two cases.
          // Two addresses, 96 bytes, give a two-byte answer.
          if (e && e->payload)
            out.push_back(0);
          else if (states[i].kind == vorn::storage::MatchHash && states[i].locally_present)
            out.push_back(1);
          else
            out.push_back(2);
        }
        return out;
      }
      case 6: {
        // An address plus one flag byte. The flag is only echoed, as 0 or 1, and is not passed to
        // the store.
        if (p.size() != 49) return 3u;
        if (!store.entry(partition(), address_at(p.data()))) return 4u;
        out = {0, static_cast<std::uint8_t>(p[48] ? 1 : 0)};
        return out;
      }
      case 7: {
        // 80 bytes are the source partition (16), the address (48) and the new context (16). The
        // copy goes into the session's own partition under the same hash.
        if (p.size() != 80) return 3u;
        Partition source;
        std::memcpy(source.bytes.data(), p.data(), 16);
        Address from = address_at(p.data() + 16);
        auto e = store.entry(source, from);
        if (!e) return 4u;
        Address to = from;
        std::memcpy(to.context.bytes.data(), p.data() + 64, 16);
        store.insert(partition(), to, e->header, e->payload);
        return out;
      }
      case 8:
      case 9:
      case 10: {
        // Command 8 reads with key and last byte, 33 bytes. Command 9 adds a 32-byte value, 65.
        // Command 10 puts an expected value before the new one, 97, so its new value starts at 64.
        std::size_t need = rc.header.cmd == 8 ? 33 : rc.header.cmd == 9 ? 65 : 97;
        if (p.size() != need) return 3u;
        std::array<std::uint8_t, 33> key{};
        std::memcpy(key.data(), p.data(), 32);
        key[32] = p[need - 1];
        // Held through both the comparison and the write, so a swap is one step for anyone else
        // using the lock.
        std::lock_guard g(impl_.lock);
        auto& ms = impl_.mutable_store;
        if (rc.header.cmd == 8) {
          auto it = ms.find(key);
          if (it == ms.end()) return 4u;
          out.assign(it->second.begin(), it->second.end());
          return out;
        }
        std::array<std::uint8_t, 32> value{};
        std::memcpy(value.data(), p.data() + (rc.header.cmd == 9 ? 32 : 64), 32);
        if (rc.header.cmd == 9) {
          ms[key] = value;
          return out;
        }
        std::array<std::uint8_t, 32> expected{};
        std::memcpy(expected.data(), p.data() + 32, 32);
        auto it = ms.find(key);
        // A missing key counts as 32 zero bytes, so expecting zeros creates it. The answer is the
        // value held afterwards: the new one if the swap took place, otherwise the one that
        // prevented it.
        std::array<std::uint8_t, 32> current =
            it == ms.end() ? std::array<std::uint8_t, 32>{} : it->second;
        if (current == expected) {
          ms[key] = value;
          current = value;
        }
        out.assign(current.begin(), current.end());
        return out;
      }
      case 12: {
        // Only the first 48 of the 52 bytes, key and context, are used for the lookup.
        if (p.size() != 52) return 3u;
        Address target;
        {
          std::lock_guard g(impl_.lock);
          auto it = impl_.resolved.find(std::string(reinterpret_cast<const char*>(p.data()), 48));
          if (it == impl_.resolved.end()) return 4u;
          target = it->second;
        }
        auto e = store.entry(partition(), target);
        if (!e) return 4u;
        out.insert(out.end(), target.hash.bytes.begin(), target.hash.bytes.end());
        put32(out, e->header.flags);
        put32(out, e->header.size_payload);
        put64(out, e->header.size_content);
        if (e->payload)
          out.insert(out.end(), e->payload->data(), e->payload->data() + e->payload->size());
        return out;
      }
      default:
        // An unknown command gets a failure status and the connection stays open.
        return 3u;
    }
  }

  QuicTestServer::Impl& impl_;
  std::uint64_t number_;
  sockaddr_storage remote_{};
  socklen_t remote_len_ = 0;
  ngtcp2_cid scid_{};
  // Received bytes per stream that do not yet form a whole command.
  std::map<std::int64_t, std::vector<std::uint8_t>> streams_;
  std::uint64_t commands_ = 0;

 public:
  // Ids issued while a packet is processed. Impl enters them in by_cid after receive returns and
  // then clears the list.
  std::vector<ngtcp2_cid> new_cids_;
};

void QuicTestServer::Impl::on_readable() {
  std::uint8_t buf[64 * 1024];
  // Reads at most 256 datagrams per wakeup so that a busy socket cannot hold the reactor forever.
  // The socket is non-blocking, so an empty queue also ends the loop.
  for (int i = 0; i < 256; ++i) {
    sockaddr_storage from{};
    socklen_t from_len = sizeof from;
    ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
    if (n < 0) break;
    ngtcp2_version_cid vc;
    if (ngtcp2_pkt_decode_version_cid(&vc, buf, static_cast<std::size_t>(n), 16) != 0) continue;
    auto it = by_cid.find(CidKey::of(vc.dcid, vc.dcidlen));
    if (it != by_cid.end()) {
      // A reference of its own keeps the connection alive while by_cid is changed.
      auto conn = it->second;
      conn->receive(buf, static_cast<std::size_t>(n));
      // Must happen before the next datagram is read, or a packet sent to a new id would be taken
      // for a new client.
      for (const auto& cid : conn->new_cids_) by_cid[CidKey::of(cid.data, cid.datalen)] = conn;
      conn->new_cids_.clear();
      continue;
    }
    accept(buf, static_cast<std::size_t>(n), from, from_len);
  }
}

void QuicTestServer::Impl::accept(const std::uint8_t* data, std::size_t len,
                                  const sockaddr_storage& from, socklen_t from_len) {
  ngtcp2_pkt_hd hd;
  // A packet that cannot open a connection is dropped without an answer.
  if (ngtcp2_accept(&hd, data, len) != 0) return;
  std::uint64_t number;
  {
    std::lock_guard g(lock);
    number = next_conn++;
  }
  auto conn = std::make_shared<ServerConn>(*this, number);
  // A failed setup uses up a connection number but is not counted as accepted.
  if (!conn->init(hd, from, from_len)) return;
  ++owner->accepted_;
  conns.push_back(conn);
  // The client's first packets are addressed to the id it chose.
  by_cid[CidKey::of(hd.dcid.data, hd.dcid.datalen)] = conn;
  // Later packets carry the id the server chose, so both ids must lead to the same connection.
  by_cid[CidKey::of(conn->scid().data, conn->scid().datalen)] = conn;
  // The connection has no descriptor of its own, hence -1; the destructor must pass the same value
  // to remove it.
  reactor->add(-1, conn.get());
  conn->receive(data, len);
  for (const auto& cid : conn->new_cids_) by_cid[CidKey::of(cid.data, cid.datalen)] = conn;
  conn->new_cids_.clear();
}

// options_ is declared before store_ and so is initialised first, which lets store_ read the
// member after the parameter has been moved from.
QuicTestServer::QuicTestServer(ServerOptions options)
    : options_(std::move(options)),
      impl_(std::make_unique<Impl>()),
      store_(options_.store ? options_.store : std::make_shared<storage_fakes::MemoryStore>()) {
  impl_->owner = this;
  impl_->reactor = std::make_shared<q::Reactor>("quic-test-srv");
  gnutls_certificate_allocate_credentials(&impl_->cred);
  if (gnutls_certificate_set_x509_key_file(impl_->cred, options_.certificate.c_str(),
                                           options_.private_key.c_str(), GNUTLS_X509_FMT_PEM) < 0)
    throw std::runtime_error("the test server's certificate could not be loaded");
  auto addr = q::SocketAddress::from_ip(options_.host, options_.port);
  if (!addr) throw std::runtime_error("bad test server host");
  impl_->fd = ::socket(addr->family(), SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(impl_->fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(impl_->fd, reinterpret_cast<sockaddr*>(&addr->storage), addr->length) != 0)
    throw std::runtime_error(std::string("test server bind: ") + std::strerror(errno));
  // The bound address is read back because port 0 lets the system choose. It also becomes the
  // local side of each connection's path.
  impl_->local_len = sizeof impl_->local;
  ::getsockname(impl_->fd, reinterpret_cast<sockaddr*>(&impl_->local), &impl_->local_len);
  port_ = impl_->local.ss_family == AF_INET
              ? ntohs(reinterpret_cast<sockaddr_in*>(&impl_->local)->sin_port)
              : ntohs(reinterpret_cast<sockaddr_in6*>(&impl_->local)->sin6_port);
  // Comes last, since datagrams can be handled from here on and need the credentials, the address
  // and the store in place.
  impl_->reactor->run_and_wait([this] { impl_->reactor->add(impl_->fd, impl_.get()); });
}

QuicTestServer::~QuicTestServer() {
  // The handlers are taken off on the reactor thread, and the wait ensures this is done before
  // anything they use is torn down.
  impl_->reactor->run_and_wait([this] {
    for (auto& c : impl_->conns) impl_->reactor->remove(-1, c.get());
    impl_->reactor->remove(impl_->fd, impl_.get());
  });
  impl_->reactor.reset();
  impl_->by_cid.clear();
  // The connections are released before the credentials are freed, because their TLS sessions
  // refer to them.
  impl_->conns.clear();
  ::close(impl_->fd);
  gnutls_certificate_free_credentials(impl_->cred);
}

std::string QuicTestServer::url() const {
  return options_.host.find(':') != std::string::npos
             ? fmt::format("vorn://[{}]:{}", options_.host, port_)
             : fmt::format("vorn://{}:{}", options_.host, port_);
}

void QuicTestServer::set_script(
    std::function<std::optional<Scripted>(const ReceivedCommand&)> script) {
  // Applies to commands handled from now on; one already running keeps the copy it took.
  std::lock_guard g(impl_->lock);
  impl_->script = std::move(script);
}
std::vector<ReceivedCommand> QuicTestServer::received() const {
  // Returns a copy made under the lock, as the getters below do, so the caller can read it while
  // the server goes on.
  std::lock_guard g(impl_->lock);
  return impl_->received;
}
std::vector<std::vector<std::string>> QuicTestServer::offered_alpn() const {
  std::lock_guard g(impl_->lock);
  return impl_->alpn_offers;
}
std::vector<bool> QuicTestServer::client_certificates() const {
  std::lock_guard g(impl_->lock);
  return impl_->client_certs;
}
std::vector<std::string> QuicTestServer::close_reasons() const {
  std::lock_guard g(impl_->lock);
  return impl_->close_reasons;
}
std::vector<std::pair<std::string, std::string>> QuicTestServer::sessions() const {
  std::lock_guard g(impl_->lock);
  return impl_->sessions;
}
std::map<std::int64_t, std::uint64_t> QuicTestServer::commands_per_stream(
    std::uint64_t connection) const {
  std::lock_guard g(impl_->lock);
  auto it = impl_->per_stream.find(connection);
  // A connection number with no handled commands gives an empty map, not an error.
  return it == impl_->per_stream.end() ? std::map<std::int64_t, std::uint64_t>{} : it->second;
}
void QuicTestServer::close_all(std::uint64_t code) {
  // Runs on the reactor thread, which owns the list, and waits, so the captured references stay
  // valid and the connections have ended on return.
  impl_->reactor->run_and_wait([&] {
    for (auto& c : impl_->conns) c->close_transport(code);
  });
}

}  // namespace quic_test_server
