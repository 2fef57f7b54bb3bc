#pragma once

#include <chrono>
#include <memory>

#include "facilities/runtime/wait_source.hpp"

namespace facilities::runtime {

namespace detail {
class TokenState;
}

// A shared flag that says "stop". Copies share the flag. Cancelling is sticky and idempotent.
// A child token is cancelled when its parent is (also when the parent was cancelled before
// the child was made); cancelling a child leaves its parent alone.
// Long work checks is_cancelled() between steps and passes the token to every wait.
// Thread-safe: all members may be called concurrently from any thread.
class CancellationToken {
 public:
  // A fresh, uncancelled token with no parent.
  CancellationToken();

  void cancel() const;
  bool is_cancelled() const;

  // A new token that is cancelled whenever this one is.
  CancellationToken child_token() const;

  // Blocks until cancelled.
  void wait() const;
  // Blocks until cancelled or `timeout` passes. Returns is_cancelled().
  bool wait_for(Clock::duration timeout) const;
  bool wait_until(Clock::time_point deadline) const;

  // Ready once cancelled.
  WaitSource wait_source() const;

  // True when both refer to the same flag.
  bool same_as(const CancellationToken& other) const { return state_ == other.state_; }

 private:
  explicit CancellationToken(std::shared_ptr<detail::TokenState> state);
  std::shared_ptr<detail::TokenState> state_;
};

}  // namespace facilities::runtime
