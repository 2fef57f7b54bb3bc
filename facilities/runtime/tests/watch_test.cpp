/*
 * Checks how rt::watch_channel tracks changes and ends waits. Each receiver has its own mark:
 * changed and borrow_and_mark move it forward, while has_changed leaves it in place. The tests
 * also cover waits that end without a value, and many receivers following one sender.
 */
#include "facilities/runtime/watch.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <thread>
#include <vector>

namespace rt = facilities::runtime;

namespace {

TEST(Watch, ReceiverSeesOnlyChangesAfterItsMark) {
  auto [tx, rx] = rt::watch_channel<std::uint64_t>(0);
  EXPECT_FALSE(rx.has_changed());
  tx.send(5);
  tx.send(6);
  EXPECT_TRUE(rx.has_changed());
  // Two sends, one wake: a watch keeps the newest value, not a queue.
  ASSERT_TRUE(rx.changed().has_value());
  EXPECT_EQ(rx.borrow(), 6u);
  EXPECT_FALSE(rx.has_changed());
  // A new receiver starts out marked at the current value, so 6 is no change to it.
  auto late = tx.subscribe();
  EXPECT_FALSE(late.has_changed());
  tx.send_modify([](std::uint64_t& v) { ++v; });
  EXPECT_EQ(late.borrow_and_mark(), 7u);
  EXPECT_FALSE(late.has_changed());
  // Marking 7 through late left the mark of rx at 6.
  EXPECT_TRUE(rx.has_changed());
  EXPECT_EQ(tx.receiver_count(), 2u);
}

TEST(Watch, WaitsEndOnDeadlineTokenOrClose) {
  auto [tx, rx] = rt::watch_channel<int>(0);
  EXPECT_EQ(rx.changed_until(rt::Clock::now()).error(), rt::WatchError::TimedOut);
  rt::CancellationToken token;
  token.cancel();
  EXPECT_EQ(rx.changed(token).error(), rt::WatchError::Cancelled);
  tx.send(1);
  // A change that is there wins over a token already cancelled.
  EXPECT_TRUE(rx.changed(token).has_value());
  tx.send(2);
  { auto gone = std::move(tx); }
  // The last change is still delivered before the close.
  EXPECT_TRUE(rx.changed().has_value());
  EXPECT_EQ(rx.borrow(), 2);
  EXPECT_EQ(rx.changed().error(), rt::WatchError::Closed);
  EXPECT_TRUE(rx.is_closed());
}

TEST(Watch, ManyWaitersAreWokenByEachChange) {
  auto [tx, rx] = rt::watch_channel<int>(0);
  constexpr int kWaiters = 8;
  std::vector<std::thread> threads;
  std::vector<int> seen(kWaiters, -1);
  std::vector<rt::WatchReceiver<int>> receivers;
  // Subscribing before any send puts every mark ahead of the first change. The vector must not
  // grow once threads hold references into it.
  for (int i = 0; i < kWaiters; ++i) receivers.push_back(tx.subscribe());
  for (int i = 0; i < kWaiters; ++i) {
    threads.emplace_back([&, i] {
      auto& r = receivers[i];
      // A slow waiter may skip values, but 100 is sent last and stays pending until seen, so each
      // loop ends.
      while (r.changed()) {
        seen[i] = r.borrow();
        if (seen[i] == 100) return;
      }
    });
  }
  for (int v = 1; v <= 100; ++v) tx.send(v);
  for (auto& t : threads) t.join();
  for (int s : seen) EXPECT_EQ(s, 100);
}

}  // namespace
