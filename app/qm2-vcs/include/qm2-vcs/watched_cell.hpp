#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>

#include "facilities/runtime/cancellation_token.hpp"
#include "facilities/runtime/rw_lock.hpp"
#include "facilities/runtime/watch.hpp"

namespace qm2::vcs {

// One section of a service's cached state: an optional value behind a fair read/write lock,
// and a change signal (a generation counter on a watch channel) that every stored change
// raises. Absent until the first load; `set` and `modify` never empty it. Copies share the
// value and the signal. Thread-safe; no operation holds the lock of another cell.
template <class T>
class WatchedCell {
 public:
  WatchedCell() : signal_(facilities::runtime::watch_channel<std::uint64_t>(0).first) {}

  // A copy of the value (shared lock).
  std::optional<T> get() const { return *value_.read(); }
  bool is_loaded() const { return value_.read()->has_value(); }

  // The shared lock itself, for the callers that read two cells in a fixed order.
  facilities::runtime::ReadGuard<std::optional<T>> read() const { return value_.read(); }
  // The shared lock when nobody holds or waits for the exclusive one.
  std::optional<facilities::runtime::ReadGuard<std::optional<T>>> try_read() const {
    return value_.try_read();
  }

  // Stores `value` (absent included), then raises the signal after the lock is released.
  void replace(std::optional<T> value) const {
    {
      auto guard = value_.write();
      std::optional<T> old = std::exchange(*guard, std::move(value));
      guard.unlock();
    }
    raise();
  }

  // Stores `value` unless an equal one is stored; raises the signal while still holding the
  // lock. Whether the cell changed.
  bool set(T value) const {
    auto guard = value_.write();
    return store_new(*guard, std::move(value));
  }

  // As set; then the number of stored changes as it stands once this store is done, read
  // under the same lock, so a later generation() that equals it says nothing was stored since.
  std::uint64_t set_counted(T value) const {
    auto guard = value_.write();
    store_new(*guard, std::move(value));
    return signal_.borrow();
  }

  // Runs `change` (T& -> bool: whether it changed anything) on a stored value in place; a
  // reported change raises the signal under the lock. False when nothing is stored.
  template <class F>
  bool modify(F&& change) const {
    auto guard = value_.write();
    if (!guard->has_value()) return false;
    if (!change(**guard)) return false;
    raise();
    return true;
  }

  // Waits until a value is present, for at most `timeout` (an end beyond the clock's range
  // waits without one), or until `token` is cancelled. True when a value is present in time.
  bool wait_until_loaded(std::chrono::nanoseconds timeout,
                         const facilities::runtime::CancellationToken* token = nullptr) const {
    // Subscribed before looking, so a store between the look and the wait is not lost.
    auto changes = signal_.subscribe();
    std::optional<facilities::runtime::Clock::time_point> deadline;
    const auto now = facilities::runtime::Clock::now();
    if (timeout.count() >= 0 && timeout < std::chrono::duration_cast<std::chrono::nanoseconds>(
                                              facilities::runtime::Clock::time_point::max() - now))
      deadline = now + std::chrono::duration_cast<facilities::runtime::Clock::duration>(timeout);
    for (;;) {
      if (is_loaded()) return true;
      auto woke = token ? changes.changed_until(deadline, *token) : changes.changed_until(deadline);
      if (!woke) return false;
    }
  }

  // The number of stored changes so far, and a receiver that waits for the next one.
  std::uint64_t generation() const { return signal_.borrow(); }
  facilities::runtime::WatchReceiver<std::uint64_t> subscribe() const {
    return signal_.subscribe();
  }
  std::size_t subscriber_count() const { return signal_.receiver_count(); }

 private:
  // Under the write lock: stores and raises unless `value` is what is held.
  bool store_new(std::optional<T>& held, T value) const {
    if (held.has_value() && *held == value) return false;
    held = std::move(value);
    raise();
    return true;
  }
  void raise() const {
    signal_.send_modify([](std::uint64_t& g) { ++g; });
  }

  facilities::runtime::RwLock<std::optional<T>> value_;
  facilities::runtime::WatchSender<std::uint64_t> signal_;
};

}  // namespace qm2::vcs
