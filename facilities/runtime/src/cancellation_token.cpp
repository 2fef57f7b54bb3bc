#include "facilities/runtime/cancellation_token.hpp"

#include <algorithm>
#include <atomic>
#include <iterator>
#include <memory>
#include <mutex>
#include <vector>

namespace facilities::runtime {
namespace detail {

class TokenState final : public WaitState, public std::enable_shared_from_this<TokenState> {
 public:
  // A token reads as cancelled from the moment any ancestor's flag is set, before the cancel
  // has walked down to it: a task woken by its own token may finish and free its thread for a
  // sibling, and that sibling must already see its token cancelled rather than start.
  bool ready() const override {
    for (const TokenState* s = this; s != nullptr; s = s->parent_.get()) {
      if (s->cancelled_.load(std::memory_order_acquire)) return true;
    }
    return false;
  }

  // Marks the whole subtree, then wakes its waiters. An explicit stack, as token trees may be
  // deep.
  void cancel() {
    std::vector<std::weak_ptr<TokenState>> pending;
    if (!mark(pending)) return;
    std::vector<std::shared_ptr<TokenState>> marked;
    while (!pending.empty()) {
      auto child = pending.back().lock();
      pending.pop_back();
      if (child && child->mark(pending)) marked.push_back(std::move(child));
    }
    notify_waiters();
    for (const auto& child : marked) child->notify_waiters();
  }

  std::shared_ptr<TokenState> make_child() {
    auto child = std::make_shared<TokenState>();
    child->parent_ = shared_from_this();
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
  // Sets the flag and moves the children onto `pending`; false when it was already set (that
  // cancel marks and wakes the children itself).
  bool mark(std::vector<std::weak_ptr<TokenState>>& pending) {
    std::lock_guard lock(mu_);
    if (cancelled_.load(std::memory_order_relaxed)) return false;
    cancelled_.store(true, std::memory_order_release);
    pending.insert(pending.end(), std::make_move_iterator(children_.begin()),
                   std::make_move_iterator(children_.end()));
    children_.clear();
    return true;
  }

  std::atomic<bool> cancelled_{false};
  // Held so that ready() can read the ancestors' flags; the parent keeps only weak children.
  std::shared_ptr<const TokenState> parent_;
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
