#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <utility>

#include "facilities/runtime/cancellation_token.hpp"
#include "facilities/runtime/semaphore.hpp"
#include "facilities/runtime/wait_error.hpp"

namespace facilities::runtime {

template <class T>
class MutexGuard;

// A lock around a value of type T that hands out owned guards and serves waiters in arrival
// order (FIFO). Copies of a Mutex share the value. A guard keeps the value alive and may be
// moved to and released on another thread, unlike std::mutex. Not reentrant: locking again on
// the thread that holds the guard waits forever.
// Thread-safe.
template <class T>
class Mutex {
 public:
  Mutex() : state_(std::make_shared<State>()) {}
  explicit Mutex(T value) : state_(std::make_shared<State>(std::move(value))) {}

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
  friend class MutexGuard<T>;
  struct State {
    State() = default;
    explicit State(T v) : value(std::move(v)) {}
    Semaphore sem{1};
    T value{};
  };
  std::shared_ptr<State> state_;
};

// Exclusive access to a Mutex's value until destroyed or unlock(). Move-only.
template <class T>
class MutexGuard {
 public:
  MutexGuard(MutexGuard&&) noexcept = default;
  MutexGuard& operator=(MutexGuard&&) noexcept = default;

  T& operator*() const { return state_->value; }
  T* operator->() const { return &state_->value; }
  // Releases the lock now; the guard must not be dereferenced afterwards.
  void unlock() noexcept {
    permit_.release();
    state_.reset();
  }

 private:
  friend class Mutex<T>;
  MutexGuard(std::shared_ptr<typename Mutex<T>::State> state, SemaphorePermit permit)
      : state_(std::move(state)), permit_(std::move(permit)) {}
  // The permit is declared last so it is returned before the state reference goes.
  std::shared_ptr<typename Mutex<T>::State> state_;
  SemaphorePermit permit_;
};

}  // namespace facilities::runtime
