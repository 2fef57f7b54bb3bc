/*
 * Carries progress from a running version-control step to whoever listens for git progress events.
 * Events go into a bounded queue without a wait on the sending side, and a relay task turns the
 * updates of a step into such events, rescaling its percentages to the stretch of the whole that
 * the target gives it.
 */
#include "qm2-git-service/progress.hpp"

#include <algorithm>
#include <cmath>

#include "facilities/runtime/spawn.hpp"

namespace qm2::git_service {

namespace rt = facilities::runtime;

std::pair<GitProgressSender, GitProgressReceiver> git_progress_channel() {
  return rt::bounded_channel<GitProgressEvent>(64);
}

// Progress is best effort: the result of try_send is dropped, so a caller never learns that an
// event was not queued.
void send_git_progress(const std::optional<GitProgressSender>& sender, GitProgressEvent event) {
  if (!sender) return;
  (void)sender->try_send(std::move(event));
}

void send_git_progress_message(const std::optional<GitProgressSender>& sender,
                               std::string_view text) {
  send_git_progress(sender, GitProgressEvent{GitProgressEvent::Message{std::string(text)}});
}

// With p = 50, start = 0.2 and span = 0.6, f is 0.2 + 0.6 * 0.5 = 0.5 and the result is 50.
std::uint8_t bridge_percent(std::uint8_t p, float start, float span) {
  float f = start + span * (static_cast<float>(p) / 100.0f);
  // Written as a negation so that NaN, which fails every comparison, also becomes 0 before the
  // cast to an integer.
  if (!(f >= 0.0f)) f = 0.0f;
  if (f > 1.0f) f = 1.0f;
  const float v = std::round(f * 100.0f);
  return static_cast<std::uint8_t>(std::clamp(v, 0.0f, 255.0f));
}

vcs::OperationContext bridge_progress_relay(const GitProgressTarget& target,
                                            vcs::CancelToken token) {
  auto [tx, rx] = vcs::new_progress_relay();
  // A task of the blocking pool: it waits on the relay for as long as the step runs.
  auto task = rt::spawn_blocking(
      [rx = std::move(rx), sender = target.sender, start = target.start, span = target.span] {
        for (;;) {
          auto update = rx.recv();
          if (!update) break;
          if (auto* m = std::get_if<vcs::ProgressUpdate::Message>(&update->value)) {
            send_git_progress_message(sender, m->text);
          } else if (auto* p = std::get_if<vcs::ProgressUpdate::Percent>(&update->value)) {
            send_git_progress(
                sender,
                GitProgressEvent{GitProgressEvent::Percent{bridge_percent(p->value, start, span)}});
          }
        }
      });
  // Nobody joins the task; its loop ends by itself once recv yields no update.
  task.detach();
  return vcs::OperationContext{std::move(token), std::move(tx), nullptr};
}

}  // namespace qm2::git_service
