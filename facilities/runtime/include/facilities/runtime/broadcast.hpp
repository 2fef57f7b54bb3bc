#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "facilities/runtime/cancellation_token.hpp"
#include "facilities/runtime/wait_source.hpp"

namespace facilities::runtime {

enum class BroadcastRecvErrorKind {
  Lagged,     // the receiver fell behind: `lagged` messages were dropped before it saw them
  Empty,      // try_recv: nothing new yet
  Closed,     // every sender is gone and the receiver has seen everything
  Cancelled,  // the token passed to recv was cancelled first
  TimedOut,   // the deadline passed first
};

struct BroadcastRecvError {
  BroadcastRecvErrorKind kind;
  std::uint64_t lagged = 0;  // for Lagged
};

namespace detail {

template <class T>
class BroadcastState final : public WaitState {
 public:
  explicit BroadcastState(std::size_t capacity) : capacity_(capacity) {}

  // Readiness depends on a receiver's position: see BroadcastCursor.
  bool ready() const override { return false; }

  std::size_t send(const T& value) {
    std::size_t receivers;
    {
      std::lock_guard lock(mu_);
      receivers = receivers_;
      if (receivers == 0) return 0;
      ring_.push_back(value);
      ++tail_;
      if (ring_.size() > capacity_) {
        ring_.pop_front();
        ++head_;
      }
    }
    notify_waiters();
    return receivers;
  }

  // REQUIRES: mu_ not held.
  std::expected<T, BroadcastRecvError> try_recv(std::uint64_t& next) const {
    std::lock_guard lock(mu_);
    if (next < head_) {
      const std::uint64_t lost = head_ - next;
      next = head_;
      return std::unexpected(BroadcastRecvError{BroadcastRecvErrorKind::Lagged, lost});
    }
    if (next < tail_) return ring_[static_cast<std::size_t>(next++ - head_)];
    return std::unexpected(BroadcastRecvError{senders_ == 0 ? BroadcastRecvErrorKind::Closed
                                                            : BroadcastRecvErrorKind::Empty});
  }

  bool ready_at(std::uint64_t next) const {
    std::lock_guard lock(mu_);
    return next < tail_ || senders_ == 0;
  }

  std::uint64_t subscribe() {
    std::lock_guard lock(mu_);
    ++receivers_;
    return tail_;
  }
  void add_receiver() {
    std::lock_guard lock(mu_);
    ++receivers_;
  }
  void drop_receiver() {
    std::lock_guard lock(mu_);
    --receivers_;
  }
  void add_sender() {
    std::lock_guard lock(mu_);
    ++senders_;
  }
  void drop_sender() {
    bool closed;
    {
      std::lock_guard lock(mu_);
      closed = --senders_ == 0;
    }
    if (closed) notify_waiters();
  }
  std::size_t receiver_count() const {
    std::lock_guard lock(mu_);
    return receivers_;
  }
  void notify() const noexcept { notify_waiters(); }

 private:
  mutable std::mutex mu_;
  std::deque<T> ring_;
  const std::size_t capacity_;
  std::uint64_t head_ = 0;  // sequence number of ring_.front()
  std::uint64_t tail_ = 0;  // sequence number of the next message sent
  std::size_t senders_ = 0;
  std::size_t receivers_ = 0;
};

// Readiness for one receiver position; attaches to the shared state's waiters.
template <class T>
class BroadcastCursor final : public WaitState {
 public:
  BroadcastCursor(std::shared_ptr<BroadcastState<T>> state, std::uint64_t next)
      : state_(std::move(state)), next_(next) {}
  bool ready() const override { return state_->ready_at(next_.load(std::memory_order_acquire)); }
  void attach(Waker* waker) const override { state_->attach(waker); }
  void detach(Waker* waker) const override { state_->detach(waker); }

