#pragma once

#include <atomic>
#include <condition_variable>
#include <expected>
#include <functional>
#include <mutex>
#include <new>
#include <optional>
#include <type_traits>
#include <utility>

namespace facilities::runtime {

// A value set at most once, lazily. Concurrent first users run one initializer; the others
// wait for it. Once set, get() is a single atomic load. Not movable (waiters hold its address).
// Initializers must not use the same cell (that waits forever).
// Thread-safe.
template <class T>
class OnceCell {
 public:
  OnceCell() = default;
  OnceCell(const OnceCell&) = delete;
  OnceCell& operator=(const OnceCell&) = delete;
  ~OnceCell() {
    if (state_.load(std::memory_order_acquire) == kSet) value()->~T();
  }

  // The value, or null when not set yet. Never waits.
  const T* get() const noexcept {
    return state_.load(std::memory_order_acquire) == kSet ? value() : nullptr;
  }
  T* get_mut() noexcept {
    return state_.load(std::memory_order_acquire) == kSet ? value() : nullptr;
  }

  // Sets the value unless set (or being set). Returns false, dropping `v`, if it was; waits
  // for a running initializer to decide.
  bool set(T v) {
    bool stored = false;
    get_or_init([&] {
      stored = true;
      return std::move(v);
    });
    return stored;
  }

  // The value, running `init()` to make it if nobody has. If init throws, the cell stays
  // empty, the exception propagates, and a later caller tries again.
  template <class F>
  const T& get_or_init(F&& init) {
    if (const T* v = get()) return *v;
    if (!begin()) return *value();
    try {
      ::new (static_cast<void*>(storage_)) T(std::forward<F>(init)());
    } catch (...) {
      finish(false);
      throw;
    }
    finish(true);
    return *value();
  }

  // As get_or_init, for an initializer returning std::expected<T, E>: on error the cell
  // stays empty, the error is returned, and a later caller tries again.
  template <class F>
  auto get_or_try_init(F&& init) -> std::expected<std::reference_wrapper<const T>,
                                                  typename std::invoke_result_t<F&>::error_type> {
    if (const T* v = get()) return std::cref(*v);
    if (!begin()) return std::cref(*value());
    auto made = std::forward<F>(init)();
    if (!made) {
      finish(false);
      return std::unexpected(std::move(made).error());
    }
    ::new (static_cast<void*>(storage_)) T(std::move(*made));
    finish(true);
    return std::cref(*value());
  }

  bool is_set() const noexcept { return get() != nullptr; }

 private:
  enum : int { kEmpty, kRunning, kSet };

  // True when the caller is to initialise; false when the value was set meanwhile.
  bool begin() {
    std::unique_lock lock(mu_);
    for (;;) {
      int s = state_.load(std::memory_order_acquire);
      if (s == kSet) return false;
      if (s == kEmpty) {
        state_.store(kRunning, std::memory_order_relaxed);
        return true;
      }
      cv_.wait(lock);
    }
  }
  void finish(bool set) {
    {
      std::lock_guard lock(mu_);
      state_.store(set ? kSet : kEmpty, std::memory_order_release);
    }
    cv_.notify_all();
  }
  T* value() const noexcept {
    return std::launder(reinterpret_cast<T*>(const_cast<unsigned char*>(storage_)));
  }

  std::atomic<int> state_{kEmpty};
  std::mutex mu_;
  std::condition_variable cv_;
  alignas(T) unsigned char storage_[sizeof(T)];
};

}  // namespace facilities::runtime
