#include "facilities/runtime/thread_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "facilities/runtime/spawn.hpp"
#include "facilities/runtime/task_set.hpp"
#include "facilities/runtime/thread_name.hpp"
#include "testing/eventually.hpp"

namespace rt = facilities::runtime;
using testing_support::eventually;
using namespace std::chrono_literals;

namespace {

// Spawns a chain of `depth` tasks, each joining the next, on the pool it runs on.
int nested(int depth) {
  if (depth == 0) return 0;
  auto child = rt::spawn([depth] { return nested(depth - 1); });
  return 1 + child.join().value();
}

TEST(FixedPool, NestedJoinsOnOneThreadDoNotDeadlock) {
  auto pool = rt::ThreadPool::fixed("nest", 1);
  auto h = rt::spawn(pool, [] { return nested(50); });
  auto r = h.join();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, 50);
}

TEST(FixedPool, FanOutAndJoinFromInsideTwoThreadPool) {
  auto pool = rt::ThreadPool::fixed("fan", 2);
  auto h = rt::spawn(pool, [] {
    std::vector<rt::JoinHandle<int>> kids;
    for (int i = 0; i < 64; ++i) kids.push_back(rt::spawn([i] { return nested(3) + i; }));
    int sum = 0;
    for (auto& k : kids) sum += k.join().value();
    return sum;
  });
  EXPECT_EQ(h.join().value(), 64 * 3 + 63 * 64 / 2);
}

TEST(FixedPool, CurrentReportsOwningPool) {
  auto pool = rt::ThreadPool::fixed("cur", 2);
  EXPECT_FALSE(rt::PoolHandle::current().has_value());
  auto h = rt::spawn(pool, [] {
    auto cur = rt::PoolHandle::current();
    return cur ? cur->name() : std::string("none");
  });
  EXPECT_EQ(h.join().value(), "cur");
  EXPECT_EQ(pool.handle().kind(), rt::PoolKind::Fixed);
  EXPECT_EQ(pool.handle().max_threads(), 2u);
}

TEST(ThreadName, CutsAtFifteenBytesWithoutSplittingCharacters) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"short", "short"},
      {"exactly-15-byte", "exactly-15-byte"},
      {"vorn-network-worker", "vorn-network-wo"},
      {"abcdefghijklmn\xc3\xa9", "abcdefghijklmn"},  // é would straddle byte 15
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(rt::cut_thread_name(c.in), c.out) << c.in;
}

TEST(ThreadName, PoolThreadsBearTheCutPrefix) {
  auto pool = rt::ThreadPool::fixed(
      rt::FixedPoolOptions{.name = "io", .thread_name = "vorn-io-pool-worker", .threads = 2});
  EXPECT_EQ(pool.handle().thread_name(), "vorn-io-pool-wo");
  auto h = rt::spawn(pool, [] { return rt::current_thread_name(); });
  EXPECT_EQ(h.join().value(), "vorn-io-pool-wo");
}

