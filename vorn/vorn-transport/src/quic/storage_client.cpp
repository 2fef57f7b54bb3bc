/*
 * Implements the client side of a storage protocol over one QUIC connection that carries several
 * command streams. A storage method packs its arguments into a byte payload and hands a builder
 * for it to run_storage_command, which calls quic_send_command and, when the connection is lost,
 * reconnect before it sends again. A command picks a stream under the read lock, registers a reply
 * slot under its id, writes header and payload in one go, then waits for that slot to be filled.
 * The stream set, load counters and connection generation are shared by concurrent calls. A
 * generation of 0 means the client has given up for good.
 */
#include "vorn-transport/quic/storage_client.hpp"
#include "vorn-transport/server_wait.hpp"

#include <cstring>
#include <random>

#include <fmt/format.h>

#include "../transport_log.hpp"
#include "facilities/runtime/oneshot.hpp"
#include "facilities/runtime/spawn.hpp"
#include "facilities/text/hex.hpp"
#include "facilities/text/url.hpp"
#include "vorn-base/retry_backoff.hpp"
#include "vorn-error-set/address_text.hpp"
#include "vorn-transport/auth/exchange.hpp"
#include "vorn-transport/call_deadline.hpp"
#include "vorn-transport/call_frame.hpp"
#include "vorn-transport/remote_connection.hpp"
#include "vorn-transport/retry_backoff.hpp"
#include "vorn-transport/seams.hpp"

namespace vorn::transport::quic {

namespace rt = facilities::runtime;
namespace es = vorn::error_set;
using vorn::base::kLogError;
using vorn::base::kLogFatal;
using vorn::base::kLogInfo;
using vorn::base::kLogWarn;
using vorn::storage::Fragment;

namespace {

constexpr std::string_view kClientTarget = "vorn_transport::quic::client";
constexpr std::string_view kServiceTarget = "vorn_transport::quic::storage_service::client";

std::string hex16(const std::array<std::uint8_t, 16>& id) {
  return facilities::text::hex_encode(id);
}

// Copies the bytes, so callers can pass stack buffers that go out of scope as soon as the builder
// returns, well before the command is written.
io::IoBytes bytes_of(const void* data, std::size_t n) {
  return io::IoBytes::copy_of(std::span(static_cast<const std::uint8_t*>(data), n));
}

// Writes the lowest byte first whatever the byte order of the host: 0x01020304 becomes 04 03 02
// 01.
void put_le32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void put_le64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
std::uint32_t le32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
         std::uint32_t{p[3]} << 24;
}
// The low half comes first. Each half goes through le32, and the upper one is widened to 64 bits
// before the shift, since shifting a 32-bit value by 32 would be undefined.
std::uint64_t le64(const std::uint8_t* p) { return le32(p) | std::uint64_t{le32(p + 4)} << 32; }

// Fills exactly 16 bytes at `out`: flags at 0, size_payload at 4, size_content at 8. fragment_at
// reads the same layout back, so the two must change together.
void fragment_bytes(std::uint8_t* out, const Fragment& f) {
  put_le32(out, f.flags);
  put_le32(out + 4, f.size_payload);
  put_le64(out + 8, f.size_content);
}
Fragment fragment_at(const std::uint8_t* p) { return Fragment{le32(p), le32(p + 4), le64(p + 8)}; }

// An address on the wire is 48 bytes, the 32-byte hash followed by the 16-byte context. The
// methods that build larger requests repeat this order by hand.
io::IoBytes address_piece(const vorn::storage::Address& a) {
  std::uint8_t buf[48];
  std::memcpy(buf, a.hash.bytes.data(), 32);
  std::memcpy(buf + 32, a.context.bytes.data(), 16);
  return bytes_of(buf, 48);
}

ReaderInputs reader_inputs(QuicClientShared& shared, std::uint32_t index) {
  return ReaderInputs{
      index,    shared.max_message_size, shared.last_receive_ms, shared.created_at, shared.clock,
      shared.v4};
}

// Opens a stream on `set` and appends it. REQUIRES: the write lock.
std::expected<void, std::string> append_stream(QuicClientShared& shared, QuicStreamSet& set) {
  if (!set.connection) return std::unexpected(std::string("no connection"));
  // The new stream takes the next free position. Writer and reader of one stream sit at the same
  // index in both lists, and stream_load is indexed by it too, so the lists must grow and be
  // cleared together.
  const auto index = static_cast<std::uint32_t>(set.readers.size());
  auto pending = std::make_shared<PendingTable>();
  auto reader = std::make_shared<ResponseReader>(reader_inputs(shared, index), pending);
  auto id = set.connection->open_stream(reader);
  // Nothing has been appended yet when the open fails, so the set stays as it was.
  if (!id) return std::unexpected(id.error());
  auto writer = std::make_shared<StreamWriter>();
  writer->stream_id = *id;
  set.writers.push_back(std::move(writer));
  // Command ids are counted per stream, starting at 1 because 0 names no command. The pending
  // table is shared between the reader, which was given it above, and the senders, which register
  // in it.
  set.readers.push_back(StreamReaderEntry{std::move(reader), std::move(pending),
                                          std::make_shared<std::atomic<std::uint32_t>>(1)});
  return {};
}

}  // namespace

