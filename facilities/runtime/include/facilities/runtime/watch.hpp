#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "facilities/runtime/cancellation_token.hpp"
#include "facilities/runtime/wait_source.hpp"

namespace facilities::runtime {

enum class WatchError {
  Closed,     // every sender is gone (and nothing unseen is left)
  Cancelled,  // the token passed to changed() was cancelled first
  TimedOut,   // the deadline passed first
};

namespace detail {

template <class T>
class WatchState final : public WaitState {
 public:
  explicit WatchState(T value) : value_(std::move(value)) {}

  // Readiness depends on what a receiver has seen: see WatchCursor.
  bool ready() const override { return false; }

  template <class F>
  void modify(F&& f) {
    {
      std::lock_guard lock(mu_);
      f(value_);
      ++version_;
    }
    notify_waiters();
  }
  T get() const {
    std::lock_guard lock(mu_);
    return value_;
  }
  std::pair<T, std::uint64_t> get_with_version() const {
    std::lock_guard lock(mu_);
    return {value_, version_};
  }
  std::uint64_t version() const {
    std::lock_guard lock(mu_);
    return version_;
  }
  bool ready_at(std::uint64_t seen) const {
    std::lock_guard lock(mu_);
    return version_ > seen || senders_ == 0;
  }
  bool closed() const {
    std::lock_guard lock(mu_);
    return senders_ == 0;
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
  void add_receiver() { receivers_.fetch_add(1, std::memory_order_relaxed); }
  void drop_receiver() { receivers_.fetch_sub(1, std::memory_order_relaxed); }
  std::size_t receiver_count() const { return receivers_.load(std::memory_order_relaxed); }

 private:
  mutable std::mutex mu_;
  T value_;
  std::uint64_t version_ = 0;
  std::size_t senders_ = 0;
  std::atomic<std::size_t> receivers_{0};
};

// One receiver's view: ready once the value moved past what it saw, or the channel closed.
template <class T>
class WatchCursor final : public WaitState {
 public:
  WatchCursor(std::shared_ptr<WatchState<T>> state, std::uint64_t seen)
      : state_(std::move(state)), seen_(seen) {}
  bool ready() const override { return state_->ready_at(seen_.load(std::memory_order_acquire)); }
  void attach(Waker* waker) const override { state_->attach(waker); }
  void detach(Waker* waker) const override { state_->detach(waker); }

