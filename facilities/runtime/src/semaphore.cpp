/*
 * Implements a counting semaphore that serves blocked callers in arrival order. Semaphore and its
 * permits share one SemaphoreState, so a permit can still give back its count after the Semaphore
 * is gone. A caller that cannot be served queues a record on its own stack and sleeps; release()
 * deducts permits on its behalf and wakes it. The count, the queue and the closed flag change only
 * under mu_.
 */
#include "facilities/runtime/semaphore.hpp"

#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>
#include <utility>

namespace facilities::runtime {
namespace detail {

class SemaphoreState {
 public:
  explicit SemaphoreState(std::size_t permits) : available_(permits) {}

  // Returns the number of permits taken, or the error.
  std::expected<std::size_t, WaitError> acquire(std::size_t n, const CancellationToken* token,
                                                std::optional<Clock::time_point> deadline) {
    Waiter me;
    me.n = n;
    {
      std::lock_guard lock(mu_);
      if (closed_) return std::unexpected(WaitError::Closed);
      // Newcomers may not overtake: with 3 permits free and a waiter wanting 5, a request for 1
      // still queues. Because this comes before the token and deadline checks, an immediate grant
      // succeeds even if either has expired.
      if (waiters_.empty() && available_ >= n) {
        available_ -= n;
        return n;
      }
      if (token != nullptr && token->is_cancelled()) return std::unexpected(WaitError::Cancelled);
      if (deadline && Clock::now() >= *deadline) return std::unexpected(WaitError::TimedOut);
      // The queue holds a pointer into this stack frame, so the record must leave it before
      // returning: a grant pops it, and the stop path below erases it.
      waiters_.push_back(&me);
    }

    std::optional<WaitSource> token_source;
    if (token != nullptr) {
      token_source.emplace(token->wait_source());
      // Attached before the loop first tests the token, so a cancellation arriving around this
      // point is either seen by that test or wakes the waker.
      token_source->state()->attach(&me.waker);
      std::atomic_thread_fence(std::memory_order_seq_cst);
    }
    std::expected<std::size_t, WaitError> result = std::unexpected(WaitError::TimedOut);
    for (;;) {
      {
        std::lock_guard lock(mu_);
        // Tested before the stop reasons because the permits are already deducted; reporting a
        // timeout or cancellation now would lose them.
        if (me.granted) {
          result = n;
          break;
        }
        std::optional<WaitError> stop;
        if (closed_) {
          stop = WaitError::Closed;
        } else if (token != nullptr && token->is_cancelled()) {
          stop = WaitError::Cancelled;
        } else if (deadline && Clock::now() >= *deadline) {
          stop = WaitError::TimedOut;
        }
        if (stop) {
          waiters_.erase(std::find(waiters_.begin(), waiters_.end(), &me));
          // A large request leaving the head may unblock smaller ones behind it.
          grant_locked();
          result = std::unexpected(*stop);
          break;
        }
      }
      // Sleeps without the lock so that release() and close() can get in; whatever ends the wait,
      // the loop decides again from the shared state.
      me.waker.wait_until(deadline);
    }
    // The token's state points at a waker on this stack, so it must be detached before the
    // function returns.
    if (token_source) token_source->state()->detach(&me.waker);
    return result;
  }

  // Never waits, and reports Unavailable even when enough permits are free if others are already
  // queued.
  std::expected<std::size_t, WaitError> try_acquire(std::size_t n) {
    std::lock_guard lock(mu_);
    if (closed_) return std::unexpected(WaitError::Closed);
    if (!waiters_.empty() || available_ < n) return std::unexpected(WaitError::Unavailable);
    available_ -= n;
    return n;
  }

  void release(std::size_t n) {
    std::lock_guard lock(mu_);
    available_ += n;
    grant_locked();
  }

  std::size_t available() const {
    std::lock_guard lock(mu_);
    return available_;
  }

  std::size_t waiters() const {
    std::lock_guard lock(mu_);
    return waiters_.size();
  }

  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    // Waiters stay queued here; each erases its own record once it wakes and sees closed_.
    for (Waiter* w : waiters_) w->waker.wake();
  }

