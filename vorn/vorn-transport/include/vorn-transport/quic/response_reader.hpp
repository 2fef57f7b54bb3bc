#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "facilities/runtime/cancellation_token.hpp"
#include "facilities/runtime/clock.hpp"
#include "facilities/runtime/oneshot.hpp"
#include "facilities/runtime/sharded_map.hpp"
#include "vorn-io/io_bytes.hpp"
#include "vorn-transport/quic/client_error.hpp"
#include "vorn-transport/quic/command_header.hpp"

namespace vorn::transport::quic {

// What a waiting command receives: the response body (possibly empty) or its failure.
using CommandReply = std::expected<io::IoBytes, QuicClientError>;
using ReplySender = facilities::runtime::OneshotSender<CommandReply>;
using ReplyReceiver = facilities::runtime::OneshotReceiver<CommandReply>;

// The commands waiting for a response on one stream, by command id. Senders insert, the
// stream's reader removes. Once the reader ended the table is closed: a command that
// registers afterwards is refused instead of waiting for an answer nobody will give.
// Thread-safe.
class PendingTable {
 public:
  // Registers `reply` under `id` (replacing an entry of the same id). False when the table
  // was closed and the entry was taken back: the caller fails with Terminated. When the final
  // sweep took it first, true: the sweep's failure reaches the receiver. `taken` is cancelled
  // once the entry leaves the table (its reply is then on its way), so that a waiter can race
  // the reply against a time limit.
  bool register_command(std::uint32_t id, ReplySender reply,
                        facilities::runtime::CancellationToken taken = {});
  // Takes the entry of `id` out, if there is one.
  std::optional<ReplySender> take(std::uint32_t id);
  std::size_t size() const { return map_.size(); }
  bool closed() const { return closed_.load(std::memory_order_acquire); }
  // Closes the table, then sends `failure` to every entry until it stays empty.
  void close_and_fail(const QuicClientError& failure);

 private:
  struct Waiting {
    Waiting(ReplySender s, facilities::runtime::CancellationToken t)
        : sender(std::move(s)), taken(std::move(t)) {}
    Waiting(const Waiting&) = delete;
    Waiting& operator=(const Waiting&) = delete;
    ReplySender sender;
    facilities::runtime::CancellationToken taken;
    ~Waiting() { taken.cancel(); }
  };
  facilities::runtime::ShardedMap<std::uint32_t, std::shared_ptr<Waiting>> map_;
  std::atomic<bool> closed_{false};
};

// What a reader is started with.
struct ReaderInputs {
  std::uint32_t stream_index = 0;
  std::uint64_t max_message_size = 262224;
  std::shared_ptr<std::atomic<std::uint64_t>> last_receive_ms;  // may be null
  facilities::runtime::Clock::time_point created_at{};
  facilities::runtime::SleepClock* clock = nullptr;  // null: the system clock
  bool v4 = true;
};

// The response reader of one command stream, as a state machine that is handed the stream's
// pieces (in any order, each with its stream offset), its end or its failure. It cuts the
// bytes into header and body, hands each response to the pending command of its id and,
// when it ends for whatever reason, fails every command still waiting (Terminated, or
// CrytpoError after a TLS alert). Not thread-safe: one feeder at a time.
class ResponseReader {
 public:
  ResponseReader(ReaderInputs inputs, std::shared_ptr<PendingTable> pending);
  ~ResponseReader();
  ResponseReader(const ResponseReader&) = delete;
  ResponseReader& operator=(const ResponseReader&) = delete;

  // One piece of stream data at `offset`. Ignored once the reader ended.
  void on_data(std::uint64_t offset, io::IoBytes piece);
  // The stream ended normally.
  void on_end();
  // Reading failed; `transport_code` is the QUIC transport error the connection was lost
  // with, if any (0x0100-0x01FF is a TLS alert and gives CrytpoError).
  void on_error(std::string_view text, std::optional<std::uint64_t> transport_code);

  bool ended() const { return ended_; }
  // The reader's own result once ended: none for a normal end, else Read, CrytpoError,
  // InvalidResponse or UnexpectedCommand.
  const std::optional<QuicClientError>& failure() const { return failure_; }
  // Cancelled once the reader ended and swept its table.
  const facilities::runtime::CancellationToken& done() const { return done_; }
  const std::shared_ptr<PendingTable>& pending() const { return pending_; }
  std::uint64_t position() const { return position_; }
  std::uint64_t max_message_size() const { return in_.max_message_size; }

 private:
  void consume(const io::IoBytes& piece);
  void complete(const CommandHeader& header, io::IoBytes body);
  void finish(std::optional<QuicClientError> failure);
  void note_receive();

  ReaderInputs in_;
  std::shared_ptr<PendingTable> pending_;
  std::uint64_t position_ = 0;
  std::map<std::uint64_t, io::IoBytes> ahead_;
  std::uint8_t header_buf_[kLongHeaderSize] = {};
  std::size_t header_filled_ = 0;
  std::optional<CommandHeader> header_;
  io::IoBytes body_;
  std::size_t body_filled_ = 0;
  bool ended_ = false;
  std::optional<QuicClientError> failure_;
  facilities::runtime::CancellationToken done_;
};

// A pull source of stream events, for driving a reader outside the network thread.
struct StreamPiece {
  std::uint64_t offset = 0;
  io::IoBytes bytes;
};
struct StreamEnd {};
struct StreamFailure {
  std::string text;
  std::optional<std::uint64_t> transport_code;
};
using StreamEvent = std::variant<StreamPiece, StreamEnd, StreamFailure>;

class StreamSource {
 public:
  virtual ~StreamSource() = default;
  // The next event; pieces hold at most `max_bytes` bytes.
  virtual StreamEvent next(std::uint64_t max_bytes) = 0;
};

// Feeds `reader` from `source` until the reader ends; returns its failure.
std::optional<QuicClientError> run_response_reader(StreamSource& source, ResponseReader& reader);

}  // namespace vorn::transport::quic
