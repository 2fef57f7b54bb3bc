#include "facilities/runtime/cancellation_token.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

namespace facilities::runtime {
namespace detail {

class TokenState final : public WaitState {
 public:
  bool ready() const override { return cancelled_.load(std::memory_order_acquire); }

  void cancel() {
    std::vector<std::weak_ptr<TokenState>> children;
    {
      std::lock_guard lock(mu_);
      if (cancelled_.load(std::memory_order_relaxed)) return;
      cancelled_.store(true, std::memory_order_release);
      children.swap(children_);
    }
    notify_waiters();
    for (auto& weak : children) {
      if (auto child = weak.lock()) child->cancel();
    }
  }

  std::shared_ptr<TokenState> make_child() {
    auto child = std::make_shared<TokenState>();
    std::lock_guard lock(mu_);
    if (cancelled_.load(std::memory_order_relaxed)) {
      child->cancelled_.store(true, std::memory_order_release);
      return child;
    }
    // Drop children that are gone once the list has doubled, so long-lived parents with
    // many short-lived children stay small.
    if (children_.size() >= prune_at_) {
      std::erase_if(children_, [](const std::weak_ptr<TokenState>& w) { return w.expired(); });
      prune_at_ = std::max<std::size_t>(16, children_.size() * 2);
    }
    children_.push_back(child);
    return child;
  }

 private:
  std::atomic<bool> cancelled_{false};
  std::mutex mu_;
  std::vector<std::weak_ptr<TokenState>> children_;
  std::size_t prune_at_ = 16;
};

}  // namespace detail

CancellationToken::CancellationToken() : state_(std::make_shared<detail::TokenState>()) {}

CancellationToken::CancellationToken(std::shared_ptr<detail::TokenState> state)
    : state_(std::move(state)) {}

void CancellationToken::cancel() const { state_->cancel(); }

bool CancellationToken::is_cancelled() const { return state_->ready(); }

CancellationToken CancellationToken::child_token() const {
  return CancellationToken(state_->make_child());
}

// Waits hold their own reference: the token object may be destroyed by the thread that
// cancels it while this one is still leaving the wait.
void CancellationToken::wait() const {
  const auto state = state_;
  detail::wait_ready(*state, nullptr, std::nullopt);
}

bool CancellationToken::wait_for(Clock::duration timeout) const {
  return wait_until(Clock::now() + timeout);
}

bool CancellationToken::wait_until(Clock::time_point deadline) const {
  const auto state = state_;
  detail::wait_ready(*state, nullptr, deadline);
  return state->ready();
}

WaitSource CancellationToken::wait_source() const { return WaitSource(state_); }

}  // namespace facilities::runtime
