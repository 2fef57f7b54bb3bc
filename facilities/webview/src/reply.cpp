/*
 * Delivers one command result to a sink exactly once. The atomic flag in the shared state decides
 * which call wins, and destroying an unsettled state delivers an error instead.
 */
#include <atomic>

#include "facilities/webview/invoke.hpp"

namespace facilities::webview {

struct Reply::State {
  explicit State(ReplySink s) : sink(std::move(s)) {}
  ~State() {
    if (!done.exchange(true) && sink) sink(false, "command reply dropped");
  }
  bool settle(bool ok, nlohmann::ordered_json value) {
    // exchange returns the old value, so among racing threads only one sees false and goes on to
    // the sink.
    if (done.exchange(true)) return false;
    if (sink) sink(ok, std::move(value));
    return true;
  }
  ReplySink sink;
  std::atomic<bool> done{false};
};

Reply::Reply(ReplySink sink) : state_(std::make_shared<State>(std::move(sink))) {}

bool Reply::resolve(nlohmann::ordered_json value) const {
  return state_ && state_->settle(true, std::move(value));
}

bool Reply::reject(nlohmann::ordered_json error) const {
  return state_ && state_->settle(false, std::move(error));
}

bool Reply::settled() const { return state_ && state_->done.load(); }

}  // namespace facilities::webview
