/*
 * Collects state announcements under a mutex, so a test can compare what was announced, in order.
 */
#pragma once

#include <mutex>
#include <utility>
#include <vector>

#include "qm2-git-service/state.hpp"

namespace qm2::git_service::test {

using Calls = std::vector<std::vector<VcsStateSection>>;

// A state listener that records every announcement.
struct Listener {
  std::mutex mu;
  Calls calls;
  StateListener sink() {
    // The callback holds a raw pointer, so this Listener must outlive it.
    return [this](const std::vector<VcsStateSection>& s) {
      std::lock_guard lock(mu);
      calls.push_back(s);
    };
  }
  Calls take() {
    std::lock_guard lock(mu);
    return std::exchange(calls, {});
  }
};

}  // namespace qm2::git_service::test