// A clock reading earlier than created_at gives a negative span. It is returned as 0, since the
// cast to unsigned would otherwise turn -1 into a huge number of milliseconds.
std::uint64_t QuicClientShared::elapsed_ms() const {
  auto d = clock->now() - created_at;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// Leaves stream_count alone. Both callers set it to 1 themselves once the session has been
// authorized, and the connection must already be in the set or append_stream refuses.
std::expected<void, QuicClientError> open_base_stream(QuicClientShared& shared) {
  auto set = shared.streams.write();
  if (auto ok = append_stream(shared, *set); !ok)
    return std::unexpected(QuicClientError(QuicErrorKind::StreamOpen));
  return {};
}

// Adds one stream and returns its index. At the limit it reports success without opening anything,
// so a sender carries on with the streams that exist; quic_send_command looks only at whether the
// call failed.
std::expected<std::uint32_t, QuicClientError> add_command_stream(QuicClientShared& shared) {
  // The write lock is held from reading the size to storing stream_count, so two senders that both
  // decide to grow cannot claim the same index or pass the limit together.
  auto set = shared.streams.write();
  const auto n = static_cast<std::uint32_t>(set->readers.size());
  if (n >= kMaxCommandStreams) return 7u;
  if (auto ok = append_stream(shared, *set); !ok) {
    if (n == 0)
      log_at(kLogInfo, kClientTarget, [&] { return "Unable to open base stream: " + ok.error(); });
    return std::unexpected(QuicClientError(QuicErrorKind::StreamOpen));
  }
  shared.stream_count.store(n + 1);
  return n;
}

// Sends one command once and blocks until its reply, its time limit or the caller's cancel.
// Resending is left to run_storage_command. Piece 0 of the command is a slot that gets overwritten
// by the encoded header, so a payload must start at piece 1.
std::expected<io::IoBytes, QuicClientError> quic_send_command(QuicClientShared& shared,
                                                              OutgoingCommand command,
                                                              StreamChoice choice) {
  // 1. Stream growth.
  const std::uint32_t g = shared.growth_counter.fetch_add(1);
  // Streams are opened gradually as commands come in. With one stream, g = 0 gives 0 > 0 and opens
  // nothing, while g = 1 gives 1 > 0 and opens the second. From eight streams on, g % 8 is at most
  // 7 and growth stops. A count of 0 wraps to the largest value in the subtraction, so nothing is
  // opened then either.
  if (g % 8 > shared.stream_count.load() - 1u) {
    if (auto added = add_command_stream(shared); !added) return std::unexpected(added.error());
  }
  // 2.
  shared.last_send_ms.store(shared.elapsed_ms());
  // 3-7.
  std::uint32_t index = 0;
  std::uint32_t command_id = 0;
  std::shared_ptr<StreamWriter> writer;
  std::shared_ptr<QuicConnection> connection;
  std::shared_ptr<PendingTable> pending;
  rt::CancellationToken taken;
  // Starts as the receiver of a channel whose sender is dropped at once, so that the variable can
  // outlive the locked block below. The real receiver replaces it there.
  rt::OneshotReceiver<CommandReply> reply = [&] {
    auto [tx, rx] = rt::oneshot<CommandReply>();
    (void)tx;
    return std::move(rx);
  }();
  {
    // The read lock covers only choosing the stream and registering. Writer, connection and
    // pending table are taken as shared pointers, so they stay alive if a reconnect clears the set
    // meanwhile. Holding the lock during the wait would block reconnect and stream growth, which
    // need the write lock.
    auto set = shared.streams.read();
    const auto t = static_cast<std::uint32_t>(set->readers.size());
    if (t == 0) {
      set.unlock();
      log_at(kLogInfo, kClientTarget,
             [] { return std::string("No quic stream available when sending command"); });
      return std::unexpected(QuicClientError(QuicErrorKind::StreamOpen));
    }
    if (choice == StreamChoice::LeastLoaded) {
      // The strict comparison gives ties to the lowest index: loads of 2, 1, 1 pick stream 1. The
      // loads may change while they are being read, so the choice is a good guess and not an exact
      // minimum.
      std::uint64_t best = UINT64_MAX;
      for (std::uint32_t i = 0; i < t && i < kMaxCommandStreams; ++i) {
        std::uint64_t load = shared.stream_load[i].load();
        if (load < best) {
          best = load;
          index = i;
        }
      }
    } else {
      const std::uint32_t r = shared.round_robin_counter.fetch_add(1);
      // Below three streams everything goes to stream 0. From three on, the rotation covers index
      // 2 upwards and leaves 0 and 1 out: with t = 4, r = 5 gives 5 % 2 + 2 = 3 and r = 6 gives 2.
      index = t < 3 ? 0 : ((r % (t - 2)) + 2) % t;
    }
    // Counts the command as in flight on this stream. Refused registration takes it back by hand;
    // after the locked block LoadGuard does so.
    shared.stream_load[index].fetch_add(1);
    const StreamReaderEntry& entry = set->readers[index];
    command_id = entry.next_command_id->fetch_add(1);
    // The counter reaches 0 only by wrapping: after id 4294967295 the next draw is 0, which is
    // dropped in favour of 1.
    if (command_id == 0) command_id = entry.next_command_id->fetch_add(1);  // 0 names no command
    auto [tx, rx] = rt::oneshot<CommandReply>();
    reply = std::move(rx);
    pending = entry.pending;
    // Registration comes before the write because the reply may arrive as soon as the bytes are
    // out, and the reader must then find the entry. A table that refuses new commands is reported
    // as Terminated, which sends run_storage_command to reconnect.
    if (!pending->register_command(command_id, std::move(tx), taken)) {
      shared.stream_load[index].fetch_sub(1);
      return std::unexpected(QuicClientError(QuicErrorKind::Terminated));
    }
    writer = set->writers[index];
    connection = set->connection;
  }
  // Lowers the load on every return from here on, whether the command was answered, refused or
  // timed out. Without it, least-loaded choice would avoid the stream more and more.
  struct LoadGuard {
    std::atomic<std::uint64_t>& load;
    ~LoadGuard() { load.fetch_sub(1); }
  } load_guard{shared.stream_load[index]};

  // 8. Size check.
  std::uint64_t size = 0;
  // Counting starts at 1 because piece 0 is the header slot; the limit and the size in the header
  // concern the payload alone. A payload of exactly max_message_size is still accepted.
  for (std::size_t i = 1; i < command.pieces.size(); ++i) size += command.pieces[i].size();
  if (size > shared.max_message_size) {
    log_at(kLogInfo, kClientTarget, [&] {
      return fmt::format("Client '{}' message too big - message size '{}' exceeds {}", command.cmd,
                         size, shared.max_message_size);
    });
    (void)pending->take(command_id);
    // The command was registered but will not be written, so its entry had to be taken out first:
    // no reply will come to remove it. The failed writes below do the same.
    return std::unexpected(QuicClientError(QuicErrorKind::ClientMessageTooBig));
  }
  // 9. Header.
  CommandHeader header{command.cmd,        false,     static_cast<std::uint32_t>(size), command_id,
                       command.session_id, command.v4};
  // A command without pieces still needs a slot for its header.
  if (command.pieces.empty()) command.pieces.emplace_back();
  if (command.v4) {
    auto h = encode_long_header(header);
    command.pieces[0] = bytes_of(h.data(), h.size());
  } else {
    auto h = encode_short_header(header);
    command.pieces[0] = bytes_of(h.data(), h.size());
  }
  // 10. One gathered write under the stream's lock.
  WriteOutcome outcome;
  {
    // Commands on the same stream share this writer. The lock keeps header and payload of one
    // command together; a second command's bytes in between would break the framing for the peer.
    std::lock_guard lock(writer->send_lock);
    outcome = connection->write(writer->stream_id, std::move(command.pieces));
  }
  // A lost connection becomes Terminated, which leads to a reconnect and a resend. A failure of
  // this stream alone becomes WriteChunks, which run_storage_command resends only if the
  // generation has moved on meanwhile.
  if (outcome == WriteOutcome::ConnectionLost) {
    (void)pending->take(command_id);
    return std::unexpected(QuicClientError(QuicErrorKind::Terminated));
  }
  if (outcome == WriteOutcome::StreamFailed) {
    (void)pending->take(command_id);
    log_at(kLogError, kClientTarget, [] {
      return QuicClientError(QuicErrorKind::WriteChunks).display() +
             ": the stream was stopped or closed by the peer";
    });
    return std::unexpected(QuicClientError(QuicErrorKind::WriteChunks));
  }
  // 11. The reply, within the command's time limit: a connection that stays up but leaves a
  // command unanswered would otherwise hold its caller for ever.
  // The wait is also bounded by what is left of the call's deadline.
  // The caller's cancel ends the wait as well.
  const auto& seams = transport_seams();
  const rt::CancellationToken caller = rt::current_task_token();
  const rt::WaitSource sources[] = {taken.wait_source(), caller.wait_source()};
  const auto wait = call_time_left(seams.unary_deadline);
  // With no time left the sleep is skipped and the command counts as timed out at once. Otherwise
  // the wait ends on the first of three events: the time is up, the pending entry was taken, or
  // the caller was cancelled.
  const bool ran_out = wait.count() == 0 || seams.call_clock->sleep_until_ready(wait, sources);
  // Here the caller's cancel ended the wait. take() settles the race with the reader: whoever
  // removes the entry owns the outcome. If the reader was first, take() fails and the code goes on
  // to receive the reply that is on its way.
  if (!ran_out && !taken.is_cancelled() && pending->take(command_id))
    return std::unexpected(QuicClientError(QuicErrorKind::Cancelled));
  // The same race at the time limit: a reply that came in at the last moment is still used. If
  // this side wins, the whole connection is closed, so other commands on it are affected and must
  // go through reconnect.
  if (ran_out && pending->take(command_id)) {
    log_at(kLogError, kClientTarget, [&] {
      return fmt::format("No reply to command {} within {} ms, closing the connection",
                         command_name(command.cmd), wait.count());
    });
    connection->close(0, "command timed out");
    return std::unexpected(QuicClientError(QuicErrorKind::TimedOut));
  }
  // Reached once someone else has taken the entry, so a value is due. An empty result means the
  // sender was dropped without sending one.
  auto got = reply.recv();
  if (!got) {
    log_at(kLogError, kClientTarget, [] {
      return QuicClientError(QuicErrorKind::Read).display() + ": the reply channel closed";
    });
    return std::unexpected(QuicClientError(QuicErrorKind::Read));
  }
  return std::move(*got);
}

std::string fragment_debug(const Fragment& f) {
  return fmt::format("Fragment {{ flags: {}, size_payload: {}, size_content: {} }}", f.flags,
                     f.size_payload, f.size_content);
}

// Checks a header against itself first, then against the bytes that really arrived. The first rule
// broken supplies the message.
std::expected<void, TransportError> check_fragment_response(std::string_view operation,
                                                            const Fragment& f,
                                                            std::size_t payload_bytes) {
  const char* problem = nullptr;
  // Bit 0 of flags may not be combined with bits 1 to 7: flags of 1 or 2 pass, 3 is refused. A
  // size_payload of 100 with a size_content of 80 is refused too, as the payload may not be larger
  // than the content. Without bit 0 the content must also stay within the threshold.
  if (f.size_payload == 0)
    problem = "fragment response has size_payload == 0";
  else if (f.size_payload > kFragmentSizeThreshold)
    problem = "fragment response size_payload exceeds FRAGMENT_SIZE_THRESHOLD";
  else if (f.size_content < std::uint64_t{f.size_payload})
    problem = "fragment response size_payload exceeds size_content";
  else if ((f.flags & 1) != 0 && (f.flags & 0xFE) != 0)
    problem = "fragment response has both fragmented and compressed flags set";
  else if ((f.flags & 1) == 0 && f.size_content > kFragmentSizeThreshold)
    problem = "non-fragmented fragment response size_content exceeds FRAGMENT_SIZE_THRESHOLD";
  if (problem)
    return std::unexpected(TransportError::from_string(
        fmt::format("{}: invalid fragment {}: {}", operation, fragment_debug(f), problem)));
  if (payload_bytes != f.size_payload)
    return std::unexpected(TransportError::from_string(
        fmt::format("{}: Invalid server payload for fragment {}, got {} bytes", operation,
                    fragment_debug(f), payload_bytes)));
  return {};
}

// Returns the bare host only when it is a name. A URL that does not parse, has no host, or has a
// bracketed or numeric address as its host comes back whole, so the result is empty only for an
// empty input.
std::string remote_host_of(std::string_view url) {
  auto parsed = facilities::text::Url::parse(url);
  if (!parsed || !parsed->host() || parsed->host()->empty()) return std::string(url);
  const std::string& host = *parsed->host();
  if (host.front() == '[' || SocketAddress::from_ip(host, 0)) return std::string(url);
  return host;
}

QuicStorageClient::~QuicStorageClient() {
  // The client exists for a moment in create_quic_storage_client before its shared state is
  // attached.
  if (!shared_) return;
  // Only tries the lock, so destruction does not block behind a thread that holds the set. In that
  // case the connection is not closed here and the event is just logged.
  if (auto set = shared_->streams.try_read()) {
    if ((*set)->connection) (*set)->connection->close(0, "terminate");
  } else {
    log_at(kLogError, kClientTarget,
           [] { return std::string("QUIC connection busy on close, server not notified"); });
  }
}

// Replaces a lost connection, for one caller at a time. `snapshot` is the generation the caller
// read before sending. If two commands fail on generation 3, the first reconnects and makes it 4;
// the second, held at the lock until then, sees 3 < 4 and returns success at once to resend.
std::expected<void, TransportError> QuicStorageClient::reconnect(std::uint32_t snapshot) {
  QuicClientShared& s = *shared_;
  auto fail = [](std::string why) {
    return std::unexpected(TransportError::from_string(std::move(why)));
  };
  // 1.
  std::unique_lock reconnect(s.reconnect_lock);
  // 2.
  const std::uint32_t g = s.connection_generation.load();
  // Nothing here raises the generation from 0 again, so once the client has given up, later calls
  // fail at this point without dialling.
  if (g == 0) return fail("client has given up reconnecting");
  if (snapshot < g) return {};
  // 3-4.
  const std::uint64_t now_ms = s.elapsed_ms();
  {
    auto set = s.streams.read();
    if (set->connection) {
      const auto& c = set->connection;
      auto secs = [](std::int64_t ms) { return static_cast<double>(ms) / 1000.0; };
      // Signed: the readers may have written a time after now_ms was taken.
      const std::int64_t since_send =
          static_cast<std::int64_t>(now_ms) - static_cast<std::int64_t>(s.last_send_ms.load());
      const std::int64_t since_recv =
          static_cast<std::int64_t>(now_ms) - static_cast<std::int64_t>(s.last_receive_ms->load());
      // The time after "after" runs from created_at, which a reconnect does not reset. On a second
      // loss it therefore covers the earlier connection as well.
      log_at(kLogError, kClientTarget, [&] {
        return fmt::format(
            "QUIC lost connection {} to {} after {:.2f}s: {} (last send: {:.2f}s, last recv: "
            "{:.2f}s)",
            c->stable_id(), url_, secs(static_cast<std::int64_t>(now_ms)), c->close_reason_debug(),
            secs(since_send), secs(since_recv));
      });
      log_at(kLogInfo, kClientTarget, [&] {
        return fmt::format("QUIC connection {} stats: {}", c->stable_id(), c->statistics());
      });
      c->close(0, "lost connection");
    }
  }
  // 5.
  if (s.max_total_reconnects && g > *s.max_total_reconnects) {
    // The generation grows by one with each completed reconnect and serves as the count here. With
    // a limit of 2, generations 1 and 2 may still reconnect and 3 is refused. No limit set means
    // no check.
    log_at(kLogWarn, kClientTarget, [&] {
      return fmt::format("Total reconnects to {} exhausted - not reconnecting", url_);
    });
    s.connection_generation.store(0);
    return fail("reconnect limit reached");
  }
  // 6.
  // Retried within 2 s at most: the calls waiting for the connection go on soon after it is
  // back.
  vorn::base::RetryBackoff backoff = RetryBackoff::reconnection();
  rt::SleepClock& backoff_clock =
      settings_.backoff_clock ? *settings_.backoff_clock : rt::system_clock();
  // Seeded anew for each reconnect, so that clients which lost the same server together do not
  // draw the same waits and come back in step.
  std::mt19937 jitter_source(std::random_device{}());
  auto draw = [&] {
    return settings_.jitter_draw ? settings_.jitter_draw()
                                 : static_cast<std::uint32_t>(jitter_source());
  };
  // Ends reconnecting for good. The connection in the set may be one that was dialled successfully
  // but failed re-authorization, so it is closed before the generation drops to 0.
  auto give_up = [&](const char* reason) {
    log_at(kLogInfo, kClientTarget,
           [] { return std::string("Reconnect attempts exhausted, giving up"); });
    {
      auto set = s.streams.write();
      if (set->connection) set->connection->close(0, reason);
    }
    s.connection_generation.store(0);
  };
  // The loop has no bound of its own: the number is for the log, and backoff_wait decides whether
  // there is another attempt.
  for (std::uint64_t attempt = 1;; ++attempt) {
    // 7.
    log_at(kLogWarn, kClientTarget,
           [&] { return fmt::format("Reconnecting to {} attempt {} / {}", url_, attempt, 10); });
    const auto started = rt::system_clock().now();
    auto conn = quic_connect(settings_.params, authorizer_->tls_options(), settings_.target,
                             settings_.alpn, settings_.seams);
    // Measures from the start of the current attempt, so the logged times leave out earlier
    // attempts and the waits between them.
    auto since = [&] {
      return std::chrono::duration_cast<std::chrono::milliseconds>(rt::system_clock().now() -
                                                                   started)
          .count();
    };
    // 8.
    if (!conn) {
      log_at(kLogInfo, kClientTarget,
             [&] { return "Reconnect attempt failed: " + conn.error().to_string(); });
      // Only this caller has run out of time. It leaves without give_up, so the generation stays
      // above 0 and the next command can try to reconnect.
      if (call_deadline_passed()) return fail("the call's deadline passed while reconnecting");
      // Returns true after waiting, when another attempt is due, and false when the attempts are
      // used up. The fresh token is one nobody else holds, so a cancel of the caller does not cut
      // the wait short.
      if (vorn::base::backoff_wait(backoff, backoff_clock, draw(), rt::CancellationToken()))
        continue;
      give_up("failed connect");
      return fail("reconnect attempts exhausted");
    }
    // 9.
    log_at(kLogInfo, kClientTarget,
           [&] { return fmt::format("QUIC reconnected to {} in {}ms", url_, since()); });
    std::shared_ptr<QuicConnection> fresh = *conn;
    {
      // The write lock keeps senders out while old streams are swapped for the new connection. A
      // command that finds the set still without streams afterwards fails with StreamOpen, waits
      // at reconnect_lock and is sent again.
      auto set = s.streams.write();
      // The connection in place may be one a failed re-authorization left open: its readers
      // end only once it is closed (a second close of the lost one does nothing).
      if (set->connection) set->connection->close(0, "lost connection");
      // Old readers must have finished before their entries go, so that none still works on the
      // old connection while the new one is put in place.
      for (auto& entry : set->readers) entry.reader->done().wait();
      set->readers.clear();
      set->writers.clear();
      set->connection = fresh;
    }
    // 10.
    std::expected<void, QuicClientError> ready = open_base_stream(s);
    // Authorization runs as commands on the base stream, so it is tried only if that stream
    // opened. Either failure ends up in `ready` and is sorted by kind below.
    if (ready) ready = authorizer_->reauthorize_session(s);
    if (!ready) {
      // StreamOpen, Terminated and SlowDown may pass, so they lead to a new connection after a
      // wait. Any other kind is taken as a final refusal of the session, and dialling again would
      // not change it.
      const QuicErrorKind k = ready.error().kind();
      // 11.
      if (k == QuicErrorKind::StreamOpen || k == QuicErrorKind::Terminated ||
          k == QuicErrorKind::SlowDown) {
        log_at(kLogInfo, kClientTarget,
               [] { return std::string("Reconnect authorization failed, retry"); });
        if (vorn::base::backoff_wait(backoff, backoff_clock, draw(), rt::CancellationToken()))
          continue;
        give_up("failed connect");
        return fail("reconnect attempts exhausted");
      }
      // 12.
      {
        auto set = s.streams.read();
        if (set->connection) set->connection->close(0, "failed authorization");
      }
      // Makes the refusal permanent: later commands fail without asking the server again.
      s.connection_generation.store(0);
      log_at(kLogFatal, kClientTarget, [&] {
        return "Failed to reconnect, authorization failed: " + ready.error().display();
      });
      return fail("reconnect authorization failed");
    }
    // 13.
    s.stream_count.store(1);
    // Raised only after the new session is authorized, because calls take a higher generation as
    // the sign that they may resend. fetch_add returns the old value, hence the + 1 for the log.
    const std::uint32_t n = s.connection_generation.fetch_add(1) + 1;
    log_at(kLogInfo, kClientTarget, [&] {
      return fmt::format("QUIC reconnection {} to {} complete in {}ms ({} -> {})",
                         fresh->stable_id(), url_, since(), snapshot, n);
    });
    log_at(kLogWarn, kClientTarget, [&] { return fmt::format("Reconnected to {}", url_); });
    return {};
  }
}

// Runs one command to its end, resending after a reconnect, so one call may send its command more
// than once. `payload` is a builder and not a finished list because the pieces are moved into the
// send; each round needs a new set. It is called on this thread, so it may capture locals by
// reference.
std::expected<io::IoBytes, TransportError> QuicStorageClient::run_storage_command(
    std::uint8_t cmd, std::uint32_t session,
    const std::function<std::vector<io::IoBytes>()>& payload, StreamChoice choice) {
  // One deadline for the command, its resends after a lost connection included. A command
  // that timed out is not sent again: the time is spent.
  CallDeadline deadline;
  for (;;) {
    if (call_deadline_passed()) return std::unexpected(call_deadline_passed_error());
    // Limits how many commands run at once. The permit is given back before the error is handled,
    // so a call that waits for a reconnect does not keep others from running, and each round
    // acquires a new one.
    auto permit = permits_.acquire();
    if (!permit) return std::unexpected(transport_error_from_quic(cmd, RoundTripFailure::NoPermit));
    // Must be read before the send. Read afterwards, it could already be the generation of a new
    // connection, and a failure on the old one would then make reconnect replace the good
    // connection.
    const std::uint32_t snapshot = shared_->connection_generation.load();
    OutgoingCommand command{cmd, session, true, {}};
    // The empty first piece is the header slot that quic_send_command fills.
    command.pieces.emplace_back();
    for (auto& p : payload()) command.pieces.push_back(std::move(p));
    auto reply = quic_send_command(*shared_, std::move(command), choice);
    permit->release();
    if (reply) return std::move(*reply);
    const QuicClientError& e = reply.error();
    switch (e.kind()) {
      case QuicErrorKind::TimedOut:
        return std::unexpected(transport_error_from_quic(cmd, e));
      case QuicErrorKind::Cancelled:
        return std::unexpected(call_cancelled());
      case QuicErrorKind::StreamOpen:
      case QuicErrorKind::Terminated:
        // Success means that a connection newer than `snapshot` is in place, made by this call or
        // by another one; the next round builds the payload again and sends it there.
        if (auto ok = reconnect(snapshot); ok) continue;
        // Out of time while reconnecting: this call gives up alone, the connection stays.
        if (call_deadline_passed()) return std::unexpected(call_deadline_passed_error());
        return std::unexpected(
            transport_error_from_quic(cmd, RoundTripFailure::ReconnectFailed, owner_closed_));
      case QuicErrorKind::ClientMessageTooBig:
      case QuicErrorKind::SlowDown:
      case QuicErrorKind::NotAuthorized:
      case QuicErrorKind::NotFound:
        return std::unexpected(transport_error_from_quic(cmd, e));
      case QuicErrorKind::CrytpoError:
        return std::unexpected(transport_error_from_quic(cmd, RoundTripFailure::NoConnection));
      default: {
        // Remaining kinds, such as a failed read or write, do not start a reconnect themselves.
        // With a snapshot of 3, a current generation of 4 means another call has already
        // reconnected, so the command is resent; 3 returns the error; 0 means no connection will
        // come back.
        const std::uint32_t now = shared_->connection_generation.load();
        if (now == 0)
          return std::unexpected(transport_error_from_quic(cmd, RoundTripFailure::NoConnection));
        if (now > snapshot) continue;
        return std::unexpected(transport_error_from_quic(cmd, e));
      }
    }
  }
}

std::expected<std::uint32_t, TransportError> QuicStorageClient::session_start(
    const Partition& repository, std::string_view name) {
  std::string token;
  // Without an auth_url no exchange takes place and the token goes out empty. Missing credentials
  // are passed to the exchange as two empty strings. The token is fetched once and reused if the
  // command has to be resent.
  if (!authorization_.auth_url.empty()) {
    auto [identity_token, access_token] = authorization_.credentials
                                              ? authorization_.credentials->read_credentials()
                                              : std::pair<std::string, std::string>{};
    RepositoryId id{};
    std::memcpy(id.data(), repository.bytes.data(), 16);
    auto got = exchange_(authorization_, identity_token, access_token, id);
    if (!got) return std::unexpected(std::move(got.error()));
    token = std::move(*got);
  }
  // The length fields hold one and two bytes: longer values must not reach the wire.
  if (name.size() > 255)
    return std::unexpected(TransportError::from_string(
        fmt::format("session_start: session name of {} bytes exceeds 255", name.size())));
  if (token.size() > 65'535)
    return std::unexpected(TransportError::from_string(
        fmt::format("session_start: authorization token of {} bytes exceeds 65535", token.size())));
  // Layout: a 0 byte, the repository, a one-byte name length, the name, a two-byte token length
  // with the low byte first, the token. A 5-byte name and a 300-byte token give 325 bytes: 5 at
  // offset 17, the length bytes 44 and 1 at 23 and 24, the token from 25.
  auto build = [&] {
    const std::size_t n = name.size(), t = token.size();
    auto buf = io::IoBytes::uninitialized(20 + n + t);
    std::uint8_t* p = buf.writable_data();
    p[0] = 0;
    std::memcpy(p + 1, repository.bytes.data(), 16);
    p[17] = static_cast<std::uint8_t>(n);
    std::memcpy(p + 18, name.data(), n);
    p[18 + n] = static_cast<std::uint8_t>(t);
    p[19 + n] = static_cast<std::uint8_t>(t >> 8);
    std::memcpy(p + 20 + n, token.data(), t);
    return std::vector<io::IoBytes>{std::move(buf)};
  };
  // There is no session yet, so the header carries 0. session_end uses the same command number and
  // is told apart by the first payload byte, 1 where this one has 0.
  auto body = run_storage_command(0, 0, build);
  if (!body) return std::unexpected(std::move(body.error()));
  if (body->size() != 4)
    return std::unexpected(TransportError::from_string(
        fmt::format("session_start: expected 4-byte response, got {} bytes", body->size())));
  return le32(body->data());
}

// Best effort: it goes straight to quic_send_command, so a lost connection is not rebuilt just to
// end a session on it, and the outcome is dropped. It still waits for the reply or the time limit.
std::expected<void, TransportError> QuicStorageClient::session_end(std::uint32_t session) {
  {
    // The lock must be released before the send, which may take the write lock on the same set to
    // add a stream.
    auto set = shared_->streams.read();
    if (set->readers.empty()) return {};
  }
  std::uint8_t selector = 1;
  OutgoingCommand command{0, session, true, {}};
  command.pieces.emplace_back();
  command.pieces.push_back(bytes_of(&selector, 1));
  (void)quic_send_command(*shared_, std::move(command));
  return {};
}

namespace {
// Splits a reply into its 16-byte header and the payload after it. A 116-byte body leaves 100
// bytes, which must match the header's size_payload. A body of just 16 bytes passes the first test
// but is refused by the check, as an empty payload is not allowed.
std::expected<vorn::storage::RemoteFragment, TransportError> fragment_reply(
    std::string_view op, const io::IoBytes& body) {
  if (body.size() < 16)
    return std::unexpected(
        TransportError::from_string(fmt::format("{}: Invalid server response", op)));
  Fragment f = fragment_at(body.data());
  io::IoBytes payload = body.slice(16, body.size() - 16);
  if (auto ok = check_fragment_response(op, f, payload.size()); !ok)
    return std::unexpected(std::move(ok.error()));
  return vorn::storage::RemoteFragment{f, std::move(payload)};
}
}  // namespace

std::expected<vorn::storage::RemoteFragment, TransportError> QuicStorageClient::get(
    std::uint32_t session, const Address& address) {
  // Content a command lacks locally: it cannot go on without it.
  FullServerWait lifted;
  auto body = run_storage_command(1, session,
                                  [&] { return std::vector<io::IoBytes>{address_piece(address)}; });
  if (!body) return std::unexpected(std::move(body.error()));
  return fragment_reply("get", *body);
}

// Sends the same request as get and differs only in choosing the stream with the fewest commands
// in flight. Its errors carry the name "get" as well.
std::expected<vorn::storage::RemoteFragment, TransportError> QuicStorageClient::get_least_loaded(
    std::uint32_t session, const Address& address) {
  // Content a command lacks locally: it cannot go on without it.
  FullServerWait lifted;
  auto body = run_storage_command(
      1, session, [&] { return std::vector<io::IoBytes>{address_piece(address)}; },
      StreamChoice::LeastLoaded);
  if (!body) return std::unexpected(std::move(body.error()));
  return fragment_reply("get", *body);
}

std::expected<Fragment, TransportError> QuicStorageClient::get_metadata(std::uint32_t session,
                                                                        const Address& address) {
  // Content a command lacks locally: it cannot go on without it.
  FullServerWait lifted;
  auto body = run_storage_command(11, session,
                                  [&] { return std::vector<io::IoBytes>{address_piece(address)}; });
  if (!body) return std::unexpected(std::move(body.error()));
  // This command returns the bare header without a payload, so the size must match exactly and not
  // just reach 16.
  if (body->size() != 16)
    return std::unexpected(TransportError::from_string(
        fmt::format("get_metadata: expected 16 bytes for Fragment, got {}", body->size())));
  return fragment_at(body->data());
}

std::expected<void, TransportError> QuicStorageClient::put(std::uint32_t session,
                                                           const Address& address,
                                                           const Fragment& header,
                                                           const io::IoBytes& payload) {
  // The 64-byte head holds the address in bytes 0 to 47 and the fragment header in 48 to 63. The
  // payload follows as a piece of its own, which keeps it out of the copy; an empty one adds no
  // piece, and the command then carries 64 bytes.
  auto body = run_storage_command(2, session, [&] {
    std::uint8_t head[64];
    std::memcpy(head, address.hash.bytes.data(), 32);
    std::memcpy(head + 32, address.context.bytes.data(), 16);
    fragment_bytes(head + 48, header);
    std::vector<io::IoBytes> pieces{bytes_of(head, 64)};
    if (!payload.empty()) pieces.push_back(payload);  // shared, not copied
    return pieces;
  });
  if (!body) return std::unexpected(std::move(body.error()));
  return {};
}

// Asks about a batch of addresses and gets one byte back for each. The bytes are handed on
// uninterpreted. An empty batch is still sent, with no payload, and must come back empty.
std::expected<std::vector<std::uint8_t>, TransportError> QuicStorageClient::query(
    std::uint32_t session, std::span<const Address> addresses) {
  if (addresses.size() > kMaxQueryBatch)
    return std::unexpected(TransportError::from_string(
        fmt::format("query: Invalid address batch count: {}", addresses.size())));
  auto body = run_storage_command(3, session, [&] {
    if (addresses.empty()) return std::vector<io::IoBytes>{};
    // Addresses are laid end to end with no count in front, 48 bytes apiece: three make 144 bytes.
    // The buffer starts uninitialized, so the loop has to fill all of it.
    auto buf = io::IoBytes::uninitialized(48 * addresses.size());
    std::uint8_t* p = buf.writable_data();
    for (const auto& a : addresses) {
      std::memcpy(p, a.hash.bytes.data(), 32);
      std::memcpy(p + 32, a.context.bytes.data(), 16);
      p += 48;
    }
    return std::vector<io::IoBytes>{std::move(buf)};
  });
  if (!body) return std::unexpected(std::move(body.error()));
  // Callers match results to addresses by position, so a reply of another length is refused as a
  // whole.
  if (body->size() != addresses.size())
    return std::unexpected(TransportError::from_string(
        fmt::format("query: Server returned query payload of wrong size, expected {} got {}",
                    addresses.size(), body->size())));
  return std::vector<std::uint8_t>(body->data(), body->data() + body->size());
}

std::expected<vorn::storage::VerifyOutcome, TransportError> QuicStorageClient::verify(
    std::uint32_t session, const Address& address, bool heal) {
  // The 49th byte asks the server to heal, 1 for yes and 0 for no.
  auto body = run_storage_command(6, session, [&] {
    std::uint8_t buf[49];
    std::memcpy(buf, address.hash.bytes.data(), 32);
    std::memcpy(buf + 32, address.context.bytes.data(), 16);
    buf[48] = heal ? 1 : 0;
    return std::vector<io::IoBytes>{bytes_of(buf, 49)};
  });
  if (!body) return std::unexpected(std::move(body.error()));
  if (body->size() != 2)
    return std::unexpected(TransportError::from_string(
        fmt::format("verify: Invalid server payload for address {}, got {} bytes",
                    es::address_to_text(address), body->size())));
  vorn::storage::VerifyOutcome out;
  // The reply is two bytes. Any nonzero first byte counts as corrupted; the second is 0 for None,
  // 1 for Healed, and other values become Other instead of an error. A reply of 1, 0 thus reads as
  // corrupted and not healed.
  out.corrupted = body->data()[0] != 0;
  const std::uint8_t h = body->data()[1];
  out.healed = h == 0   ? vorn::storage::HealState::None
               : h == 1 ? vorn::storage::HealState::Healed
                        : vorn::storage::HealState::Other;
  return out;
}

std::expected<void, TransportError> QuicStorageClient::copy(std::uint32_t session,
                                                            const Partition& source_repository,
                                                            const Address& source,
                                                            const Context& target_context) {
  // Order in the 80 bytes: source repository, hash, source context, target context. The hash is
  // sent once, so source and target differ here only in what surrounds it. The reply's body is not
  // looked at; arrival without an error is success.
  auto body = run_storage_command(7, session, [&] {
    std::uint8_t buf[80];
    std::memcpy(buf, source_repository.bytes.data(), 16);
    std::memcpy(buf + 16, source.hash.bytes.data(), 32);
    std::memcpy(buf + 48, source.context.bytes.data(), 16);
    std::memcpy(buf + 64, target_context.bytes.data(), 16);
    return std::vector<io::IoBytes>{bytes_of(buf, 80)};
  });
  if (!body) return std::unexpected(std::move(body.error()));
  return {};
}

namespace {
// Shared by the commands that answer with a single hash. Both a shorter and a longer body are
// refused, so the copy below reads exactly what arrived.
std::expected<vorn::storage::Hash, TransportError> hash_reply(std::string_view op,
                                                              const io::IoBytes& body) {
  if (body.size() != 32)
    return std::unexpected(TransportError::from_string(
        fmt::format("{}: Invalid server response, expected 32 bytes got {}", op, body.size())));
  vorn::storage::Hash h;
  std::memcpy(h.bytes.data(), body.data(), 32);
  return h;
}
}  // namespace

std::expected<QuicStorageClient::Hash, TransportError> QuicStorageClient::mutable_load(
    std::uint32_t session, const Hash& key, std::uint32_t key_type) {
  auto body = run_storage_command(8, session, [&] {
    std::uint8_t buf[33];
    std::memcpy(buf, key.bytes.data(), 32);
    // The key type takes one byte on the wire, so only values up to 255 arrive unchanged.
    // mutable_store and mutable_cas send it the same way, as the last byte.
    buf[32] = static_cast<std::uint8_t>(key_type);
    return std::vector<io::IoBytes>{bytes_of(buf, 33)};
  });
  if (!body) return std::unexpected(std::move(body.error()));
  return hash_reply("mutable_load", *body);
}

std::expected<vorn::storage::ResolvedFragment, TransportError> QuicStorageClient::get_resolved(
    std::uint32_t session, const Hash& key, const Context& context, std::uint32_t argument) {
  // Content a command lacks locally: it cannot go on without it.
  FullServerWait lifted;
  // The request is the key, the context and the argument as four little-endian bytes at offset 48,
  // 52 bytes in all.
  auto body = run_storage_command(12, session, [&] {
    std::uint8_t buf[52];
    std::memcpy(buf, key.bytes.data(), 32);
    std::memcpy(buf + 32, context.bytes.data(), 16);
    put_le32(buf + 48, argument);
    return std::vector<io::IoBytes>{bytes_of(buf, 52)};
  });
  if (!body) return std::unexpected(std::move(body.error()));
  // The reply puts a 32-byte hash in front of the usual 16-byte header, so the payload starts at
  // 48: a body of 148 bytes carries 100. That extra hash is why fragment_reply cannot be used
  // here.
  if (body->size() < 48)
    return std::unexpected(TransportError::from_string(fmt::format(
        "get_resolved: Invalid server response, expected at least 48 bytes got {}", body->size())));
  vorn::storage::ResolvedFragment out;
  std::memcpy(out.resolved.bytes.data(), body->data(), 32);
  out.header = fragment_at(body->data() + 32);
  out.payload = body->slice(48, body->size() - 48);
  if (auto ok = check_fragment_response("get_resolved", out.header, out.payload.size()); !ok)
    return std::unexpected(std::move(ok.error()));
  return out;
}

std::expected<void, TransportError> QuicStorageClient::put_resolved(std::uint32_t session,
                                                                    const Hash& key,
                                                                    const Address& address,
                                                                    const Fragment& header,
                                                                    const io::IoBytes& payload) {
  // The same as the request of put with the 32-byte key in front, which moves the address to
  // offset 32 and the header to 80. The payload is again a separate piece, left out when empty.
  auto body = run_storage_command(13, session, [&] {
    std::uint8_t head[96];
    std::memcpy(head, key.bytes.data(), 32);
    std::memcpy(head + 32, address.hash.bytes.data(), 32);
    std::memcpy(head + 64, address.context.bytes.data(), 16);
    fragment_bytes(head + 80, header);
    std::vector<io::IoBytes> pieces{bytes_of(head, 96)};
    if (!payload.empty()) pieces.push_back(payload);
    return pieces;
  });
  if (!body) return std::unexpected(std::move(body.error()));
  return {};
}

std::expected<void, TransportError> QuicStorageClient::mutable_store(std::uint32_t session,
                                                                     const Hash& key,
                                                                     const Hash& value,
                                                                     std::uint32_t key_type) {
  // Key, then value, then the key type: 65 bytes. The two hashes have the same size, so swapping
  // them would go unnoticed by any length check.
  auto body = run_storage_command(9, session, [&] {
    std::uint8_t buf[65];
    std::memcpy(buf, key.bytes.data(), 32);
    std::memcpy(buf + 32, value.bytes.data(), 32);
    buf[64] = static_cast<std::uint8_t>(key_type);
    return std::vector<io::IoBytes>{bytes_of(buf, 65)};
  });
  if (!body) return std::unexpected(std::move(body.error()));
  return {};
}

// Sends the key, the expected value and the new value in that order, then the key type. The hash
// in the reply is returned as it came; this method itself does not say whether the exchange took
// place.
std::expected<QuicStorageClient::Hash, TransportError> QuicStorageClient::mutable_cas(
    std::uint32_t session, const Hash& key, const Hash& expected, const Hash& value,
    std::uint32_t key_type) {
  auto body = run_storage_command(10, session, [&] {
    std::uint8_t buf[97];
    std::memcpy(buf, key.bytes.data(), 32);
    std::memcpy(buf + 32, expected.bytes.data(), 32);
    std::memcpy(buf + 64, value.bytes.data(), 32);
    buf[96] = static_cast<std::uint8_t>(key_type);
    return std::vector<io::IoBytes>{bytes_of(buf, 97)};
  });
  if (!body) return std::unexpected(std::move(body.error()));
  return hash_reply("mutable_cas", *body);
}

// Shuts down in an orderly way and, unlike the destructor, waits for the lock and for the
// connection to finish closing. The write lock is held throughout, so no command can pick or add a
// stream meanwhile; those already sent hold their own pointers to writer and pending table.
std::expected<void, TransportError> QuicStorageClient::close() {
  auto set = shared_->streams.write();
  if (set->connection) {
    const auto& c = set->connection;
    log_at(kLogInfo, kServiceTarget, [&] {
      return fmt::format("QUIC connection {} stats: {}", c->stable_id(), c->statistics());
    });
  }
  set->writers.clear();
  set->readers.clear();
  // The closed connection stays in the set, so the destructor closes it a second time, which has
  // no effect.
  if (set->connection) set->connection->close_and_wait(0, "terminate");
  return {};
}

// Dials, builds the client, opens the base stream and authorizes the session, and returns the
// client only if every step succeeds. The steps depend on each other: the authorizer supplies the
// TLS options for dialling, and authorization needs an open stream.
std::expected<std::shared_ptr<QuicStorageClient>, TransportError> create_quic_storage_client(
    QuicStorageClientInputs inputs) {
  // 1.
  auto url = facilities::text::Url::parse(inputs.url);
  if (!url)
    return std::unexpected(TransportError::with_context(
        es::StringError(url.error().message), fmt::format("remote {} is invalid", inputs.url)));
  const std::string remote_host = remote_host_of(inputs.url);
  // 2.
  std::shared_ptr<SessionAuthorizer> authorizer =
      inputs.authorizer ? inputs.authorizer
                        : std::make_shared<StorageSessionAuthorizer>(
                              remote_host, inputs.auth_url, inputs.identity, inputs.repository);
  // 3.
  const auto started = rt::system_clock().now();
  // Puts the remote's URL around errors from dialling onwards, so that they share one outer
  // message.
  auto connecting = [&](TransportError inner) {
    return std::unexpected(TransportError::with_context(
        std::move(inner), fmt::format("connecting to {}", inputs.url)));
  };
  // 4.
  QuicConnectionSettings settings = std::move(inputs.settings);
  // Set before dialling and kept when the settings move into the client below, so reconnect dials
  // the same target.
  settings.target.url = inputs.url;
  auto conn = quic_connect(settings.params, authorizer->tls_options(), settings.target,
                           settings.alpn, settings.seams);
  if (!conn) return connecting(std::move(conn.error()));
  // 5.
  std::shared_ptr<QuicStorageClient> client(new QuicStorageClient());
  auto shared = std::make_shared<QuicClientShared>();
  shared->clock = inputs.clock ? inputs.clock : &rt::system_clock();
  shared->created_at = shared->clock->now();
  shared->max_total_reconnects = inputs.max_total_reconnects;
  // Must be in the set before open_base_stream, which opens its stream on this connection.
  shared->streams.write()->connection = *conn;
  client->shared_ = shared;
  // The fields from here on are filled before authorize_session receives the client, as
  // session_start reads the authorization settings and the exchange, and a reconnect reads
  // settings and authorizer.
  client->settings_ = std::move(settings);
  client->authorizer_ = authorizer;
  client->authorization_ =
      AuthorizationSettings{inputs.auth_url, remote_host, inputs.identity, inputs.credentials};
  client->exchange_ =
      inputs.exchange ? std::move(inputs.exchange) : auth::credential_token_exchange();
  client->connection_ = inputs.connection;
  // The default hook holds a weak pointer, so the client does not keep its owner alive. If the
  // owner is already gone, the hook does nothing.
  client->owner_closed_ = inputs.owner_closed ? std::move(inputs.owner_closed)
                                              : OwnerClosedHook([weak = inputs.connection] {
                                                  if (auto c = weak.lock()) c->mark_closed();
                                                });
  client->repository_ = inputs.repository;
  client->url_ = inputs.url;
  // 6.
  if (auto base = open_base_stream(*shared); !base) {
    TransportError inner = TransportError::with_context(
        TransportError::from_string(base.error().display()),
        fmt::format("creating initial QUIC stream to {} for partition {}", inputs.url,
                    hex16(inputs.repository)));
    client.reset();  // says goodbye with "terminate"
    return connecting(std::move(inner));
  }
  // 7.
  if (auto ok = authorizer->authorize_session(*client); !ok) {
    TransportError inner = TransportError::from_string(ok.error().display());
    // Dropping the last reference runs the destructor, which closes the connection, so a refused
    // session leaves none open.
    client.reset();
    return connecting(std::move(inner));
  }
  // 8.
  shared->stream_count.store(1);
  log_at(kLogInfo, kServiceTarget, [&] {
    return fmt::format(
        "QUIC connection {} to {} for partition {} complete in {}ms", (*conn)->stable_id(),
        inputs.url, hex16(inputs.repository),
        std::chrono::duration_cast<std::chrono::milliseconds>(rt::system_clock().now() - started)
            .count());
  });
  return client;
}

}  // namespace vorn::transport::quic
