#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "vorn-revision/relay/call_relay.hpp"

namespace testing_support {

// Records the events a client-API call hands its handler, in order. The handler shares the
// record, since "end" may come after the call returned; "end" itself is left out.
class CallEventLog {
 public:
  using Event = std::pair<std::string, std::string>;  // name, record

  vorn::revision::RelaySink handler() const {
    return [state = state_](const vorn::revision::RelayEvent& e) {
      if (e.name == "end") return;
      std::lock_guard l(state->mu);
      state->events.emplace_back(e.name, e.payload);
    };
  }
  std::vector<Event> events() const {
    std::lock_guard l(state_->mu);
    return state_->events;
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& [n, p] : events()) out.push_back(n);
    return out;
  }
  // The record of the first event of `name`; empty when there is none.
  std::string record(std::string_view name) const {
    for (const auto& [n, p] : events())
      if (n == name) return p;
    return {};
  }

 private:
  struct State {
    std::mutex mu;
    std::vector<Event> events;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace testing_support
