/*
 * Checks the system clock and the manual clock that stands in for it. By default a manual sleep
 * returns at once and moves the time forward itself; in UntilAdvanced mode it holds the calling
 * thread until advance(), a cancelled token or a ready source ends it. Tests of held sleeps first
 * wait for sleepers() to reach 1, so that what they do next meets a thread already asleep.
 */
#include "facilities/runtime/clock.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "facilities/runtime/channel.hpp"

#include "testing/eventually.hpp"

namespace rt = facilities::runtime;
using namespace std::chrono_literals;

TEST(SystemClock, CancelledTokenStopsSleepAtOnce) {
  rt::CancellationToken token;
  token.cancel();
  EXPECT_FALSE(rt::system_clock().sleep_for(1h, token));
  EXPECT_TRUE(rt::system_clock().sleep_for(0ms, rt::CancellationToken{}));
}

TEST(ManualClock, SleepsAdvanceTimeAndAreRecorded) {
  rt::ManualClock clock;
  auto start = clock.now();
  rt::CancellationToken token;
  EXPECT_TRUE(clock.sleep_for(30s, token));
  clock.advance(5ms);
  EXPECT_TRUE(clock.sleep_for(2ms, token));
  // 30s + 5ms + 2ms: advance() moves the time but is not recorded as a sleep.
  EXPECT_EQ(clock.now() - start, 30s + 7ms);
  EXPECT_EQ(clock.sleeps(), (std::vector<rt::Clock::duration>{30s, 2ms}));
  token.cancel();
  EXPECT_FALSE(clock.sleep_for(1s, token));
  // The cancelled sleep is not recorded, so the count stays at two.
  EXPECT_EQ(clock.sleeps().size(), 2u);
}

TEST(ManualClock, CountsAndSumsItsSleeps) {
  rt::ManualClock clock;
  rt::CancellationToken token;
  clock.sleep_for(3s, token);
  clock.sleep_for(250ms, token);
  clock.advance(1h);
  EXPECT_EQ(clock.sleep_count(), 2u);
  EXPECT_EQ(clock.total_slept(), 3s + 250ms);
}

TEST(ManualClock, HeldSleepEndsOnlyWhenTheTimeReachesItsEnd) {
  rt::ManualClock clock(rt::ManualClock::SleepMode::UntilAdvanced);
  std::atomic<int> woke{0};
  // 1 means slept to the end, 2 cut short, and 0 that the sleep has not returned.
  std::thread sleeper([&] { woke = clock.sleep_for(60s, rt::CancellationToken{}) ? 1 : 2; });
  // Advancing before the sleeper has registered would start its 60s from a later time, and the
  // advances below would not reach its end.
  ASSERT_TRUE(testing_support::eventually([&] { return clock.sleepers() == 1; }));
  EXPECT_EQ(clock.next_wake(), rt::Clock::time_point{} + 60s);
  clock.advance(59s);
  // The sleeper woke for the advance, found its end not reached and waits again.
  ASSERT_TRUE(testing_support::eventually([&] { return clock.sleepers() == 1; }));
  EXPECT_EQ(woke.load(), 0);
  EXPECT_EQ(clock.sleep_count(), 0u);
  // 59s + 1s reaches the end at 60s exactly, which is enough to wake it.
  clock.advance(1s);
  sleeper.join();
  EXPECT_EQ(woke.load(), 1);
  EXPECT_EQ(clock.sleeps(), (std::vector<rt::Clock::duration>{60s}));
  EXPECT_EQ(clock.sleepers(), 0u);
  EXPECT_EQ(clock.next_wake(), std::nullopt);
}

TEST(ManualClock, HeldSleepStopsWhenItsTokenIsCancelled) {
  rt::ManualClock clock(rt::ManualClock::SleepMode::UntilAdvanced);
  rt::CancellationToken token;
  std::atomic<int> woke{0};
  std::thread sleeper([&] { woke = clock.sleep_for(1h, token) ? 1 : 2; });
  ASSERT_TRUE(testing_support::eventually([&] { return clock.sleepers() == 1; }));
  token.cancel();
  sleeper.join();
  EXPECT_EQ(woke.load(), 2);
  EXPECT_EQ(clock.sleep_count(), 0u);
  EXPECT_EQ(clock.next_wake(), std::nullopt) << "a cancelled sleep leaves no wake-up behind";
  // Cancelling ends the sleep without moving the time.
  EXPECT_EQ(clock.now(), rt::Clock::time_point{});
}

TEST(ManualClock, HeldSleepEndsWhenASourceBecomesReady) {
  rt::ManualClock clock(rt::ManualClock::SleepMode::UntilAdvanced);
  auto [sender, receiver] = rt::unbounded_channel<int>();
  const rt::WaitSource sources[] = {receiver.wait_source()};
  std::atomic<int> woke{0};
  std::thread sleeper([&] { woke = clock.sleep_until_ready(1h, sources) ? 1 : 2; });
  ASSERT_TRUE(testing_support::eventually([&] { return clock.sleepers() == 1; }));
  // The message is not received yet, so the source stays ready for the checks on entry below.
  ASSERT_TRUE(sender.try_send(7));
  sleeper.join();
  EXPECT_EQ(woke.load(), 2);
  EXPECT_EQ(clock.now(), rt::Clock::time_point{});
  // Ready on entry: no sleep at all, in either mode; the system clock too.
  EXPECT_FALSE(clock.sleep_until_ready(1h, sources));
  rt::ManualClock instant;
  EXPECT_FALSE(instant.sleep_until_ready(1h, sources));
  // A sleep refused because a source was ready is not counted.
  EXPECT_EQ(instant.sleep_count(), 0u);
  EXPECT_FALSE(rt::system_clock().sleep_until_ready(1h, sources));
  (void)receiver.try_recv();
  // With the message taken out the source is no longer ready, so the sleep runs its full 5s and
  // moves this clock.
  EXPECT_TRUE(instant.sleep_until_ready(5s, sources));
  EXPECT_EQ(instant.now(), rt::Clock::time_point{} + 5s);
}
