#include "facilities/runtime/wait_source.hpp"

#include <algorithm>
#include <utility>

#include "facilities/runtime/cancellation_token.hpp"

namespace facilities::runtime {

namespace {

// Hands are passed between threads within microseconds; a short spin avoids a sleep and wake
// through the kernel on both sides.
constexpr int kSpins = 256;

inline void cpu_relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

}  // namespace

void Waker::wake() noexcept {
  std::lock_guard lock(mu_);
  woken_.store(true, std::memory_order_release);
  cv_.notify_one();
}

bool Waker::wait_until(std::optional<Clock::time_point> deadline) {
  for (int i = 0; i < kSpins; ++i) {
    if (woken_.exchange(false, std::memory_order_acq_rel)) return true;
    cpu_relax();
  }
  std::unique_lock lock(mu_);
  auto woken = [&] { return woken_.load(std::memory_order_acquire); };
  if (deadline) {
    cv_.wait_until(lock, *deadline, woken);
  } else {
    cv_.wait(lock, woken);
  }
  return woken_.exchange(false, std::memory_order_acq_rel);
}

namespace detail {

void WaitState::attach(Waker* waker) const {
  std::lock_guard lock(waiters_mu_);
  waiters_.push_back(waker);
  waiter_count_.store(waiters_.size(), std::memory_order_seq_cst);
}

void WaitState::detach(Waker* waker) const {
  std::lock_guard lock(waiters_mu_);
  auto it = std::find(waiters_.begin(), waiters_.end(), waker);
  if (it != waiters_.end()) waiters_.erase(it);
  waiter_count_.store(waiters_.size(), std::memory_order_seq_cst);
}

void WaitState::notify_waiters() const noexcept {
  // Pairs with the fence in wait_states(): either the waiter's ready() check sees the change
  // made before this call, or this load sees the waiter's registration. Without it the
  // change (often a plain release store) and this load may pass each other.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (waiter_count_.load(std::memory_order_relaxed) == 0) return;
  std::lock_guard lock(waiters_mu_);
  // Waking under the lock keeps a waiter's Waker alive: it detaches (taking this lock) before
  // its Waker goes away.
  for (Waker* w : waiters_) w->wake();
}

std::optional<std::size_t> wait_states(std::span<const WaitState* const> states,
                                       std::optional<Clock::time_point> deadline) {
  for (std::size_t i = 0; i < states.size(); ++i) {
    if (states[i]->ready()) return i;
  }
  if (deadline && Clock::now() >= *deadline) return std::nullopt;

  Waker waker;
  for (const WaitState* s : states) s->attach(&waker);
  std::atomic_thread_fence(std::memory_order_seq_cst);
  std::optional<std::size_t> found;
  for (;;) {
    std::optional<Clock::time_point> wake_at = deadline;
    for (std::size_t i = 0; i < states.size() && !found; ++i) {
      if (states[i]->ready()) {
        found = i;
      } else if (auto d = states[i]->deadline()) {
        if (!wake_at || *d < *wake_at) wake_at = d;
      }
    }
    if (found) break;
    if (deadline && Clock::now() >= *deadline) break;
    waker.wait_until(wake_at);
  }
  for (const WaitState* s : states) s->detach(&waker);
  return found;
}

WaitOutcome wait_ready(const WaitState& state, const CancellationToken* token,
                       std::optional<Clock::time_point> deadline) {
  if (token == nullptr) {
    const WaitState* states[] = {&state};
    return wait_states(states, deadline) ? WaitOutcome::Ready : WaitOutcome::TimedOut;
  }
  const WaitSource token_source = token->wait_source();
  const WaitState* states[] = {&state, token_source.state().get()};
  auto which = wait_states(states, deadline);
  if (!which) return WaitOutcome::TimedOut;
  if (*which == 0) return WaitOutcome::Ready;
  return WaitOutcome::Cancelled;
}

}  // namespace detail

namespace {
std::optional<std::size_t> wait_sources(std::span<const WaitSource> sources,
                                        std::optional<Clock::time_point> deadline) {
  constexpr std::size_t kInline = 8;
  const detail::WaitState* inline_states[kInline];
  std::vector<const detail::WaitState*> heap_states;
  std::span<const detail::WaitState*> states;
  if (sources.size() <= kInline) {
    states = std::span<const detail::WaitState*>(inline_states, sources.size());
  } else {
    heap_states.resize(sources.size());
    states = heap_states;
  }
  for (std::size_t i = 0; i < sources.size(); ++i) states[i] = sources[i].state().get();
  return detail::wait_states(states, deadline);
}
}  // namespace

std::size_t wait_any(std::span<const WaitSource> sources) {
  return *wait_sources(sources, std::nullopt);
}

std::optional<std::size_t> wait_any_until(Clock::time_point deadline,
                                          std::span<const WaitSource> sources) {
  return wait_sources(sources, deadline);
}

}  // namespace facilities::runtime