  std::shared_ptr<WatchState<T>> state_;
  std::atomic<std::uint64_t> seen_;
};

}  // namespace detail

template <class T>
class WatchReceiver;

// The sending side of a watch channel: one current value and a version that every change
// raises. Receivers do not queue changes; they learn that the value moved past what they last
// saw and read the newest value. Copyable (receivers see Closed once the last copy is gone).
// Thread-safe.
template <class T>
class WatchSender {
 public:
  WatchSender(const WatchSender& other) : state_(other.state_) { state_->add_sender(); }
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(const WatchSender& other) {
    if (this != &other) *this = WatchSender(other);
    return *this;
  }
  WatchSender& operator=(WatchSender&& other) noexcept {
    if (this != &other) {
      drop();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~WatchSender() { drop(); }

  // Stores the value, raises the version and wakes every waiting receiver.
  void send(T value) const {
    state_->modify([&](T& v) { v = std::move(value); });
  }
  // Changes the value in place under the channel's lock, then raises the version and wakes.
  template <class F>
  void send_modify(F&& f) const {
    state_->modify(std::forward<F>(f));
  }
  T borrow() const { return state_->get(); }
  std::uint64_t version() const { return state_->version(); }

  // A receiver that has seen the current value: it waits for the next change.
  WatchReceiver<T> subscribe() const;
  std::size_t receiver_count() const { return state_->receiver_count(); }

 private:
  template <class U>
  friend std::pair<WatchSender<U>, WatchReceiver<U>> watch_channel(U);
  explicit WatchSender(std::shared_ptr<detail::WatchState<T>> state) : state_(std::move(state)) {
    state_->add_sender();
  }
  void drop() noexcept {
    if (state_) {
      state_->drop_sender();
      state_.reset();
    }
  }
  std::shared_ptr<detail::WatchState<T>> state_;
};

// One subscriber of a watch channel. Copyable: a copy keeps the same "seen" mark
// independently. Not thread-safe: one thread at a time uses a receiver.
template <class T>
class WatchReceiver {
 public:
  WatchReceiver(const WatchReceiver& other)
      : cursor_(std::make_shared<detail::WatchCursor<T>>(
            other.cursor_->state_, other.cursor_->seen_.load(std::memory_order_relaxed))) {
    cursor_->state_->add_receiver();
  }
  WatchReceiver(WatchReceiver&&) noexcept = default;
  WatchReceiver& operator=(const WatchReceiver& other) {
    if (this != &other) *this = WatchReceiver(other);
    return *this;
  }
  WatchReceiver& operator=(WatchReceiver&& other) noexcept {
    if (this != &other) {
      drop();
      cursor_ = std::move(other.cursor_);
    }
    return *this;
  }
  ~WatchReceiver() { drop(); }

  // The current value; does not mark it seen.
  T borrow() const { return cursor_->state_->get(); }
  // The current value, marked seen.
  T borrow_and_mark() {
    auto [value, version] = cursor_->state_->get_with_version();
    cursor_->seen_.store(version, std::memory_order_release);
    return value;
  }
  // Whether the value moved past what this receiver saw.
  bool has_changed() const {
    return cursor_->state_->version() > cursor_->seen_.load(std::memory_order_acquire);
  }
  bool is_closed() const { return cursor_->state_->closed(); }

  // Waits until the value moves past what this receiver saw, and marks the new version seen.
  // Errors: Closed (no sender left and nothing unseen).
  std::expected<void, WatchError> changed() { return changed_impl(nullptr, std::nullopt); }
  // Errors: Closed, Cancelled.
  std::expected<void, WatchError> changed(const CancellationToken& token) {
    return changed_impl(&token, std::nullopt);
  }
  // Errors: Closed, TimedOut. No deadline (nullopt) waits as long as it takes.
  std::expected<void, WatchError> changed_until(std::optional<Clock::time_point> deadline) {
    return changed_impl(nullptr, deadline);
  }
  std::expected<void, WatchError> changed_until(std::optional<Clock::time_point> deadline,
                                                const CancellationToken& token) {
    return changed_impl(&token, deadline);
  }

  // Ready when the value moved past what this receiver saw, or the channel closed.
  WaitSource wait_source() const { return WaitSource(cursor_); }

 private:
  friend class WatchSender<T>;
  template <class U>
  friend std::pair<WatchSender<U>, WatchReceiver<U>> watch_channel(U);
  WatchReceiver(std::shared_ptr<detail::WatchState<T>> state, std::uint64_t seen)
      : cursor_(std::make_shared<detail::WatchCursor<T>>(std::move(state), seen)) {
    cursor_->state_->add_receiver();
  }

  std::expected<void, WatchError> changed_impl(const CancellationToken* token,
                                               std::optional<Clock::time_point> deadline) {
    for (;;) {
      const std::uint64_t now = cursor_->state_->version();
      if (now > cursor_->seen_.load(std::memory_order_acquire)) {
        cursor_->seen_.store(now, std::memory_order_release);
        return {};
      }
      if (cursor_->state_->closed()) return std::unexpected(WatchError::Closed);
      switch (detail::wait_ready(*cursor_, token, deadline)) {
        case detail::WaitOutcome::Ready:
          break;
        case detail::WaitOutcome::Cancelled:
          return std::unexpected(WatchError::Cancelled);
        case detail::WaitOutcome::TimedOut:
          return std::unexpected(WatchError::TimedOut);
      }
    }
  }
  void drop() noexcept {
    if (cursor_) {
      cursor_->state_->drop_receiver();
      cursor_.reset();
    }
  }
  std::shared_ptr<detail::WatchCursor<T>> cursor_;
};

template <class T>
WatchReceiver<T> WatchSender<T>::subscribe() const {
  return WatchReceiver<T>(state_, state_->version());
}

// A watch channel holding `initial`; its receiver has seen it.
template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> watch_channel(T initial) {
  auto state = std::make_shared<detail::WatchState<T>>(std::move(initial));
  WatchSender<T> tx(state);
  WatchReceiver<T> rx(state, 0);
  return {std::move(tx), std::move(rx)};
}

}  // namespace facilities::runtime
