#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "facilities/runtime/channel.hpp"
#include "qm2-vcs/progress.hpp"

namespace qm2::git_service {

// One progress event of a Git service operation: a label or the operation's whole percentage.
struct GitProgressEvent {
  struct Message {
    std::string text;
  };
  struct Percent {
    std::uint8_t value;
  };
  std::variant<Message, Percent> value;
};

using GitProgressSender = facilities::runtime::Sender<GitProgressEvent>;
using GitProgressReceiver = facilities::runtime::Receiver<GitProgressEvent>;

// A bounded channel of 64 events.
std::pair<GitProgressSender, GitProgressReceiver> git_progress_channel();

// Offers the event without waiting; dropped when there is no sender, the channel is full or
// its reader is gone.
void send_git_progress(const std::optional<GitProgressSender>& sender, GitProgressEvent event);
void send_git_progress_message(const std::optional<GitProgressSender>& sender,
                               std::string_view text);

// Where a bridged relay forwards: the part [start, start + span) of the operation's range.
struct GitProgressTarget {
  std::optional<GitProgressSender> sender;
  float start = 0.0f;
  float span = 1.0f;
};

// round(clamp(start + span * p / 100, 0, 1) * 100), halves away from zero.
std::uint8_t bridge_percent(std::uint8_t p, float start, float span);

// A fresh relay (capacity 64) carrying `token`; a forwarding task maps what arrives on it into
// the target, in arrival order, without holding percentages up (they may fall), and ends once
// every copy of the relay's sender is gone. Cancelable updates are not forwarded.
vcs::OperationContext bridge_progress_relay(const GitProgressTarget& target,
                                            vcs::CancelToken token);

}  // namespace qm2::git_service
