#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>

#include "facilities/runtime/cancellation_token.hpp"
#include "facilities/runtime/wait_error.hpp"
#include "facilities/runtime/wait_source.hpp"

namespace facilities::runtime {

namespace detail {
class SemaphoreState;
}

class SemaphorePermit;

// A counting semaphore. Copies share the same permits. Waiters are served strictly in arrival
// order: a waiter asking for many permits holds back later ones asking for few, so nobody
// starves. Permits come back when the SemaphorePermit holding them is destroyed.
// Thread-safe.
class Semaphore {
 public:
  explicit Semaphore(std::size_t permits);

  // Waits for `n` permits. Errors: Closed (close() was called, before or during the wait),
  // Cancelled (`token` was cancelled first). n == 0 succeeds at once with an empty permit.
  // REQUIRES: n <= the most permits the semaphore will ever hold, or the wait never ends.
  std::expected<SemaphorePermit, WaitError> acquire(std::size_t n = 1) const;
  std::expected<SemaphorePermit, WaitError> acquire(std::size_t n,
                                                    const CancellationToken& token) const;
  // As acquire, also failing with TimedOut at `deadline`.
  std::expected<SemaphorePermit, WaitError> acquire_until(std::size_t n,
                                                          Clock::time_point deadline) const;

  // Takes `n` permits only if they are free now and nobody waits ahead. Errors: Closed,
  // Unavailable.
  std::expected<SemaphorePermit, WaitError> try_acquire(std::size_t n = 1) const;

  // Adds permits (wakes waiters they satisfy).
  void add_permits(std::size_t n) const;
  // Permits free right now.
  std::size_t available_permits() const;
  // Acquires waiting right now.
  std::size_t waiter_count() const;

  // Fails every current and future acquire with Closed. Held permits stay valid and still
  // return when dropped.
  void close() const;
  bool is_closed() const;

 private:
  std::shared_ptr<detail::SemaphoreState> state_;
};

// Permits taken from a Semaphore. Move-only; owns a reference to the semaphore, so it may
// outlive every Semaphore handle and be released on any thread. Destruction returns the
// permits. Not thread-safe: one thread at a time uses a permit.
class SemaphorePermit {
 public:
  SemaphorePermit() = default;
  SemaphorePermit(SemaphorePermit&& other) noexcept;
  SemaphorePermit& operator=(SemaphorePermit&& other) noexcept;
  SemaphorePermit(const SemaphorePermit&) = delete;
  SemaphorePermit& operator=(const SemaphorePermit&) = delete;
  ~SemaphorePermit();

  std::size_t count() const noexcept { return count_; }

  // Moves `n` of this permit's permits into a new permit. nullopt (nothing moved) when this
  // permit holds fewer than n.
  std::optional<SemaphorePermit> split(std::size_t n);
  // Takes over `other`'s permits. REQUIRES: both come from the same semaphore (or other holds
  // none).
  void merge(SemaphorePermit&& other);
  // Gives the permits up for good: they do not return to the semaphore.
  void forget() noexcept;
  // Returns the permits now.
  void release() noexcept;

 private:
  friend class Semaphore;
  SemaphorePermit(std::shared_ptr<detail::SemaphoreState> state, std::size_t count)
      : state_(std::move(state)), count_(count) {}
  std::shared_ptr<detail::SemaphoreState> state_;
  std::size_t count_ = 0;
};

}  // namespace facilities::runtime
