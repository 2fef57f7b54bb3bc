#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <utility>

#include "facilities/runtime/cancellation_token.hpp"
#include "facilities/runtime/owned_guard.hpp"
#include "facilities/runtime/wait_error.hpp"

namespace facilities::runtime {

// Shared, read-only access until destroyed or unlock(). Move-only.
template <class T>
using ReadGuard = detail::OwnedGuard<T, const T>;

// Exclusive access until destroyed or unlock(). Move-only.
template <class T>
using WriteGuard = detail::OwnedGuard<T, T>;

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

  RwLock() : state_(std::make_shared<detail::LockedValue<T>>(kMaxReaders)) {}
  explicit RwLock(T value)
      : state_(std::make_shared<detail::LockedValue<T>>(kMaxReaders, std::move(value))) {}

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
  std::shared_ptr<detail::LockedValue<T>> state_;
};

}  // namespace facilities::runtime
