#pragma once

#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "facilities/runtime/cancellation_token.hpp"
#include "facilities/runtime/wait_source.hpp"

namespace facilities::runtime {

enum class SendErrorKind {
  Full,       // try_send on a full bounded channel
  Closed,     // every receiver is gone, or close() was called
  Cancelled,  // the token passed to send was cancelled while the channel was full
  TimedOut,   // the deadline passed while the channel was full
};

// A failed send gives the value back.
template <class T>
struct SendError {
  SendErrorKind kind;
  T value;
};

enum class RecvError {
  Empty,      // try_recv found nothing (the channel is open)
  Closed,     // nothing left and nothing more can come (senders gone, or close() was called)
  Cancelled,  // the token passed to recv was cancelled while the channel was empty
  TimedOut,   // the deadline passed while the channel was empty
};

namespace detail {

template <class T>
class ChannelState final : public WaitState {
 public:
  explicit ChannelState(std::size_t capacity) : capacity_(capacity), space_(*this) {}

  // Ready to receive: a message waits, or the channel is closed.
  bool ready() const override {
    std::lock_guard lock(mu_);
    return !queue_.empty() || closed_;
  }

  std::expected<void, SendError<T>> try_send(T&& value) {
    {
      std::lock_guard lock(mu_);
      if (closed_) return std::unexpected(SendError<T>{SendErrorKind::Closed, std::move(value)});
      if (capacity_ != 0 && queue_.size() >= capacity_) {
        return std::unexpected(SendError<T>{SendErrorKind::Full, std::move(value)});
      }
      queue_.push_back(std::move(value));
    }
    notify_waiters();
    return {};
  }

  std::expected<T, RecvError> try_recv() {
    std::optional<T> value;
    {
      std::lock_guard lock(mu_);
      if (queue_.empty()) return std::unexpected(closed_ ? RecvError::Closed : RecvError::Empty);
      value.emplace(std::move(queue_.front()));
      queue_.pop_front();
    }
    if (capacity_ != 0) space_.notify();
    return std::move(*value);
  }

  std::expected<void, SendError<T>> send(T&& value, const CancellationToken* token,
                                         std::optional<Clock::time_point> deadline) {
    for (;;) {
      auto r = try_send(std::move(value));
      if (r || r.error().kind != SendErrorKind::Full) return r;
      value = std::move(r.error().value);
      switch (wait_ready(space_, token, deadline)) {
        case WaitOutcome::Ready:
          break;
        case WaitOutcome::Cancelled:
          return std::unexpected(SendError<T>{SendErrorKind::Cancelled, std::move(value)});
        case WaitOutcome::TimedOut:
          return std::unexpected(SendError<T>{SendErrorKind::TimedOut, std::move(value)});
      }
    }
  }

  std::expected<T, RecvError> recv(const CancellationToken* token,
                                   std::optional<Clock::time_point> deadline) {
    for (;;) {
      auto r = try_recv();
      if (r || r.error() != RecvError::Empty) return r;
      switch (wait_ready(*this, token, deadline)) {
        case WaitOutcome::Ready:
          break;
        case WaitOutcome::Cancelled:
          return std::unexpected(RecvError::Cancelled);
        case WaitOutcome::TimedOut:
          return std::unexpected(RecvError::TimedOut);
      }
    }
  }

  void close() {
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      closed_ = true;
    }
    notify_waiters();
    space_.notify();
  }
  bool is_closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  std::size_t size() const {
    std::lock_guard lock(mu_);
    return queue_.size();
  }
  std::size_t capacity() const { return capacity_; }

  void add_sender() { senders_.fetch_add(1, std::memory_order_relaxed); }
  void drop_sender() {
    if (senders_.fetch_sub(1, std::memory_order_acq_rel) == 1) close();
  }
  void add_receiver() { receivers_.fetch_add(1, std::memory_order_relaxed); }
  void drop_receiver() {
    if (receivers_.fetch_sub(1, std::memory_order_acq_rel) == 1) close();
  }

  std::shared_ptr<const WaitState> space_source(const std::shared_ptr<ChannelState>& self) const {
    return std::shared_ptr<const WaitState>(self, &space_);
  }

 private:
  // Ready to send: room in the queue, or closed (the send then fails at once).
  class Space final : public WaitState {
   public:
    explicit Space(const ChannelState& owner) : owner_(owner) {}
    bool ready() const override {
      std::lock_guard lock(owner_.mu_);
      return owner_.closed_ || owner_.queue_.size() < owner_.capacity_;
    }
    void notify() const noexcept { notify_waiters(); }

   private:
    const ChannelState& owner_;
  };

