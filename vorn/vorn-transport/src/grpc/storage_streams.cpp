#include "storage_streams.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <grpcpp/generic/generic_stub.h>

#include "../transport_log.hpp"
#include "facilities/runtime/handoff.hpp"
#include "facilities/runtime/thread_name.hpp"
#include "vorn-error-set/address_text.hpp"
#include "vorn-transport/call_deadline.hpp"
#include "vorn-transport/call_frame.hpp"
#include "vorn-transport/seams.hpp"

namespace vorn::transport::storage_streams {

namespace rt = facilities::runtime;
namespace sw = storage_wire;

namespace {

constexpr std::string_view kStorageTarget = "vorn_transport::grpc::storage_client";
constexpr std::size_t kQueueRoom = 32768;

std::atomic<std::size_t> g_live{0};

// A channel's last reference must not go on one of gRPC's callback threads, where a stream
// ends: the channel's end may stop gRPC's shared callback queue, which joins that queue's
// threads (the current one cannot be) and frees the queue the current thread then goes back
// to. A stream's reference is let go on a thread of its own instead.
class ChannelReleaser {
 public:
  void release(std::shared_ptr<grpc::Channel> channel) {
    if (!channel) return;
    {
      std::lock_guard guard(lock_);
      if (!started_) {
        try {
          std::thread([this] { run(); }).detach();
          started_ = true;
        } catch (const std::system_error&) {
          return;  // no thread to be had: let go of it here, as before
        }
      }
      pending_.push_back(std::move(channel));
    }
    wake_.notify_one();
  }

 private:
  void run() {
    rt::set_current_thread_name("vorn-grpc-release");
    for (;;) {
      std::vector<std::shared_ptr<grpc::Channel>> taken;
      {
        std::unique_lock guard(lock_);
        wake_.wait(guard, [&] { return !pending_.empty(); });
        taken.swap(pending_);
      }
      taken.clear();
    }
  }

  std::mutex lock_;
  std::condition_variable wake_;
  std::vector<std::shared_ptr<grpc::Channel>> pending_;
  bool started_ = false;
};

ChannelReleaser& channel_releaser() {
  static auto* releaser = new ChannelReleaser;  // never destroyed: its thread runs to the end
  return *releaser;
}

// A stream's reference to its channel, handed to the releaser when the stream goes.
struct HeldChannel {
  std::shared_ptr<grpc::Channel> channel;
  HeldChannel() = default;
  HeldChannel(const HeldChannel&) = delete;
  HeldChannel& operator=(const HeldChannel&) = delete;
  ~HeldChannel() { channel_releaser().release(std::move(channel)); }
};

using AddressKey = std::array<std::uint8_t, 48>;

AddressKey key_of(const vorn::storage::Address& a) {
  AddressKey k{};
  std::copy(a.hash.bytes.begin(), a.hash.bytes.end(), k.begin());
  std::copy(a.context.bytes.begin(), a.context.bytes.end(), k.begin() + 32);
  return k;
}

std::string address_text(const vorn::storage::Address& a) {
  std::string out;
  vorn::error_set::write_address(a, out);
  return out;
}

StreamOutcome copy_outcome(const StreamOutcome& outcome) {
  if (outcome) return *outcome;
  return std::unexpected(duplicate_transport_error(outcome.error()));
}

// The outcome an item status gives: success when absent or 0; a code outside 0..16 counts as
// Unknown.
std::optional<TransportError> item_status_error(const std::optional<sw::WireItemStatus>& status) {
  if (!status || status->code == 0) return std::nullopt;
  const auto code = static_cast<std::uint32_t>(status->code);
  const auto grpc_code =
      code <= 16 ? static_cast<grpc::StatusCode>(code) : grpc::StatusCode::UNKNOWN;
  return transport_error_from_status(grpc::Status(grpc_code, status->message));
}

// The waiters of one address in flight.
struct Waiters {
  std::vector<std::shared_ptr<ReplySender>> senders;
  std::array<std::uint8_t, 32> copy_values{};  // of the request on the wire
  // Copies of this source address with other values: sent once this answer is in.
  std::vector<std::shared_ptr<ReplySender>> deferred;
};

// A payload slice that keeps the caller's buffer alive until gRPC has sent it. gRPC lets go of
// the slice on a thread of its own, so the copy is handed over once it is complete.
grpc::Slice payload_slice(const vorn::io::IoBytes& bytes) {
  auto* held = new vorn::io::IoBytes(bytes);
  auto* data = const_cast<std::uint8_t*>(held->data());
  const std::size_t size = held->size();
  rt::handoff_release(held);
  return grpc::Slice(
      data, size,
      [](void* p) {
        rt::handoff_acquire(p);
        delete static_cast<vorn::io::IoBytes*>(p);
      },
      held);
}

grpc::ByteBuffer to_buffer(const sw::EncodedRequest& request) {
  grpc::Slice slices[2] = {grpc::Slice(request.head), grpc::Slice()};
  std::size_t n = 1;
  if (!request.tail.empty()) slices[n++] = payload_slice(request.tail);
  return grpc::ByteBuffer(slices, n);
}

// The bytes of a received message as a shared buffer (one slice kept as is, no copy).
vorn::io::IoBytes to_bytes(grpc::ByteBuffer& buffer) {
  auto whole = std::make_shared<grpc::Slice>();
  if (!buffer.DumpToSingleSlice(whole.get()).ok() || whole->size() == 0) return {};
  const std::size_t size = whole->size();
  std::shared_ptr<std::uint8_t[]> alias(whole, const_cast<std::uint8_t*>(whole->begin()));
  return vorn::io::IoBytes::adopt(std::move(alias), size);
}

}  // namespace

void ReplySlot::send(StreamOutcome outcome) {
  {
    std::lock_guard guard(lock_);
    if (value_ || closed_) return;
    value_.emplace(std::move(outcome));
  }
  cv_.notify_all();
  filled_.cancel();
}

void ReplySlot::close() {
  {
    std::lock_guard guard(lock_);
    closed_ = true;
  }
  cv_.notify_all();
  filled_.cancel();
}

std::optional<StreamOutcome> ReplySlot::wait() {
  std::unique_lock guard(lock_);
  cv_.wait(guard, [&] { return value_ || closed_; });
  return std::move(value_);
}

class StorageStream final : public grpc::ClientBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer> {
 public:
  StorageStream(StreamKind kind) : kind_(kind) { ++g_live; }
  ~StorageStream() override {
    // The request log reads the context's metadata on gRPC's threads, handing it back here.
    rt::handoff_acquire(&context_);
    --g_live;
  }

