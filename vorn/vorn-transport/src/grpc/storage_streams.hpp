#pragma once

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/client_callback.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "facilities/runtime/sharded_map.hpp"
#include "vorn-transport/grpc_storage_service.hpp"
#include "vorn-transport/storage_wire.hpp"

// The long-lived bidirectional calls of the streamed storage operations: one per session and
// kind, shared by every operation of that kind in that session.
namespace vorn::transport::storage_streams {

using storage_wire::StreamKind;

// What a stream hands a waiting operation.
struct StreamAnswer {
  std::optional<vorn::storage::Fragment> fragment;
  vorn::io::IoBytes payload;
  std::string resolved;
  // A copy whose source address was in flight with other values: send it again now.
  bool resend = false;
};
using StreamOutcome = std::expected<StreamAnswer, TransportError>;

// The receiving half of a one-shot reply. Thread-safe.
class ReplySlot {
 public:
  // The first value wins; later ones and a later close are dropped.
  void send(StreamOutcome outcome);
  void close();
  // The value, or none when the sending half went away without one.
  std::optional<StreamOutcome> wait();
  // Cancelled once a value came or the slot closed.
  const facilities::runtime::CancellationToken& filled() const { return filled_; }

 private:
  std::mutex lock_;
  std::condition_variable cv_;
  std::optional<StreamOutcome> value_;
  bool closed_ = false;
  facilities::runtime::CancellationToken filled_;
};

// The sending half: going away without a value closes the slot.
class ReplySender {
 public:
  explicit ReplySender(std::shared_ptr<ReplySlot> slot) : slot_(std::move(slot)) {}
  ReplySender(const ReplySender&) = delete;
  ReplySender& operator=(const ReplySender&) = delete;
  ~ReplySender() { slot_->close(); }
  void send(StreamOutcome outcome) { slot_->send(std::move(outcome)); }

 private:
  std::shared_ptr<ReplySlot> slot_;
};

// One queued request: its message, and what it is matched by.
struct StreamRequest {
  storage_wire::EncodedRequest message;
  vorn::storage::Address key{};  // address kinds: the request key
  std::uint64_t request_id = 0;  // resolved kinds
  // Copy only: the values a coalesced copy must share (source repository, target context).
  std::array<std::uint8_t, 32> copy_values{};
};

// A stream: the call, its write queue and its waiting requests. Held by its handles and by
// itself until gRPC reports the call done.
class StorageStream;

// The handle of a stream that the stream map and the operations share; when the last one goes
// the stream takes no more requests and half-closes its call once its queue is written.
class StreamHandle {
 public:
  explicit StreamHandle(std::shared_ptr<StorageStream> stream) : stream_(std::move(stream)) {}
  StreamHandle(const StreamHandle&) = delete;
  StreamHandle& operator=(const StreamHandle&) = delete;
  ~StreamHandle();
  StorageStream& stream() const { return *stream_; }

 private:
  std::shared_ptr<StorageStream> stream_;
};

// Starts a stream of `kind` on `channel` with the session's values; never waits.
std::shared_ptr<StreamHandle> start_stream(StreamKind kind, std::shared_ptr<grpc::Channel> channel,
                                           const std::string& endpoint,
                                           std::shared_ptr<const GrpcSession> session);

// Queues the request on the stream; false when the stream takes no more (refused or ended).
bool enqueue(StorageStream& stream, StreamRequest request, std::unique_ptr<ReplySender> sender);
// Set once the server accepted the call (its reply headers arrived).
bool established(const StorageStream& stream);

// Waits for the reply of a request queued on `stream`. When the stream stays silent (no reply
// headers, no message) for the seam's stream idle limit on its call clock, the stream is ended
// as lost (every waiter then gets Disconnected) and `timed_out` is set.
std::optional<StreamOutcome> wait_reply(StorageStream& stream, ReplySlot& slot, bool& timed_out);

// Streams whose call has not reported done yet (for tests that wait for them to wind down).
std::size_t live_streams();

}  // namespace vorn::transport::storage_streams
