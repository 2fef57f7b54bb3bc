/*
 * Exercises the value-holding mutex and reader-writer lock: queue order, try-locks, guards that
 * move between threads, cancellation and contention. Ordering tests hold a guard, start threads,
 * and poll waiter_count() until they are queued before releasing it. The two sixteen-thread tests
 * leave the order to the scheduler and check totals instead.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testing/eventually.hpp"
#include "facilities/runtime/mutex.hpp"
#include "facilities/runtime/rw_lock.hpp"

namespace rt = facilities::runtime;
using testing_support::eventually;

namespace {

TEST(Mutex, WaitersGetTheLockInArrivalOrder) {
  rt::Mutex<std::vector<int>> mu;
  auto first = mu.lock();
  std::vector<std::thread> threads;
  constexpr int kWaiters = 8;
  for (int i = 0; i < kWaiters; ++i) {
    threads.emplace_back([&mu, i] { mu.lock()->push_back(i); });
    // The next thread starts once this one is queued; without the wait the scheduler would pick
    // the arrival order and the expected 0 to 7 would not hold.
    ASSERT_TRUE(eventually([&] { return mu.waiter_count() == static_cast<std::size_t>(i + 1); }));
  }
  first.unlock();
  for (auto& t : threads) t.join();
  std::vector<int> expected;
  for (int i = 0; i < kWaiters; ++i) expected.push_back(i);
  EXPECT_EQ(*mu.lock(), expected);
}

TEST(Mutex, TryLockFailsWhileHeldOrAwaited) {
  rt::Mutex<int> mu(5);
  {
    auto g = mu.try_lock();
    ASSERT_TRUE(g.has_value());
    **g += 1;
    EXPECT_FALSE(mu.try_lock().has_value());
  }
  EXPECT_EQ(*mu.lock(), 6);
}

TEST(Mutex, GuardIsOwnedAndReleasedOnAnotherThread) {
  std::optional<rt::MutexGuard<std::string>> guard;
  rt::Mutex<std::string> observer;
  {
    rt::Mutex<std::string> mu(std::string("a"));
    // The assignment shares the lock and its string, which lets the test look at them after mu is
    // gone and the guard has outlived it.
    observer = mu;
    guard.emplace(mu.lock());
  }
  std::thread t([g = std::move(*guard)]() mutable {
    *g += "b";
    g.unlock();
  });
  t.join();
  EXPECT_EQ(*observer.lock(), "ab");
}

TEST(Mutex, LockWithCancelledToken) {
  rt::Mutex<int> mu;
  auto held = mu.lock();
  rt::CancellationToken token;
  std::thread t([&] { EXPECT_EQ(mu.lock(token).error(), rt::WaitError::Cancelled); });
  ASSERT_TRUE(eventually([&] { return mu.waiter_count() == 1; }));
  token.cancel();
  t.join();
  // The lock is still held here, so the count drops because the cancelled waiter left the queue,
  // not because it got its turn.
  EXPECT_EQ(mu.waiter_count(), 0u);
}

TEST(Mutex, SixteenThreadsIncrement) {
  rt::Mutex<long> mu(0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&] {
      // The temporary guard lives to the end of the full expression, so the read and the write of
      // the increment happen under one lock.
      for (int i = 0; i < 2000; ++i) ++*mu.lock();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(*mu.lock(), 16 * 2000);
}

TEST(RwLock, ReadersShareWriterExcludes) {
  rt::RwLock<int> lock(1);
  auto r1 = lock.read();
  auto r2 = lock.try_read();
  ASSERT_TRUE(r2.has_value());
  EXPECT_EQ(*r1 + **r2, 2);
  EXPECT_FALSE(lock.try_write().has_value());
  r1.unlock();
  r2.reset();
  auto w = lock.try_write();
  ASSERT_TRUE(w.has_value());
  **w = 3;
  EXPECT_FALSE(lock.try_read().has_value());
  w.reset();
  EXPECT_EQ(*lock.read(), 3);
}

TEST(RwLock, WaitingWriterHoldsBackLaterReaders) {
  rt::RwLock<std::vector<std::string>> lock;
  auto reader = lock.read();
  std::thread writer([&] { lock.write()->push_back("writer"); });
  ASSERT_TRUE(eventually([&] { return lock.waiter_count() == 1; }));
  // A reader arriving now would be compatible with the held read guard, but the writer came
  // first.
  EXPECT_FALSE(lock.try_read().has_value());
  std::thread late_reader([&] {
    auto r = lock.read();
    // One element means the writer went first, although this reader could have shared the lock
    // with the guard held at the time.
    EXPECT_EQ(r->size(), 1u);
  });
  ASSERT_TRUE(eventually([&] { return lock.waiter_count() == 2; }));
  reader.unlock();
  writer.join();
  late_reader.join();
}

TEST(RwLock, SixteenThreadsMixedReadersAndWriters) {
  rt::RwLock<std::pair<long, long>> lock;
  std::atomic<bool> torn{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 1000; ++i) {
        if (t % 4 == 0) {
          auto w = lock.write();
          ++w->first;
          ++w->second;
        } else {
          auto r = lock.read();
          // Writers raise both halves under one guard, so unequal halves would mean that a reader
          // got in between the two increments.
          if (r->first != r->second) torn = true;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(torn.load());
  // Threads 0, 4, 8 and 12 write, 1000 times each, which makes 4000.
  EXPECT_EQ(lock.read()->first, 4 * 1000);
}

}  // namespace