  void start(std::shared_ptr<StorageStream> self, std::shared_ptr<grpc::Channel> channel,
             const std::string& endpoint, const GrpcSession& session) {
    self_ = std::move(self);
    // The stream keeps its own copy of the session's values for its whole life.
    SessionInterceptor metadata(std::make_shared<const GrpcSession>(session));
    if (!channel || channel->GetState(false) == GRPC_CHANNEL_SHUTDOWN) {
      finish_without_call(
          grpc::Status(grpc::StatusCode::UNKNOWN, "Service was not ready: channel shut down"));
      return;
    }
    if (auto st = metadata.intercept(context_, plaintext_to_remote_host(endpoint)); !st.ok()) {
      finish_without_call(st);
      return;
    }
    method_ = "/vorn.storage.v1.StorageService/" + method_name();
    endpoint_ = endpoint;
    channel_.channel = channel;
    grpc::GenericStub stub(channel);
    stub.PrepareBidiStreamingCall(&context_, method_, grpc::StubOptions(), this);
    // The call starts with its first request (or its close), so that request is registered
    // before any answer, a refusal included, can come.
  }

  bool enqueue(StreamRequest request, std::unique_ptr<ReplySender> owned) {
    std::shared_ptr<ReplySender> sender(std::move(owned));
    {
      std::lock_guard guard(lock_);
      if (ended_ || queue_closed_ || queued_ >= kQueueRoom) return false;
      if (!register_waiter(request, sender)) return true;  // coalesced: nothing to send
      writes_.push_back(to_buffer(request.message));
      ++queued_;
    }
    start_call();
    write_more();
    return true;
  }

  // Starts the call once. It is held open for operations started from other threads (writes,
  // the half-close) until no more can come: the read side ended, or the half-close went out.
  void start_call() {
    std::lock_guard guard(lock_);
    if (call_started_ || ended_) return;
    call_started_ = true;
    AddHold();
    StartRead(&incoming_);
    rt::handoff_release(this);
    StartCall();
  }

  bool established() const { return established_.load(std::memory_order_acquire); }

  // The last handle went: no more requests; half-close once the queue is written.
  void close_queue() {
    {
      std::lock_guard guard(lock_);
      queue_closed_ = true;
    }
    start_call();
    write_more();
  }

  void OnReadInitialMetadataDone(bool ok) override {
    rt::handoff_acquire(this);
    if (ok) {
      established_.store(true, std::memory_order_release);
      note_server_heard(endpoint_);
    }
    received_.fetch_add(1);
    rt::handoff_release(this);
  }

