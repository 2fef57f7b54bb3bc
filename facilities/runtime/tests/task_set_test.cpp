#include "facilities/runtime/task_set.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <utility>

#include "testing/eventually.hpp"
#include "facilities/runtime/thread_pool.hpp"

namespace rt = facilities::runtime;
using testing_support::eventually;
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

namespace {

// A wide fan-out on an elastic pool with a running cap: never more tasks at once than the cap,
// and threads started bounded by it (at most twice: a runner that retires may still hold its
// thread when the next spawn starts another); every task still runs and is joined, and the set
// counts the waiting ones. Without the cap the pool starts a thread per task.
TEST(TaskSet, LimitRunningHoldsTheFanOutToItsCap) {
  struct Case {
    std::size_t cap;
    int tasks;
  };
  for (const Case c : {Case{1, 40}, Case{4, 200}, Case{16, 300}}) {
    SCOPED_TRACE(c.cap);
    auto pool = rt::ThreadPool::elastic("capped", 512, 10s);
    rt::TaskSet<int> set(pool);
    set.limit_running(c.cap);
    std::atomic<std::size_t> now{0};
    std::atomic<std::size_t> most{0};
    // The tasks wait until every one is spawned: a runner that ran out of tasks between two
    // slow spawns (under a sanitizer) would retire and the next spawn start another, on a new
    // thread while the old one has not gone idle yet, as many times as that happened.
    const rt::CancellationToken spawned;
    for (int i = 0; i < c.tasks; ++i) {
      set.spawn([&, i] {
        spawned.wait();
        const std::size_t n = ++now;
        for (std::size_t m = most.load(); n > m && !most.compare_exchange_weak(m, n);) {
        }
        std::this_thread::sleep_for(100us);
        --now;
        return i;
      });
    }
    EXPECT_EQ(set.size(), static_cast<std::size_t>(c.tasks));
    spawned.cancel();
    long sum = 0;
    int joined = 0;
    while (auto r = set.join_next()) {
      ASSERT_TRUE(r->has_value());
      sum += r->value();
      ++joined;
    }
    EXPECT_EQ(joined, c.tasks);
    EXPECT_EQ(sum, static_cast<long>(c.tasks) * (c.tasks - 1) / 2);
    EXPECT_LE(most.load(), c.cap);
    EXPECT_LE(pool.handle().counters().threads_started, 2 * c.cap);
  }
}

// Tasks still waiting for a place are cancelled with the set and never run; one that is
// running sees its token.
TEST(TaskSet, LimitRunningAbortCancelsTheWaitingTasks) {
  auto pool = rt::ThreadPool::elastic("capped-abort", 8, 10s);
  std::atomic<int> ran{0};
  rt::TaskSet<int> set(pool);
  set.limit_running(1);
  set.spawn([&](const rt::CancellationToken& token) {
    ++ran;
    token.wait();
    return 0;
  });
  for (int i = 1; i < 10; ++i) {
    set.spawn([&, i] {
      ++ran;
      return i;
    });
  }
  ASSERT_TRUE(eventually([&] { return ran.load() == 1; }));
  set.abort_all();
  int cancelled = 0;
  int joined = 0;
  while (auto r = set.join_next()) {
    ++joined;
    if (!r->has_value() && r->error().kind == rt::JoinErrorKind::Cancelled) ++cancelled;
  }
  EXPECT_EQ(joined, 10);
  EXPECT_GE(cancelled, 9);
  EXPECT_EQ(ran.load(), 1);
}

// A set on a pool that shuts down while tasks wait for a place: the waiting ones end as
// cancelled instead of staying in the set for good.
TEST(TaskSet, LimitRunningOnAPoolShutDownEndsTheWaitingTasks) {
  auto pool = rt::ThreadPool::elastic("capped-down", 8, 10s);
  rt::TaskSet<int> set(pool);
  set.limit_running(2);
  rt::CancellationToken release;
  for (int i = 0; i < 12; ++i) {
    set.spawn([&, i] {
      release.wait();
      return i;
    });
  }
  std::thread stop([&] { pool.shutdown(30s); });
  release.cancel();
  stop.join();
  int joined = 0;
  while (auto r = set.join_next()) ++joined;
  EXPECT_EQ(joined, 12);
}

}  // namespace

namespace {

// A capped set driven from the only thread of a fixed pool: its runner cannot start while the
// driver holds the thread, and the driver's joins run the waiting tasks themselves.
TEST(TaskSet, LimitRunningNestedOnAOneThreadPoolDoesNotDeadlock) {
  auto pool = rt::ThreadPool::fixed("capped-nested", 1);
  auto outer = rt::spawn(pool, [] {
    rt::TaskSet<int> set;
    set.limit_running(2);
    for (int i = 0; i < 10; ++i) set.spawn([i] { return i; });
    int sum = 0;
    while (auto r = set.join_next()) sum += r->value();
    return sum;
  });
  auto result = outer.join();
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, 45);
}

}  // namespace

namespace {

// A cancel of the work that fanned the tasks out reaches the waits of the running ones (their
// current_task_token() included, as deep code reads it), and the queued ones never run.
TEST(TaskSet, CancelWithReachesRunningAndQueuedTasks) {
  auto pool = rt::ThreadPool::fixed("cancelwith", 1);
  rt::CancellationToken call;
  rt::TaskSet<int> set(pool);
  set.cancel_with(call);
  std::atomic<bool> started{false};
  std::atomic<bool> queued_ran{false};
  set.spawn([&] {
    started = true;
    rt::current_task_token().wait();
    return 1;
  });
  set.spawn([&] {
    queued_ran = true;
    return 2;
  });
  ASSERT_TRUE(eventually([&] { return started.load(); }));
  call.cancel();
  int values = 0;
  int cancelled = 0;
  while (auto r = set.join_next()) (r->has_value() ? values : cancelled) += 1;
  EXPECT_EQ(values, 1);
  EXPECT_EQ(cancelled, 1);
  EXPECT_FALSE(queued_ran.load());
}

// A body that must run to its end takes the cancel of another token for its waits, and only
// within the scope.
TEST(TaskTokenScope, LendsItsTokenForItsExtent) {
  auto pool = rt::ThreadPool::fixed("scope", 1);
  rt::CancellationToken call;
  call.cancel();
  auto seen = rt::spawn(pool, [&] {
    bool inside = false;
    {
      rt::TaskTokenScope scope(call);
      inside = rt::current_task_token().is_cancelled();
    }
    return std::pair(inside, rt::current_task_token().is_cancelled());
  });
  auto r = seen.join();
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->first);
  EXPECT_FALSE(r->second);
}

}  // namespace
