/*
 * Carries progress from an operation to its listener, squeezing a step's 0 to 100 percent into
 * that step's slice of the whole. A scope describes the slice by a start and a span, as fractions
 * of 1. A forwarder gives the operation a channel of its own and passes updates on to the parent
 * from a separate task, with percents remapped and other updates unchanged.
 */
#include "qm2-vcs/progress.hpp"

#include <algorithm>
#include <cmath>

#include "facilities/runtime/spawn.hpp"

namespace qm2::vcs {

namespace rt = facilities::runtime;

std::pair<ProgressSender, ProgressReceiver> new_progress_relay() {
  return rt::bounded_channel<ProgressUpdate>(kProgressRelayCapacity);
}

// The send result is dropped: an update the channel does not take is lost, and the operation
// carries on.
void progress_relay_send(const std::optional<ProgressSender>& sender, ProgressUpdate update) {
  if (!sender) return;
  (void)sender->try_send(std::move(update));
}

OperationContext operation_context_with_text(OperationContext ctx, std::string text) {
  ctx.text = std::make_shared<const std::string>(std::move(text));
  return ctx;
}

OperationContext operation_context_past_cancel(OperationContext ctx) {
  ctx.token = CancelToken{};
  return ctx;
}

ProgressScope progress_scope_full(const OperationContext& ctx) {
  return ProgressScope{ctx.text, ctx.progress, 0.0f, 1.0f};
}

// Offset and width are fractions of the parent: with parent start 0.5 and span 0.5, offset 0.5 and
// width 0.5 give start 0.75 and span 0.25.
ProgressScope progress_scope_sub(const ProgressScope& parent, float offset, float width) {
  return ProgressScope{parent.context_text, parent.sender, parent.start + offset * parent.span,
                       width * parent.span};
}

// 50 percent with start 0.2 and span 0.5 gives 0.45, hence 45.
std::uint8_t map_scope_percent(std::uint8_t p, float start, float span) {
  const float x = static_cast<float>(p) / 100.0f * span + start;
  float scaled = std::round(x * 100.0f);
  // Clamp in floating point: converting NaN or an out-of-range value to an integer is undefined.
  if (!(scaled >= 0.0f)) scaled = 0.0f;
  if (scaled > 100.0f) scaled = 100.0f;
  return static_cast<std::uint8_t>(scaled);
}

namespace {
OperationContext start_forwarder(std::optional<ProgressSender> parent, float start, float span,
                                 CancelToken token, std::shared_ptr<const std::string> text) {
  auto [tx, rx] = new_progress_relay();
  auto task =
      rt::spawn_blocking([rx = std::move(rx), parent = std::move(parent), start, span]() mutable {
        std::uint8_t highest = 0;
        for (;;) {
          auto update = rx.recv();
          if (!update) break;
          if (auto* p = std::get_if<ProgressUpdate::Percent>(&update->value)) {
            std::uint8_t m = map_scope_percent(p->value, start, span);
            // Reported progress must not run backwards; an equal value still passes.
            if (m < highest) continue;
            highest = m;
            progress_relay_send(parent, ProgressUpdate::percent(m));
          } else {
            progress_relay_send(parent, std::move(*update));
          }
        }
      });
  // Nobody joins the task; it ends once recv yields nothing more.
  task.detach();
  return OperationContext{std::move(token), std::move(tx), std::move(text)};
}
}  // namespace

OperationContext spawn_progress_forwarder(const ProgressScope& scope, const CancelToken& token) {
  return start_forwarder(scope.sender, scope.start, scope.span, token, scope.context_text);
}

NonCancelableGuard::~NonCancelableGuard() {
  if (sender_) progress_relay_send(sender_, ProgressUpdate::cancelable(true));
}

// The returned context has a fresh token, so cancelling the caller's does not reach it. The guard
// must live as long as the work, since its destructor announces that cancelling is possible again.
std::pair<OperationContext, NonCancelableGuard> non_cancelable_relay(const ProgressScope& scope) {
  progress_relay_send(scope.sender, ProgressUpdate::cancelable(false));
  OperationContext ctx =
      start_forwarder(scope.sender, scope.start, scope.span, CancelToken(), scope.context_text);
  return {std::move(ctx), NonCancelableGuard(scope.sender)};
}

}  // namespace qm2::vcs
