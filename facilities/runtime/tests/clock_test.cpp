#include "facilities/runtime/clock.hpp"

#include <gtest/gtest.h>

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
  EXPECT_EQ(clock.now() - start, 30s + 7ms);
  EXPECT_EQ(clock.sleeps(), (std::vector<rt::Clock::duration>{30s, 2ms}));
  token.cancel();
  EXPECT_FALSE(clock.sleep_for(1s, token));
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
