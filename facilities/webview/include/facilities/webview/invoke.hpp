#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>
#include "facilities/json/lossy_dump.hpp"

namespace facilities::webview {

// Where a settled call goes: `ok` with the result value, or not with the error value. Values
// keep their members' order, which the page sees as written.
using ReplySink = std::function<void(bool ok, nlohmann::ordered_json value)>;

// Settles one front-end call exactly once. Copies share the call; the first resolve or reject
// wins and later ones are ignored (they return false). A call whose every copy is dropped
// unsettled is rejected with "command reply dropped", so the page's promise always settles.
// Thread-safe: a task on any thread may settle it; the sink is called on that thread.
class Reply {
 public:
  Reply() = default;
  explicit Reply(ReplySink sink);

  bool resolve(nlohmann::ordered_json value) const;
  bool reject(nlohmann::ordered_json error) const;
  bool settled() const;
  bool valid() const { return state_ != nullptr; }

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// The sending end of a front-end channel (the page made it and passed "__CHANNEL__:<id>").
// Messages reach the page's channel callback in the order they are sent. Thread-safe.
class Channel {
 public:
  // Delivers one message, given as JSON text; false once the page side is gone.
  using Sender = std::function<bool(std::uint64_t id, std::string json_text)>;
  Channel(std::uint64_t id, Sender sender) : id_(id), sender_(std::move(sender)) {}
  std::uint64_t id() const { return id_; }
  // Members keep their order. False when the message could not be delivered (no sender, or
  // the page that made the channel is gone): the caller stops streaming.
  bool send(const nlohmann::ordered_json& message) const {
    return send_json_text(facilities::json::dump_lossy(message, true));
  }
  // `json_text` must be one complete JSON value in ASCII (a caller that builds it itself,
  // for a stream where encoding through a JSON tree would cost).
  bool send_json_text(std::string json_text) const {
    return sender_ && sender_(id_, std::move(json_text));
  }

 private:
  std::uint64_t id_;
  Sender sender_;
};

// The body of a call: a JSON value (normally an object of named arguments) or raw bytes.
using Payload = std::variant<nlohmann::json, std::vector<std::uint8_t>>;

// One call from the front end, as the invoke handler receives it.
struct InvokeRequest {
  std::string name;
  Payload payload;
  // The window the call came from; none for calls that did not come from a window.
  std::optional<std::string> window_label;
  Reply reply;
  // Makes the sending end for a channel id of the calling page.
  std::function<Channel(std::uint64_t)> open_channel;
};

// Answers true when the handler took the call (it then settles `reply`), false when no command
// has this name; the shell then rejects the call with "Command {name} not found".
using InvokeHandler = std::function<bool(InvokeRequest& request)>;

}  // namespace facilities::webview
