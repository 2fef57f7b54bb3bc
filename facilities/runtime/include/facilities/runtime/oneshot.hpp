#pragma once

#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "facilities/runtime/cancellation_token.hpp"
#include "facilities/runtime/channel.hpp"
#include "facilities/runtime/wait_source.hpp"

namespace facilities::runtime {

namespace detail {

template <class T>
class OneshotState final : public WaitState {
 public:
  bool ready() const override {
    std::lock_guard lock(mu_);
    return value_.has_value() || sender_gone_;
  }
  // Returns false (value not taken) when the receiver is gone.
  bool put(T&& value, std::optional<T>& back) {
    {
      std::lock_guard lock(mu_);
      if (receiver_gone_) {
        back.emplace(std::move(value));
        return false;
      }
      value_.emplace(std::move(value));
      sender_gone_ = true;
    }
    notify_waiters();
    return true;
  }
  std::expected<T, RecvError> take() {
    std::lock_guard lock(mu_);
    if (value_) {
      T v = std::move(*value_);
      value_.reset();
      return v;
    }
    return std::unexpected(sender_gone_ ? RecvError::Closed : RecvError::Empty);
  }
  void drop_sender() {
    {
      std::lock_guard lock(mu_);
      if (sender_gone_) return;
      sender_gone_ = true;
    }
    notify_waiters();
  }
  void drop_receiver() {
    std::lock_guard lock(mu_);
    receiver_gone_ = true;
  }
  bool receiver_gone() const {
    std::lock_guard lock(mu_);
    return receiver_gone_;
  }

 private:
  mutable std::mutex mu_;
  std::optional<T> value_;
  bool sender_gone_ = false;
  bool receiver_gone_ = false;
};

}  // namespace detail

template <class T>
class OneshotReceiver;

// Sends one value to one receiver. Move-only. Destroying it unsent makes the receiver see
// Closed. For a signal without a value use T = std::monostate.
// Not thread-safe (one owner); may be moved to another thread.
template <class T>
class OneshotSender {
 public:
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& other) noexcept {
    if (this != &other) {
      drop();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  OneshotSender(const OneshotSender&) = delete;
  OneshotSender& operator=(const OneshotSender&) = delete;
  ~OneshotSender() { drop(); }

  // Delivers `value` and uses the sender up. When the receiver is already gone the value comes
  // back as the error. REQUIRES: not sent before.
  std::expected<void, T> send(T value) {
    std::optional<T> back;
    auto state = std::move(state_);
    if (!state->put(std::move(value), back)) return std::unexpected(std::move(*back));
    return {};
  }

  // True once the receiver is destroyed (sending is then pointless).
  bool is_closed() const { return !state_ || state_->receiver_gone(); }

 private:
  template <class U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> state)
      : state_(std::move(state)) {}
  void drop() noexcept {
    if (state_) {
      state_->drop_sender();
      state_.reset();
    }
  }
  std::shared_ptr<detail::OneshotState<T>> state_;
};

// Receives the one value. Move-only. Errors: Closed when the sender went without sending (or
// the value was taken already), Empty from try_recv before it arrives, Cancelled, TimedOut.
// Not thread-safe (one owner).
template <class T>
class OneshotReceiver {
 public:
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&& other) noexcept {
    if (this != &other) {
      drop();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  OneshotReceiver(const OneshotReceiver&) = delete;
  OneshotReceiver& operator=(const OneshotReceiver&) = delete;
  ~OneshotReceiver() { drop(); }

  std::expected<T, RecvError> recv() { return recv_impl(nullptr, std::nullopt); }
  std::expected<T, RecvError> recv(const CancellationToken& token) {
    return recv_impl(&token, std::nullopt);
  }
  std::expected<T, RecvError> recv_until(Clock::time_point deadline) {
    return recv_impl(nullptr, deadline);
  }
  std::expected<T, RecvError> try_recv() { return state_->take(); }

  // Ready when the value arrived or the sender is gone.
  WaitSource wait_source() const { return WaitSource(state_); }

 private:
  template <class U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> state)
      : state_(std::move(state)) {}
  std::expected<T, RecvError> recv_impl(const CancellationToken* token,
                                        std::optional<Clock::time_point> deadline) {
    switch (detail::wait_ready(*state_, token, deadline)) {
      case detail::WaitOutcome::Ready:
        return state_->take();
      case detail::WaitOutcome::Cancelled:
        return std::unexpected(RecvError::Cancelled);
      case detail::WaitOutcome::TimedOut:
        break;
    }
    return std::unexpected(RecvError::TimedOut);
  }
  void drop() noexcept {
    if (state_) {
      state_->drop_receiver();
      state_.reset();
    }
  }
  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
  auto state = std::make_shared<detail::OneshotState<T>>();
  return {OneshotSender<T>(state), OneshotReceiver<T>(state)};
}

}  // namespace facilities::runtime