TEST(Shutdown, CancelsQueuedTasksAndSignalsRunningOnes) {
  auto pool = rt::ThreadPool::fixed("shut", 1);
  std::atomic<bool> started{false};
  auto running = rt::spawn(pool, [&](const rt::CancellationToken& token) {
    started = true;
    token.wait();
    return 7;
  });
  ASSERT_TRUE(eventually([&] { return started.load(); }));
  auto queued = rt::spawn(pool, [] { return 1; });
  EXPECT_TRUE(pool.shutdown(std::chrono::milliseconds(30'000)));
  EXPECT_EQ(running.join().value(), 7);
  auto q = queued.join();
  ASSERT_FALSE(q.has_value());
  EXPECT_TRUE(q.error().is_cancelled());
  EXPECT_EQ(q.error().message, "pool shut down");
  EXPECT_TRUE(pool.handle().is_shut_down());
  EXPECT_EQ(pool.handle().counters().threads_alive, 0u);

  auto late = rt::spawn(pool, [] { return 2; });
  auto l = late.join();
  ASSERT_FALSE(l.has_value());
  EXPECT_TRUE(l.error().is_cancelled());
}

// A body that holds what holds its handle (a connection keeping its start-up task) forms a
// cycle that only running the body broke: a task the pool dropped, or one whose token was
// cancelled before it ran, kept both alive for good.
TEST(Shutdown, ABodyThatNeverRanLetsItsCapturesGo) {
  struct Owner {
    std::optional<rt::JoinHandle<void>> task;
  };
  for (const bool by_token : {false, true}) {
    SCOPED_TRACE(by_token ? "token cancelled before it ran" : "dropped by the shutdown");
    auto pool = rt::ThreadPool::fixed("drop", 1);
    std::atomic<bool> release{false};
    auto blocker = rt::spawn(pool, [&] {
      while (!release.load()) std::this_thread::sleep_for(1ms);
    });
    std::weak_ptr<Owner> seen;
    {
      auto owner = std::make_shared<Owner>();
      seen = owner;
      rt::CancellationToken token;
      owner->task.emplace(rt::spawn(pool, token, [owner] { (void)owner; }));
      if (by_token) token.cancel();
    }
    release = true;
    if (!by_token) {
      EXPECT_TRUE(pool.shutdown(std::chrono::milliseconds(30'000)));
    } else {
      blocker.join();
      EXPECT_TRUE(eventually([&] { return seen.expired(); }));
    }
    EXPECT_TRUE(seen.expired());
  }
}
TEST(Shutdown, ReportsTimeoutWhenATaskIgnoresItsToken) {
  auto pool = rt::ThreadPool::fixed("stuck", 1);
  rt::CancellationToken release;
  std::atomic<bool> started{false};
  auto h = rt::spawn(pool, [&] {
    started = true;
    release.wait();
  });
  ASSERT_TRUE(eventually([&] { return started.load(); }));
  EXPECT_FALSE(pool.shutdown(std::chrono::milliseconds(1)));
  release.cancel();
  EXPECT_TRUE(h.join().has_value());
}

TEST(Shutdown, DestructionAfterTimedOutShutdownDoesNotWaitAgain) {
  rt::CancellationToken release;
  std::atomic<bool> started{false};
  rt::JoinHandle<void> h;
  {
    auto pool = rt::ThreadPool::fixed("stuck2", 1);
    h = rt::spawn(pool, [&] {
      started = true;
      release.wait();
    });
    ASSERT_TRUE(eventually([&] { return started.load(); }));
    EXPECT_FALSE(pool.shutdown(std::chrono::milliseconds(1)));
  }
  // Reaching this line while the task still blocks shows the destructor did not wait.
  EXPECT_FALSE(h.is_finished());
  release.cancel();
  EXPECT_TRUE(h.join().has_value());
}

TEST(Shutdown, FromOwnThreadDoesNotWaitForItself) {
  auto pool = rt::ThreadPool::fixed("self", 2);
  auto* p = &pool;
  auto h = rt::spawn(pool, [p] { return p->shutdown(std::chrono::milliseconds(30'000)); });
  EXPECT_TRUE(h.join().value());
}

TEST(ElasticPool, GrowsForBlockedTasksAndRetiresIdleThreads) {
  auto pool = rt::ThreadPool::elastic("elastic", 4, std::chrono::milliseconds(20));
  auto handle = pool.handle();
  EXPECT_EQ(handle.counters().threads_alive, 0u);
  rt::CancellationToken release;
  std::atomic<int> inside{0};
  std::vector<rt::JoinHandle<void>> hs;
  for (int i = 0; i < 6; ++i) {
    hs.push_back(rt::spawn(pool, [&] {
      ++inside;
      release.wait();
    }));
  }
  // Four block at once (the maximum); two wait in the queue.
  ASSERT_TRUE(eventually([&] { return inside.load() == 4; }));
  EXPECT_EQ(handle.counters().threads_alive, 4u);
  EXPECT_EQ(handle.counters().tasks_queued, 2u);
  release.cancel();
  for (auto& h : hs) EXPECT_TRUE(h.join().has_value());
  EXPECT_EQ(inside.load(), 6);
  EXPECT_TRUE(eventually([&] { return handle.counters().threads_alive == 0; }));
  EXPECT_EQ(handle.counters().tasks_run, 6u);
  // Retired threads come back when work does.
  EXPECT_EQ(rt::spawn(pool, [] { return 3; }).join().value(), 3);
}

std::mutex g_rest_mu;
std::map<std::thread::id, int> g_rests;  // rest hook runs per thread

void count_rest() noexcept {
  std::lock_guard lock(g_rest_mu);
  ++g_rests[std::this_thread::get_id()];
}

int rests_of(std::thread::id id) {
  std::lock_guard lock(g_rest_mu);
  auto it = g_rests.find(id);
  return it == g_rests.end() ? 0 : it->second;
}

// A worker that has run out of work runs the rest hook once, on its own thread, and again
// after its next task: the allocator gives back a waiting thread's cache this way.
TEST(Pools, AWorkerThatRunsOutOfWorkRunsTheRestHookOnce) {
  struct Case {
    const char* name;
    rt::ThreadPool (*make)();
  };
  const Case cases[] = {
      {"fixed", [] { return rt::ThreadPool::fixed("rest-f", 1); }},
      {"elastic", [] { return rt::ThreadPool::elastic("rest-e", 1, std::chrono::seconds(30)); }},
  };
  rt::set_worker_rest_hook(&count_rest);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(g_rest_mu);
      g_rests.clear();  // the last case's thread ended, and a new one may reuse its id
    }
    rt::ThreadPool pool = c.make();
    for (int round = 1; round <= 2; ++round) {
      const std::thread::id worker =
          rt::spawn(pool, [] { return std::this_thread::get_id(); }).join().value();
      ASSERT_TRUE(eventually([&] { return rests_of(worker) >= round; })) << "round " << round;
      ASSERT_TRUE(eventually([&] { return pool.handle().counters().threads_idle == 1; }));
      EXPECT_EQ(rests_of(worker), round);
    }
  }
  rt::set_worker_rest_hook(nullptr);
}

std::atomic<int> g_busy_runs{0};
std::atomic<std::thread::id> g_busy_thread{};
void count_busy() noexcept {
  ++g_busy_runs;
  g_busy_thread = std::this_thread::get_id();
}

// A worker that never runs dry never rests: it runs the busy hook after a task once a spell
// has passed, on its own thread, at most once a spell. One that slept and then runs a short
// task has not been busy.
TEST(Pools, AWorkerThatStaysBusyRunsTheBusyHookOnceASpell) {
  // The counts of an earlier run of this test (a repeated run) are not this one's.
  g_busy_runs = 0;
  g_busy_thread = std::thread::id{};
  rt::set_worker_busy_hook(&count_busy);
  rt::ThreadPool pool = rt::ThreadPool::fixed("busy", 1);
  const auto spell = rt::kWorkerBusySpell;
  const auto start = std::chrono::steady_clock::now();
  std::vector<rt::JoinHandle<std::thread::id>> tasks;
  for (int i = 0; i < 30; ++i) {
    tasks.push_back(rt::spawn(pool, [spell] {
      std::this_thread::sleep_for(spell / 10);
      return std::this_thread::get_id();
    }));
  }
  std::thread::id worker;
  for (auto& t : tasks) worker = t.join().value();
  // The hook after the last task runs after its join: counted once the worker is asleep.
  ASSERT_TRUE(eventually([&] { return pool.handle().counters().threads_idle == 1; }));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  const int runs = g_busy_runs.load();
  EXPECT_GE(runs, 2);
  EXPECT_LE(runs, elapsed / spell + 1);
  EXPECT_EQ(g_busy_thread.load(), worker);

  std::this_thread::sleep_for(spell * 2);
  EXPECT_EQ(rt::spawn(pool, [] { return 1; }).join().value(), 1);
  ASSERT_TRUE(eventually([&] {
    const rt::PoolCounters c = pool.handle().counters();
    return c.tasks_run == 31 && c.threads_idle == 1;
  }));
  EXPECT_EQ(g_busy_runs.load(), runs);
  rt::set_worker_busy_hook(nullptr);
}

// A pool that is never shut down (as the process-wide ones) must not keep threads that
// retired unjoined: ThreadSanitizer reports each such thread as leaked when the process ends.
TEST(ElasticPool, RetiredThreadsAreNotLeftBehindByAPoolThatLivesOn) {
  static auto* pool =
      new rt::ThreadPool(rt::ThreadPool::elastic("retire", 3, std::chrono::milliseconds(1)));
  auto handle = pool->handle();
  for (int round = 0; round < 3; ++round) {
    std::vector<rt::JoinHandle<int>> hs;
    for (int i = 0; i < 3; ++i) hs.push_back(rt::spawn(handle, [i] { return i; }));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(hs[i].join().value(), i);
    ASSERT_TRUE(eventually([&] { return handle.counters().threads_alive == 0; }));
  }
  EXPECT_GE(handle.counters().threads_started, 3u);
}

// With no idle time at all, threads retire the moment the queue looks empty: a task queued
// while one is deciding to retire must still find a thread.
TEST(ElasticPool, ThreadsRetiringWhileTasksArriveStrandNoTask) {
  auto pool = rt::ThreadPool::elastic("retiring", 2, std::chrono::milliseconds(0));
  std::vector<std::thread> submitters;
  std::atomic<int> stranded{0};
  for (int t = 0; t < 4; ++t) {
    submitters.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        auto r = rt::spawn(pool, [=] { return t * 1000 + i; }).join_for(std::chrono::seconds(30));
        if (!r || r->value() != t * 1000 + i) ++stranded;
      }
    });
  }
  for (auto& s : submitters) s.join();
  EXPECT_EQ(stranded.load(), 0);
}

TEST(ElasticPool, DoesNotRunTasksOfOthersWhileWaiting) {
  // An elastic thread blocks on join; a second thread runs the child.
  auto pool = rt::ThreadPool::elastic("ewait", 2, std::chrono::milliseconds(1000));
  auto h = rt::spawn(pool, [] {
    auto tid = std::this_thread::get_id();
    auto child = rt::spawn([] { return std::this_thread::get_id(); });
    return child.join().value() != tid;
  });
  EXPECT_TRUE(h.join().value());
}

TEST(DefaultPools, SpawnWithoutPoolUsesDefaults) {
  EXPECT_EQ(rt::spawn([] { return rt::PoolHandle::current()->name(); }).join().value(),
            "qm-worker");
  EXPECT_EQ(rt::spawn_blocking([] { return rt::PoolHandle::current()->name(); }).join().value(),
            "qm-blocking");
  EXPECT_EQ(rt::blocking_pool().kind(), rt::PoolKind::Elastic);
}

}  // namespace

namespace {

// Sleepers woken for a task another worker took must not be counted as on their way: if they
// were, later tasks would sit queued until an idle timeout (here an hour) woke someone.
TEST(Pools, ManyConcurrentSpawnJoinsNeverStall) {
  auto elastic = rt::ThreadPool::elastic("stall-e", 3, std::chrono::hours(1));
  auto fixed = rt::ThreadPool::fixed("stall-f", 3);
  for (const rt::PoolHandle& pool : {elastic.handle(), fixed.handle()}) {
    std::vector<std::thread> threads;
    std::atomic<int> stalled{0};
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 300; ++i) {
          auto h = rt::spawn(pool, [i] { return i; });
          auto r = h.join_for(std::chrono::seconds(30));
          if (!r || r->value() != i) ++stalled;
        }
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(stalled.load(), 0) << pool.name();
  }
}

}  // namespace

namespace {

// A waiter on a fixed pool runs the set's queued tasks itself while the set's pool is busy:
// the records it ran leave that pool's queue, however long its worker stays busy.
TEST(FixedPool, TasksAWaiterRanDoNotPileUpInABusyPoolsQueue) {
  auto busy = rt::ThreadPool::fixed("busy", 1);
  auto waiters = rt::ThreadPool::fixed("waiter", 1);
  rt::CancellationToken release;
  auto blocker = rt::spawn(busy, [&] { release.wait(); });
  ASSERT_TRUE(eventually([&] { return busy.handle().counters().tasks_queued == 0; }));
  auto ran = rt::spawn(waiters, [&] {
    rt::TaskSet<int> set(busy.handle());
    int sum = 0;
    for (int i = 0; i < 20'000; ++i) {
      set.spawn([i] { return i % 7; });
      sum += set.join_next()->value();
    }
    return sum;
  });
  auto sum = ran.join();
  const std::size_t queued = busy.handle().counters().tasks_queued;
  release.cancel();
  ASSERT_TRUE(sum.has_value());
  EXPECT_EQ(*sum, 59'997);
  EXPECT_LE(queued, 2048u);
  EXPECT_TRUE(blocker.join().has_value());
}

}  // namespace
