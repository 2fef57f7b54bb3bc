#include "facilities/runtime/task_set.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <set>

#include "eventually.hpp"
#include "facilities/runtime/thread_pool.hpp"

namespace rt = facilities::runtime;
using runtime_test::eventually;
using namespace std::chrono_literals;

namespace {

TEST(TaskSet, JoinsInCompletionOrderAndEndsEmpty) {
  auto pool = rt::ThreadPool::fixed("set", 4);
  rt::TaskSet<int> set(pool);
  rt::CancellationToken second;
  set.spawn([&] {
    second.wait();
    return 2;
  });
  set.spawn([] { return 1; });
  EXPECT_EQ(set.size(), 2u);
  auto first = set.join_next();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->value(), 1);
  EXPECT_FALSE(set.try_join_next().has_value());
  second.cancel();
  EXPECT_EQ(set.join_next()->value(), 2);
  EXPECT_TRUE(set.empty());
  EXPECT_FALSE(set.join_next().has_value());
  EXPECT_FALSE(set.try_join_next().has_value());
}

TEST(TaskSet, TryJoinNextTakesFinishedWithoutWaiting) {
  auto pool = rt::ThreadPool::fixed("tryset", 2);
  rt::TaskSet<int> set(pool);
  for (int i = 0; i < 10; ++i) set.spawn([i] { return i; });
  std::set<int> seen;
  while (seen.size() < 10) {
    if (auto r = set.try_join_next()) {
      seen.insert(r->value());
    } else {
      rt::wait_any(set);
    }
  }
  EXPECT_EQ(seen.size(), 10u);
  EXPECT_TRUE(set.empty());
}

TEST(TaskSet, DestroyingSetAbortsItsTasks) {
  auto pool = rt::ThreadPool::fixed("abort", 1);
  std::atomic<bool> started{false};
  std::atomic<bool> saw_cancel{false};
  std::atomic<bool> queued_ran{false};
  {
    rt::TaskSet<void> set(pool);
    set.spawn([&](const rt::CancellationToken& token) {
      started = true;
      token.wait();
      saw_cancel = true;
    });
    set.spawn([&] { queued_ran = true; });
    ASSERT_TRUE(eventually([&] { return started.load(); }));
  }
  ASSERT_TRUE(eventually([&] { return saw_cancel.load(); }));
  // Drain the pool so the queued task has had every chance to run.
  EXPECT_TRUE(rt::spawn(pool, [] {}).join().has_value());
  EXPECT_FALSE(queued_ran.load());
}

TEST(TaskSet, AbortAllLeavesCancelledResults) {
  auto pool = rt::ThreadPool::fixed("abortall", 1);
  rt::CancellationToken release;
  auto blocker = rt::spawn(pool, [&] { release.wait(); });
  rt::TaskSet<int> set(pool);
  set.spawn([] { return 1; });
  set.abort_all();
  auto r = set.join_next();
  ASSERT_TRUE(r.has_value());
  ASSERT_FALSE(r->has_value());
  EXPECT_TRUE(r->error().is_cancelled());
  release.cancel();
  EXPECT_TRUE(blocker.join().has_value());
}

TEST(TaskSet, NestedJoinNextOnOneThreadPoolDoesNotDeadlock) {
  auto pool = rt::ThreadPool::fixed("setnest", 1);
  auto h = rt::spawn(pool, [] {
    rt::TaskSet<int> set;
    for (int i = 1; i <= 20; ++i) set.spawn([i] { return i; });
    int sum = 0;
    while (auto r = set.join_next()) sum += r->value();
    return sum;
  });
  EXPECT_EQ(h.join().value(), 210);
}

TEST(TaskSet, JoinNextForTimesOut) {
  auto pool = rt::ThreadPool::fixed("setto", 1);
  rt::TaskSet<int> set(pool);
  rt::CancellationToken release;
  set.spawn([&] {
    release.wait();
    return 4;
  });
  EXPECT_FALSE(set.join_next_for(1ms).has_value());
  release.cancel();
  EXPECT_EQ(set.join_next_for(30s)->value(), 4);
}

}  // namespace