  std::shared_ptr<BroadcastState<T>> state_;
  std::atomic<std::uint64_t> next_;
};

}  // namespace detail

template <class T>
class BroadcastReceiver;

// The sending side of a broadcast channel: every receiver sees every message sent after it
// subscribed, unless it falls more than `capacity` messages behind, in which case the oldest
// are dropped for it and its next recv reports how many it lost. Copyable (each copy is a
// sender; receivers see Closed after the last one goes). T must be copyable.
// Thread-safe.
template <class T>
class BroadcastSender {
 public:
  BroadcastSender(const BroadcastSender& other) : state_(other.state_) { state_->add_sender(); }
  BroadcastSender(BroadcastSender&&) noexcept = default;
  BroadcastSender& operator=(const BroadcastSender& other) {
    if (this != &other) *this = BroadcastSender(other);
    return *this;
  }
  BroadcastSender& operator=(BroadcastSender&& other) noexcept {
    if (this != &other) {
      drop();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~BroadcastSender() { drop(); }

  // Sends to every current receiver; returns how many there were. With none, the message is
  // dropped and 0 is returned. Never waits.
  std::size_t send(const T& value) const { return state_->send(value); }

  // A new receiver that sees messages sent from now on.
  BroadcastReceiver<T> subscribe() const;
  std::size_t receiver_count() const { return state_->receiver_count(); }

 private:
  template <class U>
  friend std::pair<BroadcastSender<U>, BroadcastReceiver<U>> broadcast_channel(std::size_t);
  explicit BroadcastSender(std::shared_ptr<detail::BroadcastState<T>> state)
      : state_(std::move(state)) {
    state_->add_sender();
  }
  void drop() noexcept {
    if (state_) {
      state_->drop_sender();
      state_.reset();
    }
  }
  std::shared_ptr<detail::BroadcastState<T>> state_;
};

// One subscriber's position in a broadcast channel. Copyable: a copy continues from the same
// position independently. Not thread-safe: one thread at a time uses a receiver.
template <class T>
class BroadcastReceiver {
 public:
  BroadcastReceiver(const BroadcastReceiver& other)
      : cursor_(std::make_shared<detail::BroadcastCursor<T>>(
            other.cursor_->state_, other.cursor_->next_.load(std::memory_order_relaxed))) {
    cursor_->state_->add_receiver();
  }
  BroadcastReceiver(BroadcastReceiver&&) noexcept = default;
  BroadcastReceiver& operator=(const BroadcastReceiver& other) {
    if (this != &other) *this = BroadcastReceiver(other);
    return *this;
  }
  BroadcastReceiver& operator=(BroadcastReceiver&& other) noexcept {
    if (this != &other) {
      drop();
      cursor_ = std::move(other.cursor_);
    }
    return *this;
  }
  ~BroadcastReceiver() { drop(); }

  // The next message, waiting for one. Errors: Lagged (then the following recv returns the
  // oldest message still held), Closed.
  std::expected<T, BroadcastRecvError> recv() { return recv_impl(nullptr, std::nullopt); }
  // Errors: Lagged, Closed, Cancelled.
  std::expected<T, BroadcastRecvError> recv(const CancellationToken& token) {
    return recv_impl(&token, std::nullopt);
  }
  // Errors: Lagged, Closed, TimedOut.
  std::expected<T, BroadcastRecvError> recv_until(Clock::time_point deadline) {
    return recv_impl(nullptr, deadline);
  }
  // Errors: Lagged, Empty, Closed.
  std::expected<T, BroadcastRecvError> try_recv() {
    std::uint64_t next = cursor_->next_.load(std::memory_order_relaxed);
    auto r = cursor_->state_->try_recv(next);
    cursor_->next_.store(next, std::memory_order_release);
    return r;
  }

  // Ready when a message (or a lag report) waits or the channel is closed.
  WaitSource wait_source() const { return WaitSource(cursor_); }

 private:
  friend class BroadcastSender<T>;
  template <class U>
  friend std::pair<BroadcastSender<U>, BroadcastReceiver<U>> broadcast_channel(std::size_t);
  BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> state, std::uint64_t next)
      : cursor_(std::make_shared<detail::BroadcastCursor<T>>(std::move(state), next)) {}

  std::expected<T, BroadcastRecvError> recv_impl(const CancellationToken* token,
                                                 std::optional<Clock::time_point> deadline) {
    for (;;) {
      auto r = try_recv();
      if (r || r.error().kind != BroadcastRecvErrorKind::Empty) return r;
      switch (wait_ready(*cursor_, token, deadline)) {
        case detail::WaitOutcome::Ready:
          break;
        case detail::WaitOutcome::Cancelled:
          return std::unexpected(BroadcastRecvError{BroadcastRecvErrorKind::Cancelled});
        case detail::WaitOutcome::TimedOut:
          return std::unexpected(BroadcastRecvError{BroadcastRecvErrorKind::TimedOut});
      }
    }
  }
  void drop() noexcept {
    if (cursor_) {
      cursor_->state_->drop_receiver();
      cursor_.reset();
    }
  }
  std::shared_ptr<detail::BroadcastCursor<T>> cursor_;
};

template <class T>
BroadcastReceiver<T> BroadcastSender<T>::subscribe() const {
  const std::uint64_t next = state_->subscribe();
  return BroadcastReceiver<T>(state_, next);
}

// A broadcast channel keeping the last `capacity` messages for slow receivers.
// A capacity of 0 is taken as 1.
template <class T>
std::pair<BroadcastSender<T>, BroadcastReceiver<T>> broadcast_channel(std::size_t capacity) {
  auto state = std::make_shared<detail::BroadcastState<T>>(capacity == 0 ? 1 : capacity);
  BroadcastSender<T> sender(state);
  BroadcastReceiver<T> receiver = sender.subscribe();
  return {std::move(sender), std::move(receiver)};
}

}  // namespace facilities::runtime