  mutable std::mutex mu_;
  std::deque<T> queue_;
  const std::size_t capacity_;  // 0: unbounded
  bool closed_ = false;
  std::atomic<std::size_t> senders_{0};
  std::atomic<std::size_t> receivers_{0};
  Space space_;
};

}  // namespace detail

template <class T>
class Receiver;

// The sending side of an MPMC channel. Copyable: every copy is one more sender; the channel
// closes for receivers (after they drain it) when the last sender is destroyed.
// Thread-safe: copies are independent; one object may also be shared between threads.
template <class T>
class Sender {
 public:
  Sender(const Sender& other) : state_(other.state_) { state_->add_sender(); }
  Sender(Sender&& other) noexcept = default;
  Sender& operator=(const Sender& other) {
    if (this != &other) *this = Sender(other);
    return *this;
  }
  Sender& operator=(Sender&& other) noexcept {
    if (this != &other) {
      drop();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Sender() { drop(); }

  // Queues `value`, waiting for room on a full bounded channel. Error: Closed.
  std::expected<void, SendError<T>> send(T value) const {
    return state_->send(std::move(value), nullptr, std::nullopt);
  }
  // Errors: Closed, Cancelled.
  std::expected<void, SendError<T>> send(T value, const CancellationToken& token) const {
    return state_->send(std::move(value), &token, std::nullopt);
  }
  // Errors: Closed, TimedOut.
  std::expected<void, SendError<T>> send_until(T value, Clock::time_point deadline) const {
    return state_->send(std::move(value), nullptr, deadline);
  }
  // Queues `value` only if there is room now. Errors: Full, Closed.
  std::expected<void, SendError<T>> try_send(T value) const {
    return state_->try_send(std::move(value));
  }

  // Closes the channel for everyone: sends fail, receivers drain what is queued.
  void close() const { state_->close(); }
  bool is_closed() const { return state_->is_closed(); }
  std::size_t capacity() const { return state_->capacity(); }

  // Ready when a send would not wait (room, or closed).
  WaitSource wait_source() const { return WaitSource(state_->space_source(state_)); }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> bounded_channel(std::size_t capacity);
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> unbounded_channel();
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {
    state_->add_sender();
  }
  void drop() noexcept {
    if (state_) {
      state_->drop_sender();
      state_.reset();
    }
  }
  std::shared_ptr<detail::ChannelState<T>> state_;
};

// The receiving side of an MPMC channel. Copyable: copies compete for messages (each message
// goes to one receiver). When the last receiver is destroyed, sends fail with Closed.
// Thread-safe.
template <class T>
class Receiver {
 public:
  Receiver(const Receiver& other) : state_(other.state_) { state_->add_receiver(); }
  Receiver(Receiver&& other) noexcept = default;
  Receiver& operator=(const Receiver& other) {
    if (this != &other) *this = Receiver(other);
    return *this;
  }
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      drop();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Receiver() { drop(); }

  // The next message, waiting for one. Error: Closed (drained and no sender left, or closed).
  std::expected<T, RecvError> recv() const { return state_->recv(nullptr, std::nullopt); }
  // Errors: Closed, Cancelled.
  std::expected<T, RecvError> recv(const CancellationToken& token) const {
    return state_->recv(&token, std::nullopt);
  }
  // Errors: Closed, TimedOut.
  std::expected<T, RecvError> recv_until(Clock::time_point deadline) const {
    return state_->recv(nullptr, deadline);
  }
  // Errors: Empty, Closed.
  std::expected<T, RecvError> try_recv() const { return state_->try_recv(); }

  void close() const { state_->close(); }
  bool is_closed() const { return state_->is_closed(); }
  // Messages queued now.
  std::size_t size() const { return state_->size(); }

  // Ready when a message waits or the channel is closed.
  WaitSource wait_source() const { return WaitSource(state_); }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> bounded_channel(std::size_t capacity);
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> unbounded_channel();
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {
    state_->add_receiver();
  }
  void drop() noexcept {
    if (state_) {
      state_->drop_receiver();
      state_.reset();
    }
  }
  std::shared_ptr<detail::ChannelState<T>> state_;
};

// A channel holding at most `capacity` messages; send waits while it is full.
// A capacity of 0 is taken as 1.
template <class T>
std::pair<Sender<T>, Receiver<T>> bounded_channel(std::size_t capacity) {
  auto state = std::make_shared<detail::ChannelState<T>>(capacity == 0 ? 1 : capacity);
  return {Sender<T>(state), Receiver<T>(state)};
}

// A channel without a limit; send never waits.
template <class T>
std::pair<Sender<T>, Receiver<T>> unbounded_channel() {
  auto state = std::make_shared<detail::ChannelState<T>>(0);
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace facilities::runtime
