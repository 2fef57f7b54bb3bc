/*
 * Checks the thread pool for blocking calls: how its size is read from a setting, and how jobs are
 * shared out. A job enters through spawn, which returns a task to wait on, or through run, which
 * uses the calling thread when a slot is free; both count against the same ceiling. Several tests
 * hold a job on an atomic flag to keep the pool in a known state, look at its stats, then set the
 * flag and collect the results. Jobs capture locals by reference, so these must outlive them.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "testing/eventually.hpp"
#include "vorn-io/syscall_pool.hpp"

namespace vorn::io {
namespace {

using namespace std::chrono_literals;

using testing_support::eventually;

// The ten-second default keeps idle workers around for the length of a short test; tests about
// workers ending pass their own time.
SyscallPool::Options options_for(std::size_t max_threads,
                                 std::chrono::milliseconds idle = std::chrono::seconds(10)) {
  SyscallPool::Options options;
  options.max_threads = max_threads;
  options.idle_timeout = idle;
  return options;
}

// An unset value gives two threads for each hardware thread, so 8 gives 16, and 4 when the
// hardware count is 0, meaning unknown. A bad value falls back to that same default: 129 gives 16
// here, not the ceiling of 128.
TEST(IoPoolSize, ValuesAndDiagnostics) {
  struct Case {
    std::optional<std::string_view> value;
    unsigned hw;
    std::uint64_t size;
    std::string diagnostic;
  } cases[] = {
      {std::nullopt, 8, 16, ""},
      {std::nullopt, 4, 8, ""},
      {std::nullopt, 1, 2, ""},
      {std::nullopt, 0, 4, ""},
      {"128", 8, 128, ""},
      {" 12 ", 8, 12, ""},
      {"+2", 8, 2, ""},
      {"129", 8, 16,
       "vorn-io: VORN_IO_POOL_THREADS of 129 exceeds the 128-thread ceiling; using the default "
       "pool size instead"},
      {"0", 8, 16,
       "vorn-io: VORN_IO_POOL_THREADS must be at least 1; a pool of 0 threads runs nothing; using "
       "the default pool size instead"},
      {"12x", 8, 16,
       "vorn-io: unsupported VORN_IO_POOL_THREADS \"12x\": invalid digit (expected a whole number "
       "of threads); using the default pool size instead"},
      {"-3", 8, 16,
       "vorn-io: unsupported VORN_IO_POOL_THREADS \"-3\": invalid digit (expected a whole number "
       "of threads); using the default pool size instead"},
      {"", 8, 16,
       "vorn-io: unsupported VORN_IO_POOL_THREADS \"\": empty value (expected a whole number of "
       "threads); using the default pool size instead"},
      {"99999999999999999999", 8, 16,
       "vorn-io: unsupported VORN_IO_POOL_THREADS \"99999999999999999999\": number too large for "
       "64 bits (expected a whole number of threads); using the default pool size instead"},
  };
  for (const auto& c : cases) {
    std::string diagnostic;
    EXPECT_EQ(io_pool_size_from(c.value, c.hw, &diagnostic), c.size) << c.value.value_or("unset");
    EXPECT_EQ(diagnostic, c.diagnostic);
  }
}

TEST(SyscallPool, JobsBeyondTheCeilingQueueAndRunInOrder) {
  auto pool = SyscallPool::create(options_for(1));
  std::mutex mu;
  std::vector<int> order;
  std::atomic<bool> release{false};
  // Occupies the only slot, so the five jobs below have to queue until the flag is set.
  auto blocker = pool->spawn([&] {
    while (!release.load()) std::this_thread::sleep_for(1ms);
    return 0;
  });
  std::vector<PoolTask<int>> tasks;
  for (int i = 0; i < 5; ++i) {
    tasks.push_back(pool->spawn([&, i] {
      std::lock_guard lock(mu);
      order.push_back(i);
      return i;
    }));
  }
  EXPECT_EQ(pool->stats().live, 1u);
  // At least five, since the blocker may still have been in the queue when the others arrived.
  EXPECT_GE(pool->stats().queue_high_water, 5u);
  release = true;
  blocker.wait();
  for (int i = 0; i < 5; ++i) EXPECT_EQ(tasks[i].wait(), i);
  // With a single worker the jobs run one after another, so the recorded order is the order of the
  // queue.
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(pool->stats().threads_high_water, 1u);
}

// Inline runs and the workers' jobs share one ceiling: callers beyond it wait their turn.
TEST(SyscallPool, RunOnTheCallerKeepsTheCeiling) {
  auto pool = SyscallPool::create(options_for(2));
  std::atomic<int> running{0};
  std::atomic<int> most{0};
  auto body = [&] {
    const int now = ++running;
    int seen = most.load();
    // Raises the maximum to now. A failed exchange reloads seen, so the loop ends once another
    // thread has recorded a value at least as high.
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    std::this_thread::sleep_for(2ms);
    --running;
    return now;
  };
  std::vector<std::thread> callers;
  std::vector<PoolTask<int>> queued;
  std::mutex mu;
  for (int i = 0; i < 8; ++i) {
    callers.emplace_back([&, i] {
      for (int k = 0; k < 20; ++k) {
        // The sum shifts the choice from caller to caller, so in each round some spawn while
        // others run inline and both kinds compete for the two slots.
        if ((i + k) % 3 == 0) {
          std::lock_guard lock(mu);
          queued.push_back(pool->spawn(body));
        } else {
          EXPECT_GE(pool->run(body), 1);
        }
      }
    });
  }
  for (auto& t : callers) t.join();
  // The callers are joined, so nothing is added any more and the vector can be read without the
  // lock.
  for (auto& t : queued) EXPECT_GE(t.wait(), 1);
  EXPECT_LE(most.load(), 2);
  EXPECT_GE(most.load(), 1);
}

// A free slot runs the call on the calling thread; a full pool queues it behind the running
// job, and the worker waiting for that slot is woken when the inline call gives it back.
TEST(SyscallPool, RunInlineAndQueuedBehindAFullPool) {
  // Workers never end on their own here: a lost wake-up would hang, not slip through late.
  auto pool = SyscallPool::create(options_for(1, std::chrono::hours(1)));
  std::thread::id ran_on;
  EXPECT_EQ(pool->run([&] {
    ran_on = std::this_thread::get_id();
    return 3;
  }),
            3);
  EXPECT_EQ(ran_on, std::this_thread::get_id());
  // Running inline used the slot without starting a worker.
  EXPECT_EQ(pool->stats().live, 0u);

  std::atomic<bool> inside{false};
  std::atomic<bool> release{false};
  std::thread holder([&] {
    pool->run([&] {
      inside = true;
      while (!release.load()) std::this_thread::sleep_for(1ms);
      return 0;
    });
  });
  ASSERT_TRUE(eventually([&] { return inside.load(); }));
  auto queued = pool->spawn([] { return 4; });
  // The queued job has a worker, but the holder's inline call has the only slot, so that worker
  // sits idle until the slot is given back.
  ASSERT_TRUE(eventually([&] { return pool->stats().idle == 1; }));
  EXPECT_FALSE(queued.is_finished());
  std::thread::id second;
  // This call may run inline or queue, depending on when the slot comes free. Either is accepted;
  // the check at the end only asks that it ran on some thread.
  std::thread waiter([&] {
    EXPECT_EQ(pool->run([&] {
      second = std::this_thread::get_id();
      return 5;
    }),
              5);
  });
  release = true;
  holder.join();
  EXPECT_EQ(queued.wait(), 4);
  waiter.join();
  // A default-constructed id stands for no thread, so a different value shows that the body ran.
  EXPECT_NE(second, std::thread::id());
}

TEST(SyscallPool, IdleWorkerIsReusedBeforeStartingAnother) {
  std::atomic<int> started{0};
  SyscallPool::Options options;
  options.max_threads = 8;
  // The hook starts the thread itself and returns 0 for success, which lets the test count how
  // many starts the pool asks for.
  options.start_thread = [&](const std::string& name, std::function<void()> body) {
    ++started;
    std::thread(std::move(body)).detach();
    (void)name;
    return 0;
  };
  auto pool = SyscallPool::create(options);
  EXPECT_EQ(pool->spawn([] { return 1; }).wait(), 1);
  // The result can be ready before the worker has gone idle. Without this wait the second spawn
  // could find no idle worker and start another.
  ASSERT_TRUE(eventually([&] { return pool->stats().idle == 1; }));
  EXPECT_EQ(pool->spawn([] { return 2; }).wait(), 2);
  EXPECT_EQ(started.load(), 1);
}

TEST(SyscallPool, FailedThreadStartRunsTheJobOnTheSubmitter) {
  SyscallPool::Options options;
  // A non-zero errno value tells the pool that no thread was started.
  options.start_thread = [](const std::string&, std::function<void()>) { return EAGAIN; };
  auto pool = SyscallPool::create(options);
  std::thread::id ran_on;
  auto task = pool->spawn([&] {
    ran_on = std::this_thread::get_id();
    return 7;
  });
  // The job ran inside spawn, so the task is finished before anyone waits on it.
  EXPECT_TRUE(task.is_finished());
  EXPECT_EQ(task.wait(), 7);
  EXPECT_EQ(ran_on, std::this_thread::get_id());
  EXPECT_EQ(pool->stats().live, 0u);
}

TEST(SyscallPool, IdleWorkersEndAfterTheTimeout) {
  auto pool = SyscallPool::create(options_for(4, 20ms));
  std::vector<PoolTask<int>> tasks;
  std::atomic<bool> release{false};
  for (int i = 0; i < 3; ++i) {
    tasks.push_back(pool->spawn([&] {
      while (!release.load()) std::this_thread::sleep_for(1ms);
      return 0;
    }));
  }
  // The three jobs block, so none of their workers can be reused and each spawn needs a new one,
  // still below the ceiling of four.
  EXPECT_EQ(pool->stats().live, 3u);
  release = true;
  for (auto& t : tasks) t.wait();
  EXPECT_TRUE(eventually([&] { return pool->stats().live == 0; }));
  // With no worker left, the pool must be able to start a fresh one.
  EXPECT_EQ(pool->spawn([] { return 5; }).wait(), 5);
}

// With no idle time at all, workers give up the moment the queue looks empty: a job queued
// while one is deciding to end must still find a worker.
TEST(SyscallPool, WorkersEndingWhileJobsArriveStrandNoJob) {
  auto pool = SyscallPool::create(options_for(2, 0ms));
  std::vector<std::thread> submitters;
  std::atomic<int> stranded{0};
  for (int t = 0; t < 4; ++t) {
    submitters.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        // Each job returns a number of its own, as i stays below 1000, so a result that reached
        // the wrong task would be noticed.
        auto task = pool->spawn([=] { return t * 1000 + i; });
        // Polling with a limit turns a lost job into a counted failure, where wait would block for
        // good.
        if (!eventually([&] { return task.is_finished(); })) {
          ++stranded;
          return;
        }
        if (task.wait() != t * 1000 + i) ++stranded;
      }
    });
  }
  for (auto& s : submitters) s.join();
  EXPECT_EQ(stranded.load(), 0);
}

TEST(SyscallPool, ExceptionInAJobReachesTheWaiterAndSparesTheWorker) {
  auto pool = SyscallPool::create(options_for(1));
  auto bad = pool->spawn([]() -> int { throw std::runtime_error("boom"); });
  EXPECT_THROW(bad.wait(), std::runtime_error);
  // The ceiling is one, so a worker lost to the exception but still counted would leave this job
  // waiting.
  EXPECT_EQ(pool->spawn([] { return 3; }).wait(), 3);
}

TEST(SyscallPool, DroppedTaskStillRuns) {
  auto pool = SyscallPool::create(options_for(2));
  // Declared outside the inner scope because the job may write to it after its task has been
  // dropped.
  std::atomic<bool> ran{false};
  {
    auto t = pool->spawn([&] {
      ran = true;
      return 0;
    });
  }
  EXPECT_TRUE(eventually([&] { return ran.load(); }));
}

TEST(SyscallPool, WorkersAreNamedFromOneCounter) {
  auto pool = SyscallPool::create(options_for(1));
  std::string name = pool->spawn([] {
                           // Linux thread names take at most 16 bytes, including the final zero.
                           char buf[16] = {};
                           pthread_getname_np(pthread_self(), buf, sizeof buf);
                           return std::string(buf);
                         })
                         .wait();
  EXPECT_EQ(name.rfind("vorn-io-", 0), 0u) << name;
  // The prefix is 8 characters long, so something must follow it.
  EXPECT_GT(name.size(), 8u);
}

}  // namespace
}  // namespace vorn::io