  // Reply headers and messages seen so far: what shows that the stream is alive.
  std::uint64_t received() const { return received_.load(); }

  // Ends the call as lost: nothing came for `limit`.
  void expire(std::chrono::milliseconds limit) {
    {
      std::lock_guard guard(lock_);
      if (!silent_for_) silent_for_ = limit;
    }
    context_.TryCancel();
  }

  void OnReadDone(bool ok) override {
    rt::handoff_acquire(this);
    // The hold's release may end the call here: keep this object alive until the return.
    auto self = self_;
    if (!ok) {
      // The response stream ended: no more requests; OnDone follows once nothing is in flight.
      std::lock_guard guard(lock_);
      ended_ = true;
      release_hold();
      return;
    }
    // A message means the headers came, even when their callback has not run yet: a waiter
    // answered here must see its stream as accepted.
    established_.store(true, std::memory_order_release);
    note_server_heard(endpoint_);
    received_.fetch_add(1);
    auto bytes = to_bytes(incoming_);
    incoming_.Clear();
    if (!dispatch(bytes)) {
      std::lock_guard guard(lock_);
      ended_ = true;
      release_hold();
      context_.TryCancel();
      return;
    }
    rt::handoff_release(this);
    StartRead(&incoming_);
  }

  void OnWriteDone(bool ok) override {
    rt::handoff_acquire(this);
    auto self = self_;
    std::lock_guard guard(lock_);
    writing_ = false;
    if (!ok) write_failed_ = true;  // the call is going; the read side ends too
    write_more();
  }

  void OnWritesDoneDone(bool) override { rt::handoff_acquire(this); }

  void OnDone(const grpc::Status& status) override {
    rt::handoff_acquire(this);
    finish(status, established());
    // The last reference may be this one.
    auto keep = std::move(self_);
  }

 private:
  std::string method_name() const {
    static constexpr const char* names[] = {"Get",  "GetMetadata", "Put",
                                            "Copy", "GetResolved", "PutResolved"};
    return names[static_cast<std::size_t>(kind_)];
  }
  bool by_id() const {
    return kind_ == StreamKind::GetResolved || kind_ == StreamKind::PutResolved;
  }
  std::string_view name() const { return sw::stream_kind_name(kind_); }

  // Files the sender under the request's key before anything is sent, so no answer can come
  // ahead of its waiter. True when the request must go out.
  bool register_waiter(const StreamRequest& request, const std::shared_ptr<ReplySender>& sender) {
    if (by_id()) {
      // A second sender under one id replaces the first, which then sees its reply closed.
      ids_.insert(request.request_id, sender);
      return true;
    }
    bool send = false;
    by_address_.update(key_of(request.key), [&](std::optional<Waiters>& entry) {
      if (!entry) {
        entry.emplace();
        entry->senders.push_back(sender);
        entry->copy_values = request.copy_values;
        send = true;
      } else if (kind_ == StreamKind::Copy && entry->copy_values != request.copy_values) {
        // Another target for the same source: its answer would not tell about this copy.
        entry->deferred.push_back(sender);
      } else {
        entry->senders.push_back(sender);
      }
    });
    return send;
  }

  // Under the lock (recursive: gRPC may run a reaction inside a Start call): the next write,
  // or the half-close once the queue is closed and written. Operations start only while the
  // hold is kept.
  void write_more() {
    std::lock_guard guard(lock_);
    if (!call_started_ || writing_ || hold_released_) return;
    if (ended_ || write_failed_) {
      release_hold();
      return;
    }
    if (!writes_.empty()) {
      current_ = std::move(writes_.front());
      writes_.pop_front();
      --queued_;
      writing_ = true;
      grpc::WriteOptions options;
      // More requests waiting: let gRPC gather them into one send.
      if (!writes_.empty()) options.set_buffer_hint();
      rt::handoff_release(this);
      StartWrite(&current_, options);
      return;
    }
    if (queue_closed_) {
      rt::handoff_release(this);
      StartWritesDone();
      release_hold();
    }
  }

  // Under the lock: no operation will start from outside any more (none is in flight).
  void release_hold() {
    if (!call_started_ || hold_released_ || writing_) return;
    hold_released_ = true;
    RemoveHold();
  }

