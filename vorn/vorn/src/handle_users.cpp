#include "vorn/handle_users.hpp"

#include <utility>

namespace vorn {

bool HandleUsers::enter() {
  users.fetch_add(1);
  if (!closing.load()) return true;
  leave();
  return false;
}

void HandleUsers::leave() {
  if (users.fetch_sub(1) == 1 && closing.load()) {
    std::function<void()> then;
    {
      std::lock_guard l(mu);
      idle.notify_all();
      then = std::exchange(on_idle, nullptr);
    }
    if (then) then();
  }
}

bool HandleUsers::wait_idle(std::chrono::steady_clock::time_point until) {
  std::unique_lock l(mu);
  return idle.wait_until(l, until, [&] { return users.load() == 0; });
}

void HandleUsers::run_when_idle(std::function<void()> then) {
  {
    // The last user's release reads on_idle under the same lock after its count reached 0:
    // either it finds `then`, or the count read here is already 0.
    std::lock_guard l(mu);
    if (users.load() != 0) {
      on_idle = std::move(then);
      return;
    }
  }
  then();
}

}  // namespace vorn
