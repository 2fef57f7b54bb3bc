/*
 * Tests the parallel loop helpers, which spread items over a bounded number of workers and return
 * when the work is done. The map must keep input order whichever worker handles an item, and with
 * one worker it stays on the calling thread. The last test keeps a pool's single thread busy to
 * show that the caller can finish the loop alone.
 */
#include "facilities/runtime/parallel_map.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "facilities/runtime/spawn.hpp"

namespace rt = facilities::runtime;

TEST(ParallelMap, ResultsComeInInputOrderAndEachItemRunsOnce) {
  std::vector<int> items(10000);
  for (int i = 0; i < 10000; ++i) items[i] = i;
  auto seen = std::make_unique<std::atomic<int>[]>(items.size());
  std::mutex mu;
  std::set<std::thread::id> threads;
  const auto out = rt::parallel_map(
      items,
      [&](const int& i) {
        seen[i].fetch_add(1);
        {
          std::lock_guard lock(mu);
          // The callback runs on several threads at once, so the shared set needs the mutex; the
          // per-item counters are atomic instead.
          threads.insert(std::this_thread::get_id());
        }
        return std::to_string(i * 2);
      },
      8);
  ASSERT_EQ(out.size(), items.size());
  for (int i = 0; i < 10000; ++i) {
    ASSERT_EQ(out[i], std::to_string(i * 2));
    ASSERT_EQ(seen[i].load(), 1) << i;
  }
  EXPECT_LE(threads.size(), 8u);
}

TEST(ParallelMap, NoItemsAndOneWorker) {
  const std::vector<int> none;
  int calls = 0;
  EXPECT_TRUE(rt::parallel_map(
                  none, [&](const int&) { return ++calls; }, 4)
                  .empty());
  EXPECT_EQ(calls, 0);
  const auto caller = std::this_thread::get_id();
  const std::vector<int> three = {3, 1, 2};
  // A plain bool is enough because with one worker the callback runs on the calling thread.
  bool elsewhere = false;
  const auto out = rt::parallel_map(
      three,
      [&](const int& i) {
        elsewhere = elsewhere || std::this_thread::get_id() != caller;
        return i + 1;
      },
      1);
  EXPECT_EQ(out, (std::vector<int>{4, 2, 3}));
  EXPECT_FALSE(elsewhere) << "one worker is the calling thread";
}

// A pool whose only thread is busy never starts a helper: the caller does every item and returns
// without waiting for that thread to come free.
TEST(ParallelFor, ReturnsWithoutWaitingForAHelperThatNeverStarted) {
  auto pool = rt::ThreadPool::fixed("pf-busy", 1);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> started;
  std::promise<bool> blocker_saw_release;
  auto blocker = rt::spawn(pool.handle(), [released, &started, &blocker_saw_release] {
    started.set_value();
    // The limit of 30 seconds turns a wrong wait into a failure instead of a hang: if parallel_for
    // waited for this thread, release would come too late and the promise would hold false.
    blocker_saw_release.set_value(released.wait_for(std::chrono::seconds(30)) ==
                                  std::future_status::ready);
  });
  // The pool's thread must be inside the blocker before the loop begins, or it could still be free
  // to help.
  started.get_future().wait();
  std::vector<int> seen(1000, 0);
  rt::parallel_for(
      seen.size(), [&](std::size_t i) { ++seen[i]; }, 4, pool.handle());
  release.set_value();
  ASSERT_TRUE(blocker.join().has_value());
  EXPECT_TRUE(blocker_saw_release.get_future().get()) << "the call waited for the busy pool thread";
  EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), 1000);
}
