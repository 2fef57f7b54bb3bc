/*
 * Checks how a step's percentage is scaled into its share of the whole, and how vcs updates pass
 * through the bridge into the git progress channel. The channel tests drop or close their senders
 * before reading, since drain reads until recv gives nothing.
 */
#include "qm2-git-service/progress.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace qm2::git_service {
namespace {

TEST(BridgePercent, MapsIntoTheStepsRange) {
  struct Case {
    int p;
    float start, span;
    int want;
  };
  // 255 over a span of 0.9 gives 100, not 90, so only the result is capped. 1 over 0.5 is 0.5 and
  // rounds up to 1.
  for (const auto& c : {Case{0, 0.f, .9f, 0}, Case{50, 0.f, .9f, 45}, Case{100, 0.f, .9f, 90},
                        Case{255, 0.f, .9f, 100}, Case{100, .5f, .8f, 100}, Case{1, 0.f, .5f, 1}}) {
    EXPECT_EQ(bridge_percent(static_cast<std::uint8_t>(c.p), c.start, c.span), c.want) << c.p;
  }
}

std::vector<std::string> drain(const GitProgressReceiver& rx) {
  std::vector<std::string> out;
  while (auto e = rx.recv()) {
    if (auto* m = std::get_if<GitProgressEvent::Message>(&e->value)) out.push_back("m:" + m->text);
    if (auto* p = std::get_if<GitProgressEvent::Percent>(&e->value))
      out.push_back(std::to_string(p->value));
  }
  return out;
}

// With start 0 and span 0.9, 40 becomes 36 and 30 becomes 27: a lower percentage is still passed
// on, and the cancelable update adds nothing to the list.
TEST(BridgeProgressRelay, ForwardsInOrderWithoutHoldingPercentagesUp) {
  auto [tx, rx] = git_progress_channel();
  {
    GitProgressTarget target{std::move(tx), 0.0f, 0.9f};
    auto relay = bridge_progress_relay(target, vcs::CancelToken());
    vcs::progress_relay_send(relay.progress, vcs::ProgressUpdate::message("Downloading"));
    vcs::progress_relay_send(relay.progress, vcs::ProgressUpdate::percent(40));
    vcs::progress_relay_send(relay.progress, vcs::ProgressUpdate::cancelable(false));
    vcs::progress_relay_send(relay.progress, vcs::ProgressUpdate::percent(30));
  }
  // The target's sender went with the target and the relay; the task's copy goes when it ends.
  EXPECT_EQ(drain(rx), (std::vector<std::string>{"m:Downloading", "36", "27"}));
}

TEST(SendGitProgress, DropsBeyondSixtyFourUnread) {
  auto [tx, rx] = git_progress_channel();
  std::optional<GitProgressSender> sender = tx;
  // Nothing reads during the loop, so six of the 70 events are dropped.
  for (int i = 0; i < 70; ++i)
    send_git_progress(sender, GitProgressEvent{GitProgressEvent::Percent{1}});
  sender.reset();
  tx.close();
  EXPECT_EQ(drain(rx).size(), 64u);
}

}  // namespace
}  // namespace qm2::git_service
