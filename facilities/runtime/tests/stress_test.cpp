/*
 * Runs many parts of the runtime together: two pools, tasks, task sets, both channel kinds, a
 * semaphore and a mutex. Sixteen threads step through five kinds of work, each starting at a
 * different point of the cycle modulo five, so that different kinds overlap. Results that depend
 * on timing are tolerated in the loop. Once the threads are joined, totals, pool shutdown and
 * returned permits are checked.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "facilities/runtime/runtime.hpp"

namespace rt = facilities::runtime;

namespace {

// Sixteen threads spawning, joining, cancelling and messaging at once on shared pools.
TEST(Stress, SixteenThreadsSpawnJoinCancelAndMessage) {
  auto fixed = rt::ThreadPool::fixed("stress", 4);
  auto elastic = rt::ThreadPool::elastic("stress-b", 8, std::chrono::milliseconds(5));
  auto [tx, rx] = rt::bounded_channel<int>(8);
  auto [btx, brx] = rt::broadcast_channel<int>(4);
  rt::Semaphore sem(2);
  rt::Mutex<long> total(0);
  std::atomic<long> sent{0};
  std::atomic<long> received{0};

  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&, t, tx = tx, rx = rx, sub = btx.subscribe()]() mutable {
      for (int i = 0; i < 200; ++i) {
        switch ((t + i) % 5) {
          case 0: {
            auto h = rt::spawn(fixed, [i] {
              auto inner = rt::spawn([i] { return i; });
              return inner.join().value();
            });
            EXPECT_EQ(h.join().value(), i);
            break;
          }
          case 1: {
            auto h = rt::spawn(elastic, [&sem](const rt::CancellationToken& token) {
              auto p = sem.acquire(1, token);
              return p.has_value();
            });
            h.cancel();
            // The cancel races with the task, so a value and a cancelled result are both fine;
            // what matters is that join returns and no permit stays out.
            auto r = h.join();
            (void)r;
            break;
          }
          case 2: {
            rt::TaskSet<int> set(fixed);
            for (int k = 0; k < 4; ++k) set.spawn([k] { return k; });
            // On odd rounds the set is destroyed with its tasks unjoined, which exercises that
            // path too.
            if (i % 2 == 0) {
              int sum = 0;
              while (auto r = set.join_next()) sum += r->value();
              EXPECT_EQ(sum, 6);
            }
            break;
          }
          case 3: {
            if (tx.try_send(i)) {
              sent += 1;
              // The value may come from another thread, so sent and received are compared only as
              // totals, after the channel is drained.
              if (auto v = rx.try_recv()) received += 1;
            }
            *total.lock() += 1;
            break;
          }
          case 4: {
            btx.send(i);
            for (;;) {
              auto r = sub.try_recv();
              // Lagging behind the small buffer is expected here and the loop reads on; another
              // error, such as nothing left to read, ends it.
              if (!r && r.error().kind != rt::BroadcastRecvErrorKind::Lagged) break;
            }
            break;
          }
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  // In 200 consecutive steps a thread meets each case 40 times, so 16 threads add 640.
  EXPECT_EQ(*total.lock(), 16 * 200 / 5);
  while (rx.try_recv()) received += 1;
  EXPECT_EQ(received.load(), sent.load());
  EXPECT_TRUE(fixed.shutdown(std::chrono::milliseconds(60'000)));
  EXPECT_TRUE(elastic.shutdown(std::chrono::milliseconds(60'000)));
  EXPECT_EQ(sem.available_permits(), 2u);
}

}  // namespace