  // One response; false when it did not decode (the stream then fails).
  bool dispatch(const vorn::io::IoBytes& bytes) {
    auto decoded = sw::decode_stream_response(kind_, bytes.view());
    if (!decoded) {
      std::lock_guard guard(lock_);
      decode_failure_ = decoded.error().text();
      return false;
    }
    auto& m = *decoded;
    if (by_id()) {
      auto sender = ids_.remove(m.request_id);
      if (!sender) {
        log_at(vorn::base::kLogError, kStorageTarget, [&] {
          return std::string(name()) + " unexpected result for request_id " +
                 std::to_string(m.request_id);
        });
        return true;
      }
      if (auto error = item_status_error(m.status)) {
        (*sender)->send(std::unexpected(std::move(*error)));
        return true;
      }
      StreamAnswer answer;
      answer.fragment = m.fragment;
      answer.resolved = std::move(m.resolved);
      answer.payload = slice_of(bytes, m.payload);
      (*sender)->send(std::move(answer));
      return true;
    }
    if (!m.has_address) {
      log_at(vorn::base::kLogError, kStorageTarget,
             [&] { return std::string(name()) + " response missing address"; });
      return true;
    }
    const auto address = sw::address_from_wire(m.hash, m.context);
    auto entry = by_address_.remove(key_of(address));
    if (!entry) {
      log_at(vorn::base::kLogError, kStorageTarget, [&] {
        return std::string(name()) + " received unexpected result for address " +
               address_text(address);
      });
      return true;
    }
    StreamOutcome outcome = StreamAnswer{};
    if (auto error = item_status_error(m.status)) {
      outcome = std::unexpected(std::move(*error));
    } else if (kind_ == StreamKind::Get || kind_ == StreamKind::GetMetadata) {
      if (m.fragment) {
        outcome->fragment = m.fragment;
        outcome->payload = slice_of(bytes, m.payload);
      } else {
        outcome = std::unexpected(
            TransportError::from_message("get: successful response has no fragment"));
      }
    }
    for (std::size_t i = 0; i < entry->senders.size(); ++i) {
      if (i + 1 == entry->senders.size())
        entry->senders[i]->send(std::move(outcome));
      else
        entry->senders[i]->send(copy_outcome(outcome));
    }
    StreamAnswer resend;
    resend.resend = true;
    for (auto& s : entry->deferred) s->send(resend);
    return true;
  }

  static vorn::io::IoBytes slice_of(const vorn::io::IoBytes& whole, std::string_view part) {
    if (part.empty()) return {};
    return whole.slice(static_cast<std::size_t>(part.data() - whole.view().data()), part.size());
  }

  void finish_without_call(const grpc::Status& status) {
    finish(status, false);
    auto keep = std::move(self_);
  }

  // The call is over: every waiter gets the stream's end error.
  void finish(const grpc::Status& status, bool was_established) {
    std::optional<std::string> decode_failure;
    std::optional<std::chrono::milliseconds> silent_for;
    {
      std::lock_guard guard(lock_);
      ended_ = true;
      writes_.clear();
      queued_ = 0;
      decode_failure = decode_failure_;
      silent_for = silent_for_;
    }
    grpc::Status end = status;
    if (decode_failure) end = grpc::Status(grpc::StatusCode::INTERNAL, *decode_failure);
    // A reply that filled the channel's buffer is refused as it is: sent again it would only
    // fill it again.
    if (auto refused = refused_as_oversized(end, kChannelBufferLimit)) {
      fail_all(transport_error_from_status(*refused));
      return;
    }
    // A stream that went silent timed out, never the server's word and not a lost connection.
    if (silent_for) {
      fail_all(call_timed_out(*silent_for));
      return;
    }
    // An Unavailable that gRPC made itself is a channel that was not ready.
    if (!was_established && end.error_code() == grpc::StatusCode::UNAVAILABLE &&
        context_.debug_error_string().find("Error received from peer") == std::string::npos)
      end =
          grpc::Status(grpc::StatusCode::UNKNOWN, "Service was not ready: " + end.error_message());
    TransportError error = transport_error_disconnected();
    if (!was_established) {
      log_at(vorn::base::kLogDebug, kStorageTarget,
             [&] { return std::string(name()) + " request failed: " + status_text(end); });
      error = transport_error_from_status(end);
    } else if (by_id()) {
      error = end.ok() ? TransportError::from_string(std::string(name()) +
                                                     ": stream closed before responding")
                       : transport_error_from_status(end);
    } else if (!end.ok()) {
      transport_error_add_trace(error,
                                std::string(name()) + " stream terminated: " + status_text(end));
    }
    fail_all(error);
  }

