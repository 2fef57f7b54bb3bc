/*
 * Tests a counting semaphore whose permits are held by movable guards and go back when a guard is
 * released or destroyed. Waiters are served in arrival order, so a large request at the head holds
 * back smaller ones until it is granted or cancelled. Queue tests poll waiter_count() to fix that
 * order before they free permits. Copies of a semaphore share one count, which lets an observer
 * outlive the original.
 */
#include "facilities/runtime/semaphore.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "testing/eventually.hpp"

namespace rt = facilities::runtime;
using testing_support::eventually;
using namespace std::chrono_literals;

namespace {

TEST(Semaphore, PermitsReturnWhenGuardIsDestroyed) {
  rt::Semaphore sem(3);
  {
    auto two = sem.acquire(2);
    ASSERT_TRUE(two.has_value());
    EXPECT_EQ(two->count(), 2u);
    EXPECT_EQ(sem.available_permits(), 1u);
    EXPECT_EQ(sem.try_acquire(2).error(), rt::WaitError::Unavailable);
  }
  EXPECT_EQ(sem.available_permits(), 3u);
}

TEST(Semaphore, PermitOutlivesSemaphoreHandleAndMovesAcrossThreads) {
  rt::SemaphorePermit permit;
  rt::Semaphore observer(0);
  {
    rt::Semaphore sem(1);
    observer = sem;
    permit = std::move(*sem.acquire());
  }
  // The permit is still out although the semaphore it came from is gone; releasing it on another
  // thread must reach the shared count.
  EXPECT_EQ(observer.available_permits(), 0u);
  std::thread t([p = std::move(permit)]() mutable { p.release(); });
  t.join();
  EXPECT_EQ(observer.available_permits(), 1u);
}

TEST(Semaphore, SplitMergeForget) {
  rt::Semaphore sem(5);
  auto all = *sem.acquire(5);
  // Asking for more than the guard holds is refused and leaves its five permits whole, as the
  // later counts show.
  EXPECT_FALSE(all.split(6).has_value());
  auto part = all.split(2);
  ASSERT_TRUE(part.has_value());
  EXPECT_EQ(all.count(), 3u);
  EXPECT_EQ(part->count(), 2u);
  part.reset();
  EXPECT_EQ(sem.available_permits(), 2u);
  auto more = *sem.acquire(2);
  all.merge(std::move(more));
  EXPECT_EQ(all.count(), 5u);
  EXPECT_EQ(more.count(), 0u);
  auto one = all.split(1);
  // A forgotten permit does not return: of the five, one is dropped for good and release() gives
  // back four.
  one->forget();
  all.release();
  EXPECT_EQ(sem.available_permits(), 4u);
}

TEST(Semaphore, LargeRequestHoldsBackLaterSmallOnesInOrder) {
  rt::Semaphore sem(2);
  auto held = *sem.acquire(2);
  std::vector<int> order;
  std::mutex order_mu;
  std::thread big([&] {
    // p is declared before the lock guard and so destroyed after it; the small waiter cannot get a
    // permit until 2 is already in the vector.
    auto p = sem.acquire(2);
    std::lock_guard lock(order_mu);
    order.push_back(2);
  });
  ASSERT_TRUE(eventually([&] { return sem.waiter_count() == 1; }));
  std::thread small([&] {
    auto p = sem.acquire(1);
    std::lock_guard lock(order_mu);
    order.push_back(1);
  });
  ASSERT_TRUE(eventually([&] { return sem.waiter_count() == 2; }));
  // One permit would satisfy the small waiter, but it queued behind the big one.
  auto one = held.split(1);
  one.reset();
  EXPECT_EQ(sem.available_permits(), 1u);
  EXPECT_EQ(sem.waiter_count(), 2u);
  held.release();
  big.join();
  small.join();
  EXPECT_EQ(order, (std::vector<int>{2, 1}));
}

TEST(Semaphore, CancelledWaiterLeavesQueueAndUnblocksOthers) {
  rt::Semaphore sem(1);
  auto held = *sem.acquire(1);
  rt::CancellationToken token;
  std::atomic<bool> big_done{false};
  rt::WaitError big_error{};
  std::thread big([&] {
    auto p = sem.acquire(2, token);
    big_error = p.error();
    big_done = true;
  });
  ASSERT_TRUE(eventually([&] { return sem.waiter_count() == 1; }));
  std::thread small([&] { EXPECT_TRUE(sem.acquire(1).has_value()); });
  ASSERT_TRUE(eventually([&] { return sem.waiter_count() == 2; }));
  // One permit is free now, but the big request needs two and still heads the queue; the cancel
  // removes it and lets the small one through.
  held.release();
  token.cancel();
  big.join();
  small.join();
  EXPECT_EQ(big_error, rt::WaitError::Cancelled);
  EXPECT_EQ(sem.available_permits(), 1u);
}

TEST(Semaphore, CloseFailsWaitersAndLaterAcquires) {
  rt::Semaphore sem(0);
  std::thread t([&] { EXPECT_EQ(sem.acquire().error(), rt::WaitError::Closed); });
  ASSERT_TRUE(eventually([&] { return sem.waiter_count() == 1; }));
  sem.close();
  t.join();
  EXPECT_EQ(sem.acquire().error(), rt::WaitError::Closed);
  EXPECT_EQ(sem.try_acquire().error(), rt::WaitError::Closed);
  // The deadline has already been reached, yet the closed state is what gets reported.
  EXPECT_EQ(sem.acquire_until(1, rt::Clock::now()).error(), rt::WaitError::Closed);
  EXPECT_TRUE(sem.is_closed());
}

TEST(Semaphore, AcquireUntilTimesOut) {
  rt::Semaphore sem(0);
  EXPECT_EQ(sem.acquire_until(1, rt::Clock::now() + 1ms).error(), rt::WaitError::TimedOut);
  EXPECT_EQ(sem.waiter_count(), 0u);
  sem.add_permits(1);
  EXPECT_TRUE(sem.acquire_until(1, rt::Clock::now() + 30s).has_value());
}

TEST(Semaphore, SixteenThreadsNeverExceedPermits) {
  rt::Semaphore sem(3);
  std::atomic<int> inside{0};
  std::atomic<int> peak{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        auto p = sem.acquire(1 + i % 2);
        // fetch_add returns the old value, so the count is added again to get the total including
        // this thread.
        const int now = inside.fetch_add(p->count()) + static_cast<int>(p->count());
        int seen = peak.load();
        // Raises peak to now unless another thread has put it higher; a failed exchange reloads
        // seen for the next check.
        while (now > seen && !peak.compare_exchange_weak(seen, now)) {
        }
        // Must come before p is destroyed at the end of the iteration, or another thread could
        // take the permits while they are still counted here and push peak above 3.
        inside.fetch_sub(p->count());
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_LE(peak.load(), 3);
  EXPECT_EQ(sem.available_permits(), 3u);
}

}  // namespace