  bool is_closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

 private:
  struct Waiter {
    std::size_t n = 0;
    bool granted = false;
    Waker waker;
  };

  // Serves waiters from the front while permits last; wakes them under the lock, since a
  // waiter's record lives on its stack only until it sees the grant (under this lock).
  void grant_locked() {
    if (closed_) return;
    // With 5 permits and waiters wanting 3, 1 and 4, the first two are served and the third waits
    // with 1 left over. A large head request thus holds back smaller ones behind it.
    while (!waiters_.empty() && available_ >= waiters_.front()->n) {
      Waiter* w = waiters_.front();
      waiters_.pop_front();
      available_ -= w->n;
      w->granted = true;
      w->waker.wake();
    }
  }

  mutable std::mutex mu_;
  std::size_t available_;
  bool closed_ = false;
  std::deque<Waiter*> waiters_;
};

}  // namespace detail

Semaphore::Semaphore(std::size_t permits)
    : state_(std::make_shared<detail::SemaphoreState>(permits)) {}

std::expected<SemaphorePermit, WaitError> Semaphore::acquire(std::size_t n) const {
  auto r = state_->acquire(n, nullptr, std::nullopt);
  if (!r) return std::unexpected(r.error());
  return SemaphorePermit(state_, *r);
}

std::expected<SemaphorePermit, WaitError> Semaphore::acquire(std::size_t n,
                                                             const CancellationToken& token) const {
  auto r = state_->acquire(n, &token, std::nullopt);
  if (!r) return std::unexpected(r.error());
  return SemaphorePermit(state_, *r);
}

std::expected<SemaphorePermit, WaitError> Semaphore::acquire_until(
    std::size_t n, Clock::time_point deadline) const {
  auto r = state_->acquire(n, nullptr, deadline);
  if (!r) return std::unexpected(r.error());
  return SemaphorePermit(state_, *r);
}

std::expected<SemaphorePermit, WaitError> Semaphore::try_acquire(std::size_t n) const {
  auto r = state_->try_acquire(n);
  if (!r) return std::unexpected(r.error());
  return SemaphorePermit(state_, *r);
}

void Semaphore::add_permits(std::size_t n) const { state_->release(n); }
std::size_t Semaphore::available_permits() const { return state_->available(); }
std::size_t Semaphore::waiter_count() const { return state_->waiters(); }
void Semaphore::close() const { state_->close(); }
bool Semaphore::is_closed() const { return state_->is_closed(); }

SemaphorePermit::SemaphorePermit(SemaphorePermit&& other) noexcept
    : state_(std::move(other.state_)), count_(std::exchange(other.count_, 0)) {}

SemaphorePermit& SemaphorePermit::operator=(SemaphorePermit&& other) noexcept {
  if (this != &other) {
    // Gives back what this permit holds before its state and count are overwritten.
    release();
    state_ = std::move(other.state_);
    count_ = std::exchange(other.count_, 0);
  }
  return *this;
}

SemaphorePermit::~SemaphorePermit() { release(); }

// Divides the count without touching the semaphore: 5 split by 2 leaves 3 here and 2 in the new
// permit. Asking for more than is held changes nothing.
std::optional<SemaphorePermit> SemaphorePermit::split(std::size_t n) {
  if (n > count_) return std::nullopt;
  count_ -= n;
  return SemaphorePermit(state_, n);
}

// An empty permit adopts the other's state. The combined count later returns to this permit's
// state, so both must come from the same semaphore.
void SemaphorePermit::merge(SemaphorePermit&& other) {
  if (!state_) state_ = other.state_;
  count_ += std::exchange(other.count_, 0);
  other.state_.reset();
}

// Drops the count without returning it, which lowers the semaphore's capacity for good unless
// permits are added.
void SemaphorePermit::forget() noexcept {
  count_ = 0;
  state_.reset();
}

// Clearing both fields makes a repeated call, such as the destructor's after a move, do nothing.
void SemaphorePermit::release() noexcept {
  if (state_ && count_ > 0) state_->release(count_);
  count_ = 0;
  state_.reset();
}

}  // namespace facilities::runtime
