#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <utility>

#include "facilities/runtime/cancellation_token.hpp"
#include "facilities/runtime/owned_guard.hpp"
#include "facilities/runtime/wait_error.hpp"

namespace facilities::runtime {

// Exclusive access to a Mutex's value until destroyed or unlock(). Move-only; may be moved to
// and released on another thread.
template <class T>
using MutexGuard = detail::OwnedGuard<T, T>;

// A lock around a value of type T that hands out owned guards and serves waiters in arrival
// order (FIFO). Copies of a Mutex share the value. A guard keeps the value alive and may be
// moved to and released on another thread, unlike std::mutex. Not reentrant: locking again on
// the thread that holds the guard waits forever.
// Waiting blocks the thread (also on a fixed pool, which runs nothing else meanwhile).
// Thread-safe.
template <class T>
class Mutex {
 public:
  Mutex() : state_(std::make_shared<detail::LockedValue<T>>(1)) {}
  explicit Mutex(T value) : state_(std::make_shared<detail::LockedValue<T>>(1, std::move(value))) {}

  // Waits for the lock.
  MutexGuard<T> lock() const { return MutexGuard<T>(state_, *state_->sem.acquire(1)); }
  // Waits for the lock; Cancelled when `token` is cancelled first.
  std::expected<MutexGuard<T>, WaitError> lock(const CancellationToken& token) const {
    auto permit = state_->sem.acquire(1, token);
    if (!permit) return std::unexpected(permit.error());
    return MutexGuard<T>(state_, std::move(*permit));
  }
  // The lock if nobody holds it or waits for it; nullopt otherwise.
  std::optional<MutexGuard<T>> try_lock() const {
    auto permit = state_->sem.try_acquire(1);
    if (!permit) return std::nullopt;
    return MutexGuard<T>(state_, std::move(*permit));
  }

  // Threads waiting for a guard right now.
  std::size_t waiter_count() const { return state_->sem.waiter_count(); }

 private:
  std::shared_ptr<detail::LockedValue<T>> state_;
};

}  // namespace facilities::runtime
