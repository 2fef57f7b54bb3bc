#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <utility>

#include "facilities/runtime/cancellation_token.hpp"
#include "facilities/runtime/semaphore.hpp"
#include "facilities/runtime/wait_error.hpp"

namespace facilities::runtime {

template <class T>
class ReadGuard;
template <class T>
class WriteGuard;

// A read/write lock around a value of type T. Many readers or one writer; waiters are served
// in arrival order, so a waiting writer holds back readers that come after it (no writer
// starvation). Guards are owned (keep the value alive, movable across threads). Copies share
// the value. Not reentrant: a thread holding a guard that waits for another guard on the same
// lock may wait forever.
// Thread-safe.
template <class T>
class RwLock {
 public:
  // More concurrent readers than this wait.
  static constexpr std::size_t kMaxReaders = std::size_t{1} << 30;

  RwLock() : state_(std::make_shared<State>()) {}
  explicit RwLock(T value) : state_(std::make_shared<State>(std::move(value))) {}

  ReadGuard<T> read() const { return ReadGuard<T>(state_, *state_->sem.acquire(1)); }
  std::expected<ReadGuard<T>, WaitError> read(const CancellationToken& token) const {
    auto permit = state_->sem.acquire(1, token);
    if (!permit) return std::unexpected(permit.error());
    return ReadGuard<T>(state_, std::move(*permit));
  }
  std::optional<ReadGuard<T>> try_read() const {
    auto permit = state_->sem.try_acquire(1);
    if (!permit) return std::nullopt;
    return ReadGuard<T>(state_, std::move(*permit));
  }

  WriteGuard<T> write() const { return WriteGuard<T>(state_, *state_->sem.acquire(kMaxReaders)); }
  std::expected<WriteGuard<T>, WaitError> write(const CancellationToken& token) const {
    auto permit = state_->sem.acquire(kMaxReaders, token);
    if (!permit) return std::unexpected(permit.error());
    return WriteGuard<T>(state_, std::move(*permit));
  }
  // The write lock if no reader or writer holds or waits for the lock; nullopt otherwise.
  std::optional<WriteGuard<T>> try_write() const {
    auto permit = state_->sem.try_acquire(kMaxReaders);
    if (!permit) return std::nullopt;
    return WriteGuard<T>(state_, std::move(*permit));
  }

  // Threads waiting for a guard right now.
  std::size_t waiter_count() const { return state_->sem.waiter_count(); }

 private:
  friend class ReadGuard<T>;
  friend class WriteGuard<T>;
  struct State {
    State() = default;
    explicit State(T v) : value(std::move(v)) {}
    Semaphore sem{kMaxReaders};
    T value{};
  };
  std::shared_ptr<State> state_;
};

// Shared, read-only access until destroyed or unlock(). Move-only.
template <class T>
class ReadGuard {
 public:
  ReadGuard(ReadGuard&&) noexcept = default;
  ReadGuard& operator=(ReadGuard&&) noexcept = default;

  const T& operator*() const { return state_->value; }
  const T* operator->() const { return &state_->value; }
  void unlock() noexcept {
    permit_.release();
    state_.reset();
  }

 private:
  friend class RwLock<T>;
  ReadGuard(std::shared_ptr<typename RwLock<T>::State> state, SemaphorePermit permit)
      : state_(std::move(state)), permit_(std::move(permit)) {}
  std::shared_ptr<typename RwLock<T>::State> state_;
  SemaphorePermit permit_;
};

// Exclusive access until destroyed or unlock(). Move-only.
template <class T>
class WriteGuard {
 public:
  WriteGuard(WriteGuard&&) noexcept = default;
  WriteGuard& operator=(WriteGuard&&) noexcept = default;

  T& operator*() const { return state_->value; }
  T* operator->() const { return &state_->value; }
  void unlock() noexcept {
    permit_.release();
    state_.reset();
  }

 private:
  friend class RwLock<T>;
  WriteGuard(std::shared_ptr<typename RwLock<T>::State> state, SemaphorePermit permit)
      : state_(std::move(state)), permit_(std::move(permit)) {}
  std::shared_ptr<typename RwLock<T>::State> state_;
  SemaphorePermit permit_;
};

}  // namespace facilities::runtime
