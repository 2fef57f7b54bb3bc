#pragma once

#include <chrono>
#include <thread>

namespace testing_support {

// Polls `pred` until it holds, for states another thread reaches in its own time. The bound
// only keeps a broken build from hanging; it is not a performance claim.
template <class Pred>
bool eventually(Pred pred, std::chrono::seconds bound = std::chrono::seconds(30)) {
  const auto give_up = std::chrono::steady_clock::now() + bound;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

}  // namespace testing_support
