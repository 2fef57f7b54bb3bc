#pragma once

#include <cstddef>
#include <memory>
#include <utility>

#include "facilities/runtime/semaphore.hpp"

namespace facilities::runtime::detail {

// The value of a Mutex or RwLock and the semaphore whose permits stand for access to it.
template <class T>
struct LockedValue {
  explicit LockedValue(std::size_t permits) : sem(permits) {}
  LockedValue(std::size_t permits, T v) : sem(permits), value(std::move(v)) {}
  Semaphore sem;
  T value{};
};

// Access to a locked value for as long as the guard holds its permits. Move-only. Owns a
// reference to the value, so it may outlive the lock's handles and be released on any thread.
// `Access` is T (exclusive) or const T (shared).
template <class T, class Access>
class OwnedGuard {
 public:
  OwnedGuard(std::shared_ptr<LockedValue<T>> state, SemaphorePermit permit)
      : state_(std::move(state)), permit_(std::move(permit)) {}
  OwnedGuard(OwnedGuard&&) noexcept = default;
  OwnedGuard& operator=(OwnedGuard&&) noexcept = default;

  Access& operator*() const { return state_->value; }
  Access* operator->() const { return &state_->value; }
  // Releases the access now; the guard must not be dereferenced afterwards.
  void unlock() noexcept {
    permit_.release();
    state_.reset();
  }

 private:
  // Declared last so that the permits go back before the value reference is dropped.
  std::shared_ptr<LockedValue<T>> state_;
  SemaphorePermit permit_;
};

}  // namespace facilities::runtime::detail
