#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "facilities/runtime/cancellation_token.hpp"
#include "facilities/runtime/channel.hpp"

namespace qm2::vcs {

// The shared cancellation flag of an operation: clones share one state, cancel() wakes every
// waiter, dropping a handle does not cancel.
using CancelToken = facilities::runtime::CancellationToken;

// One message on a progress relay: a new description line, a whole percent (0..100), or
// whether the operation can be cancelled from now on.
struct ProgressUpdate {
  struct Message {
    std::string text;
  };
  struct Percent {
    std::uint8_t value;
  };
  struct Cancelable {
    bool value;
  };
  std::variant<Message, Percent, Cancelable> value;

  static ProgressUpdate message(std::string text) { return {Message{std::move(text)}}; }
  static ProgressUpdate percent(std::uint8_t p) { return {Percent{p}}; }
  static ProgressUpdate cancelable(bool c) { return {Cancelable{c}}; }
};

using ProgressSender = facilities::runtime::Sender<ProgressUpdate>;
using ProgressReceiver = facilities::runtime::Receiver<ProgressUpdate>;

// Room for this many pending updates in every relay.
inline constexpr std::size_t kProgressRelayCapacity = 64;

// A new relay: its sending end (clone it for more senders) and its one receiving end. The
// receiver sees the relay closed once every sending end is gone.
std::pair<ProgressSender, ProgressReceiver> new_progress_relay();

// Offers the update without waiting; dropped when there is no sender, the relay is closed or
// all 64 slots are taken. Never fails.
void progress_relay_send(const std::optional<ProgressSender>& sender, ProgressUpdate update);

// What a command hands to the Git or Vorn action it runs: the operation's token, optionally
// the sending end of its relay, and an optional shared text that the relay passes on unread.
struct OperationContext {
  CancelToken token;
  std::optional<ProgressSender> progress;
  std::shared_ptr<const std::string> text;
};

// Replaces the context's shared text with a new shared copy of `text`.
OperationContext operation_context_with_text(OperationContext ctx, std::string text);
// The context with a token nobody cancels (progress and text kept): once a change has been
// made whole, the steps that read back and report what it did run though the cancel came
// meanwhile, so the answer is what happened.
OperationContext operation_context_past_cancel(OperationContext ctx);

// A view of a relay covering [start, start + span) of the whole range.
struct ProgressScope {
  std::shared_ptr<const std::string> context_text;
  std::optional<ProgressSender> sender;
  float start = 0.0f;
  float span = 1.0f;
};

ProgressScope progress_scope_full(const OperationContext& ctx);
// A child covering [offset, offset + width) of the parent (fractions of the parent).
ProgressScope progress_scope_sub(const ProgressScope& parent, float offset, float width);

// Maps a child percent onto a scope: round((p / 100 * span + start) * 100), clamped to
// 0..100 before it becomes an integer (NaN maps to 0).
std::uint8_t map_scope_percent(std::uint8_t p, float start, float span);

// A new context whose updates reach the scope's relay mapped into its range, never moving
// progress backwards. Starts a forwarder task that ends when every sending end of the new
// context's relay is gone.
OperationContext spawn_progress_forwarder(const ProgressScope& scope, const CancelToken& token);

// Sends Cancelable true through its sender when released.
class NonCancelableGuard {
 public:
  explicit NonCancelableGuard(std::optional<ProgressSender> sender) : sender_(std::move(sender)) {}
  NonCancelableGuard(NonCancelableGuard&& o) noexcept
      : sender_(std::exchange(o.sender_, std::nullopt)) {}
  NonCancelableGuard& operator=(NonCancelableGuard&&) = delete;
  NonCancelableGuard(const NonCancelableGuard&) = delete;
  ~NonCancelableGuard();

 private:
  std::optional<ProgressSender> sender_;
};

// Sends Cancelable false, then returns a context with a fresh token nothing else holds (so
// the phase cannot be cancelled through the operation's token) and the guard that sends
// Cancelable true when the phase ends.
std::pair<OperationContext, NonCancelableGuard> non_cancelable_relay(const ProgressScope& scope);

}  // namespace qm2::vcs