  // Every waiter gets `error`.
  void fail_all(const TransportError& error) {
    if (by_id()) {
      for (auto& [id, sender] : ids_.entries()) {
        if (auto taken = ids_.remove(id))
          (*taken)->send(std::unexpected(duplicate_transport_error(error)));
      }
      return;
    }
    std::size_t count = 0;
    for (auto& [key, waiters] : by_address_.entries()) {
      auto taken = by_address_.remove(key);
      if (!taken) continue;
      for (auto& s : taken->senders) {
        s->send(std::unexpected(duplicate_transport_error(error)));
        ++count;
      }
      // Deferred copies were never sent: they see their reply close and go again.
    }
    if (count > 0)
      log_at(vorn::base::kLogDebug, kStorageTarget, [&] {
        return std::string(name()) + " stream ended with " + std::to_string(count) +
               " request(s) outstanding: " + error.to_string();
      });
  }

  const StreamKind kind_;
  std::shared_ptr<StorageStream> self_;
  // Declared before the context so that it goes after it: the call's context lets go of the
  // channel inside gRPC, this copy lets go of it on the releaser's thread, where the thread
  // checker sees the reference count's ordering through the releaser's lock.
  HeldChannel channel_;
  grpc::ClientContext context_;
  std::string method_;
  std::string endpoint_;  // set before the call starts
  grpc::ByteBuffer incoming_;
  grpc::ByteBuffer current_;
  std::atomic<bool> established_{false};

  std::recursive_mutex lock_;  // the write queue and the flags below
  std::deque<grpc::ByteBuffer> writes_;
  std::size_t queued_ = 0;
  bool call_started_ = false;
  bool writing_ = false;
  bool write_failed_ = false;
  bool hold_released_ = false;
  bool queue_closed_ = false;
  bool ended_ = false;
  std::optional<std::string> decode_failure_;
  std::optional<std::chrono::milliseconds> silent_for_;
  std::atomic<std::uint64_t> received_{0};

  rt::ShardedMap<AddressKey, Waiters, rt::ByteHash> by_address_;
  rt::ShardedMap<std::uint64_t, std::shared_ptr<ReplySender>> ids_;
};

StreamHandle::~StreamHandle() { stream_->close_queue(); }

std::shared_ptr<StreamHandle> start_stream(StreamKind kind, std::shared_ptr<grpc::Channel> channel,
                                           const std::string& endpoint,
                                           std::shared_ptr<const GrpcSession> session) {
  auto stream = std::make_shared<StorageStream>(kind);
  stream->start(stream, std::move(channel), endpoint, *session);
  return std::make_shared<StreamHandle>(std::move(stream));
}

bool enqueue(StorageStream& stream, StreamRequest request, std::unique_ptr<ReplySender> sender) {
  return stream.enqueue(std::move(request), std::move(sender));
}

bool established(const StorageStream& stream) { return stream.established(); }

std::optional<StreamOutcome> wait_reply(StorageStream& stream, ReplySlot& slot, bool& timed_out) {
  auto& seams = transport_seams();
  const auto limit = seams.stream_idle_limit;
  // The caller's cancel ends this request alone, as its deadline does: the stream stays for
  // the others, and a reply that comes later finds its slot closed.
  const rt::CancellationToken caller = rt::current_task_token();
  const rt::WaitSource sources[] = {slot.filled().wait_source(), caller.wait_source()};
  // The stream's silence is counted from the last thing it received, across the waiter's
  // wake-ups at its bound's probe point.
  auto seen = stream.received();
  auto idle_end = seams.call_clock->now() + limit;
  for (;;) {
    if (slot.filled().is_cancelled()) break;
    if (caller.is_cancelled()) {
      slot.close();
      if (auto early = slot.wait()) return early;
      return StreamOutcome(std::unexpected(call_cancelled()));
    }
    const auto to_idle =
        std::chrono::ceil<std::chrono::milliseconds>(idle_end - seams.call_clock->now());
    const auto wait = std::min(call_wait_left(limit), std::max(to_idle, decltype(to_idle){0}));
    if (wait.count() > 0 && !seams.call_clock->sleep_until_ready(wait, sources)) continue;
    if (slot.filled().is_cancelled()) break;
    if (stream.received() != seen) {
      seen = stream.received();
      idle_end = seams.call_clock->now() + limit;
    }
    if (!call_deadline_passed() && seams.call_clock->now() >= idle_end) {
      timed_out = true;
      stream.expire(limit);
      break;
    }
    if (call_deadline_passed()) {
      // The stream is alive but this request's time is up: it alone ends, a reply that comes
      // later finds its slot closed.
      slot.close();
      if (auto early = slot.wait()) return early;
      return StreamOutcome(std::unexpected(call_deadline_passed_error()));
    }
  }
  return slot.wait();
}

std::size_t live_streams() { return g_live.load(); }

}  // namespace vorn::transport::storage_streams

namespace vorn::transport {
std::size_t grpc_storage_streams_alive() { return storage_streams::live_streams(); }
}  // namespace vorn::transport
