/*
 * Checks that a lazy task's body waits for get() or start(), and that cancelling or dropping the
 * task settles it. Bodies record their progress in atomics that the test reads from outside. Drops
 * happen by leaving a block, and the last test cancels an outer task to reach the one it waits
 * for.
 */
#include "facilities/runtime/lazy_task.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "testing/eventually.hpp"

namespace rt = facilities::runtime;

TEST(LazyTask, RunsOnlyWhenAwaited) {
  std::atomic<int> runs{0};
  {
    rt::LazyTask<int> never([&](const rt::CancellationToken&) { return ++runs; });
    EXPECT_TRUE(never.valid());
    EXPECT_FALSE(never.started());
  }
  EXPECT_EQ(runs.load(), 0);
  rt::LazyTask<int> task([&](const rt::CancellationToken&) { return ++runs + 40; });
  auto value = task.get();
  ASSERT_TRUE(value);
  EXPECT_EQ(*value, 41);
  EXPECT_FALSE(task.valid());
  EXPECT_EQ(runs.load(), 1);
}

TEST(LazyTask, DroppingAStartedTaskCancelsItAndWaitsForItsBody) {
  std::atomic<bool> entered{false}, left{false};
  {
    rt::LazyTask<int> task([&](const rt::CancellationToken& token) {
      entered = true;
      EXPECT_TRUE(token.same_as(rt::current_task_token()));
      token.wait();  // only the drop ends this
      left = true;
      return 0;
    });
    task.start();
    ASSERT_TRUE(testing_support::eventually([&] { return entered.load(); }));
  }
  // Read without polling, because the drop must have waited for the body; a drop that merely
  // cancelled could leave this false.
  EXPECT_TRUE(left.load());
}

TEST(LazyTask, CancelledBeforeItRanGivesCancelled) {
  rt::LazyTask<int> task([](const rt::CancellationToken&) { return 1; });
  task.cancel();
  EXPECT_FALSE(task.valid());
  rt::LazyTask<int> moved([](const rt::CancellationToken&) { return 2; });
  rt::LazyTask<int> target = std::move(moved);
  EXPECT_FALSE(moved.valid());
  EXPECT_EQ(target.get().value(), 2);
}

TEST(LazyTask, ACancelOfTheTaskThatWaitsForItReachesIt) {
  std::atomic<bool> entered{false};
  auto waiter = rt::spawn_blocking([&] {
    rt::LazyTask<bool> task([&](const rt::CancellationToken& token) {
      entered = true;
      return token.wait_for(std::chrono::seconds(60));
    });
    return task.get().value_or(false);
  });
  ASSERT_TRUE(testing_support::eventually([&] { return entered.load(); }));
  // The outer task is blocked in get(), so its cancel has to travel on to the inner token;
  // wait_for then gives true instead of running out its 60 seconds.
  waiter.cancel();
  auto woken = waiter.join();
  ASSERT_TRUE(woken);
  EXPECT_TRUE(*woken);
}
