/*
 * Checks what broadcast receivers get when they fall behind, subscribe late, or outlive the
 * sender. A sender is never held up by a slow reader: old messages are overwritten, and the reader
 * is told how many it missed before it goes on with those still kept.
 */
#include "facilities/runtime/broadcast.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace rt = facilities::runtime;

namespace {

TEST(Broadcast, SlowReceiverLearnsHowManyItLost) {
  auto [tx, slow] = rt::broadcast_channel<int>(4);
  auto fast = tx.subscribe();
  for (int i = 0; i < 10; ++i) {
    // Both receivers are counted, although slow has read nothing yet.
    EXPECT_EQ(tx.send(i), 2u);
    EXPECT_EQ(fast.recv().value(), i);
  }
  // Ten messages passed through four slots, so 6 to 9 remain and 0 to 5 are lost: the first recv()
  // reports 10 - 4 = 6, the next ones return values again.
  auto lag = slow.recv();
  ASSERT_FALSE(lag.has_value());
  EXPECT_EQ(lag.error().kind, rt::BroadcastRecvErrorKind::Lagged);
  EXPECT_EQ(lag.error().lagged, 6u);
  for (int i = 6; i < 10; ++i) EXPECT_EQ(slow.recv().value(), i);
  EXPECT_EQ(slow.try_recv().error().kind, rt::BroadcastRecvErrorKind::Empty);
}

TEST(Broadcast, SubscribersSeeOnlyLaterMessagesAndCloseAfterSenders) {
  auto [tx, rx] = rt::broadcast_channel<std::string>(8);
  tx.send("before");
  auto late = tx.subscribe();
  tx.send("after");
  EXPECT_EQ(rx.recv().value(), "before");
  EXPECT_EQ(rx.recv().value(), "after");
  EXPECT_EQ(late.recv().value(), "after");
  auto copy = late;  // continues from the same place
  { auto gone = std::move(tx); }
  // The last sender is gone and "after" was read before the copy was made, so neither receiver has
  // anything left ahead of Closed.
  EXPECT_EQ(late.recv().error().kind, rt::BroadcastRecvErrorKind::Closed);
  EXPECT_EQ(copy.recv().error().kind, rt::BroadcastRecvErrorKind::Closed);
}

TEST(Broadcast, SendWithoutReceiversReturnsZero) {
  auto [tx, rx] = rt::broadcast_channel<int>(2);
  { auto gone = std::move(rx); }
  EXPECT_EQ(tx.send(1), 0u);
  EXPECT_EQ(tx.receiver_count(), 0u);
  auto again = tx.subscribe();
  // The 1 was sent before this subscription, so it is not seen.
  EXPECT_EQ(again.try_recv().error().kind, rt::BroadcastRecvErrorKind::Empty);
}

TEST(Broadcast, SixteenReceiversEachSeeEverythingOrCountTheLoss) {
  constexpr int kMessages = 2000;
  auto [tx, rx] = rt::broadcast_channel<int>(16);
  std::vector<rt::BroadcastReceiver<int>> receivers;
  // Subscribed before the first send, so each receiver has to account for all 2000 messages.
  for (int i = 0; i < 16; ++i) receivers.push_back(tx.subscribe());
  { auto unused = std::move(rx); }
  std::vector<std::thread> threads;
  std::vector<std::uint64_t> accounted(16);
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&, i] {
      std::uint64_t count = 0;
      // Below the first message, 0; later values must rise but may skip the lost ones.
      int last = -1;
      for (;;) {
        auto r = receivers[static_cast<std::size_t>(i)].recv();
        if (r) {
          EXPECT_GT(*r, last);
          last = *r;
          ++count;
        } else if (r.error().kind == rt::BroadcastRecvErrorKind::Lagged) {
          count += r.error().lagged;
        } else {
          break;
        }
      }
      accounted[static_cast<std::size_t>(i)] = count;
    });
  }
  for (int m = 0; m < kMessages; ++m) tx.send(m);
  { auto gone = std::move(tx); }
  // The loops end only on an error other than Lagged, so the sender has to be dropped before these
  // joins or they would hang.
  for (auto& t : threads) t.join();
  for (auto n : accounted) EXPECT_EQ(n, static_cast<std::uint64_t>(kMessages));
}

}  // namespace
