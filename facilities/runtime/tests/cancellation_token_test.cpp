/*
 * Checks that cancellation passes from a token to its descendants and copies, and that it ends
 * waits, sleeps and timer waits early. Where a wait is given an hour or no limit, the test
 * finishes promptly only if the cancel or reset reaches it.
 */
#include "facilities/runtime/cancellation_token.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "facilities/runtime/timer.hpp"

namespace rt = facilities::runtime;
using namespace std::chrono_literals;

namespace {

TEST(CancellationToken, ChildFollowsParentNotTheOtherWay) {
  rt::CancellationToken parent;
  auto child = parent.child_token();
  auto grandchild = child.child_token();
  auto sibling = parent.child_token();
  // Cancelled in the middle of the tree: the grandchild follows, the parent and the sibling do
  // not.
  child.cancel();
  EXPECT_TRUE(child.is_cancelled());
  EXPECT_TRUE(grandchild.is_cancelled());
  EXPECT_FALSE(parent.is_cancelled());
  EXPECT_FALSE(sibling.is_cancelled());
  parent.cancel();
  EXPECT_TRUE(sibling.is_cancelled());
  // A child made after the cancel starts out cancelled.
  EXPECT_TRUE(parent.child_token().is_cancelled());
}

TEST(CancellationToken, CopiesShareTheFlag) {
  rt::CancellationToken a;
  rt::CancellationToken b = a;
  b.cancel();
  EXPECT_TRUE(a.is_cancelled());
  EXPECT_TRUE(a.same_as(b));
  EXPECT_FALSE(a.same_as(rt::CancellationToken()));
}

TEST(CancellationToken, WaitWakesOnCancelFromAnotherThread) {
  rt::CancellationToken parent;
  auto child = parent.child_token();
  // The cancel may land before or after child.wait() begins; the wait has to return in both
  // orders.
  std::thread t([&] { parent.cancel(); });
  child.wait();
  t.join();
  EXPECT_TRUE(child.wait_for(0s));
  EXPECT_FALSE(rt::CancellationToken().wait_for(1ms));
}

TEST(CancellationToken, ManyShortLivedChildren) {
  rt::CancellationToken parent;
  // Each child is dropped at once; the parent must still reach the one kept afterwards.
  for (int i = 0; i < 10000; ++i) parent.child_token();
  auto kept = parent.child_token();
  parent.cancel();
  EXPECT_TRUE(kept.is_cancelled());
}

TEST(Sleep, ReturnsEarlyOnCancel) {
  rt::CancellationToken token;
  std::thread t([&] { token.cancel(); });
  EXPECT_FALSE(rt::sleep(std::chrono::hours(1), token));
  t.join();
  EXPECT_FALSE(rt::sleep(1ms, token));
  EXPECT_TRUE(rt::sleep(1ms, rt::CancellationToken()));
}

TEST(Timer, ExpiresAndCanBeReset) {
  auto timer = rt::Timer::after(std::chrono::hours(1));
  EXPECT_FALSE(timer.expired());
  // The copy shares its state with the original, so this reset ends the wait() below, which
  // otherwise has an hour to go.
  std::thread t([timer]() mutable { timer.reset(rt::Clock::now()); });
  timer.wait();
  t.join();
  EXPECT_TRUE(timer.expired());
  rt::CancellationToken cancelled;
  cancelled.cancel();
  EXPECT_FALSE(rt::Timer::after(std::chrono::hours(1)).wait(cancelled));
  EXPECT_TRUE(rt::Timer::after(1ms).wait(rt::CancellationToken()));
}

}  // namespace
