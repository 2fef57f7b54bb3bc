/*
 * Checks the progress relay, the scopes that map a phase's percentages into a slice of its
 * parent's, and the forwarder that carries updates from a child context to the parent's relay.
 * Updates pass from a sender through the bounded relay to a receiver, and drain reads until the
 * relay closes. A test that drains must therefore let go of its senders first, or the read would
 * keep waiting.
 */
#include "qm2-vcs/progress.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using namespace qm2::vcs;

// Receives until the relay closes.
std::vector<ProgressUpdate> drain(const ProgressReceiver& rx) {
  std::vector<ProgressUpdate> out;
  while (auto u = rx.recv()) out.push_back(std::move(*u));
  return out;
}

std::vector<int> percents(const std::vector<ProgressUpdate>& ups) {
  std::vector<int> out;
  for (const auto& u : ups) {
    if (auto* p = std::get_if<ProgressUpdate::Percent>(&u.value)) out.push_back(p->value);
  }
  return out;
}

TEST(ProgressRelay, SixtyFifthUpdateIsDroppedWithoutWaiting) {
  auto [tx, rx] = new_progress_relay();
  std::optional<ProgressSender> sender = tx;
  // Nothing reads during this loop, so a send that waited for room would hang the test here.
  for (int i = 0; i < 65; ++i)
    progress_relay_send(sender, ProgressUpdate::percent(static_cast<std::uint8_t>(i)));
  EXPECT_EQ(rx.size(), 64u);
  progress_relay_send(std::nullopt, ProgressUpdate::message("nobody"));
  // tx and sender are two handles on the same relay; both must go before drain can end.
  sender.reset();
  { auto dropped = std::move(tx); }
  auto got = percents(drain(rx));
  ASSERT_EQ(got.size(), 64u);
  // Values 0 to 63 filled the relay and 64 found no room, so the newest update is lost, not the
  // oldest.
  EXPECT_EQ(got.back(), 63);
}

TEST(ProgressScope, SubScopesMultiply) {
  ProgressScope outer{nullptr, std::nullopt, 0.8f, 0.2f};
  // The start is 0.8 + 0.5 * 0.2 = 0.9 and the span 0.2 * 0.5 = 0.1.
  ProgressScope inner = progress_scope_sub(outer, 0.5f, 0.5f);
  EXPECT_FLOAT_EQ(inner.start, 0.9f);
  EXPECT_FLOAT_EQ(inner.span, 0.1f);
}

TEST(ProgressScope, MappingClampsBeforeConversion) {
  EXPECT_EQ(map_scope_percent(50, 0.1f, 0.8f), 50);
  EXPECT_EQ(map_scope_percent(100, 0.1f, 0.8f), 90);
  EXPECT_EQ(map_scope_percent(0, 0.1f, 0.8f), 10);
  EXPECT_EQ(map_scope_percent(100, 0.5f, 0.9f), 100);
  EXPECT_EQ(map_scope_percent(0, -0.5f, 1.0f), 0);
  // Converting NaN or an infinity to an integer is undefined in C++, so the clamp has to settle
  // these values beforehand.
  EXPECT_EQ(map_scope_percent(50, std::numeric_limits<float>::quiet_NaN(), 1.0f), 0);
  EXPECT_EQ(map_scope_percent(50, 0.0f, std::numeric_limits<float>::infinity()), 100);
  EXPECT_EQ(map_scope_percent(10, 0.0f, -std::numeric_limits<float>::infinity()), 0);
}

TEST(ProgressForwarder, MapsIntoTheSliceAndNeverGoesBack) {
  auto [tx, rx] = new_progress_relay();
  OperationContext root{CancelToken(), tx, std::make_shared<const std::string>("ctx")};
  { auto drop = std::move(tx); }
  {
    ProgressScope phase = progress_scope_sub(progress_scope_full(root), 0.1f, 0.8f);
    OperationContext child = spawn_progress_forwarder(phase, root.token);
    EXPECT_EQ(*child.text, "ctx");
    EXPECT_TRUE(child.token.same_as(root.token));
    progress_relay_send(child.progress, ProgressUpdate::percent(50));
    progress_relay_send(child.progress, ProgressUpdate::message("step"));
    progress_relay_send(child.progress, ProgressUpdate::percent(100));
    progress_relay_send(child.progress, ProgressUpdate::percent(0));    // backwards: dropped
    progress_relay_send(child.progress, ProgressUpdate::percent(100));  // equal: sent again
  }
  root.progress.reset();
  auto ups = drain(rx);
  // With start 0.1 and span 0.8, 50 stays 50 and 100 becomes 90; the later 0 would map to 10,
  // below the 90 already sent.
  EXPECT_EQ(percents(ups), (std::vector<int>{50, 90, 90}));
  ASSERT_EQ(ups.size(), 4u);
  EXPECT_EQ(std::get<ProgressUpdate::Message>(ups[1].value).text, "step");
}

TEST(ProgressForwarder, NonCancelablePhaseBracketsWithCancelableFlags) {
  auto [tx, rx] = new_progress_relay();
  OperationContext root{CancelToken(), tx, nullptr};
  { auto drop = std::move(tx); }
  {
    auto [ctx, guard] = non_cancelable_relay(progress_scope_full(root));
    EXPECT_FALSE(ctx.token.same_as(root.token));
    // The phase runs on a token of its own, so cancelling the root must not reach it.
    root.token.cancel();
    EXPECT_FALSE(ctx.token.is_cancelled());
    progress_relay_send(ctx.progress, ProgressUpdate::percent(40));
  }
  root.progress.reset();
  auto ups = drain(rx);
  ASSERT_GE(ups.size(), 2u);
  EXPECT_FALSE(std::get<ProgressUpdate::Cancelable>(ups.front().value).value);
  // The guard's true may arrive before or after the forwarded 40, but after the false.
  bool saw_true = false;
  for (const auto& u : ups) {
    if (auto* c = std::get_if<ProgressUpdate::Cancelable>(&u.value); c && c->value) saw_true = true;
  }
  EXPECT_TRUE(saw_true);
}

}  // namespace
