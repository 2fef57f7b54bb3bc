/*
 * Exercises the runtimes, call contexts, cancellable sleeps, shutdown steps and background-task
 * tracking with real threads. Tests that need a runtime of their own create one with a private
 * number counter and shut it down at the end; others share the process-wide main runtime and leave
 * it running. Tokens and joins steer the timing, with short sleeps where a task just has to be
 * still running. Complete shutdowns run inside EXPECT_EXIT blocks: the child installs hooks, calls
 * the shutdown and prints markers to stderr, and the parent matches their order against a pattern.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <facilities/runtime/thread_name.hpp>
#include <facilities/runtime/thread_pool.hpp>

#include "testing/thread_names.hpp"
#include "vorn-base/call_context.hpp"
#include "vorn-base/log.hpp"
#include "vorn-base/runtime.hpp"
#include "vorn-base/shutdown.hpp"

namespace vorn::base {
namespace {

namespace rt = facilities::runtime;
using namespace std::chrono_literals;

// Stored as the call context; tests look it up by this type.
struct Call {
  std::string name;
};
// Has the same layout as Call but is a distinct type, so looking it up while a Call is stored must
// give null.
struct OtherContext {
  std::string name;
};

// Workers and blocking threads draw their numbers from one counter. Three workers take 0 to 2 at
// creation, so the first blocking thread becomes "tst-3" rather than starting a sequence of its
// own.
TEST(Runtime, ThreadsAreNumberedAcrossWorkersAndBlockingThreads) {
  std::atomic<std::uint64_t> counter{0};
  Runtime runtime = Runtime::create({"tst-", 3, 2, 10s}, &counter);
  RuntimeHandle handle = runtime.handle();
  EXPECT_EQ(counter.load(), 3u);  // every worker named at creation

  // Guards worker_names, which tasks on several workers fill at once.
  std::mutex mu;
  std::set<std::string> worker_names;
  std::vector<rt::JoinHandle<void>> tasks;
  for (int i = 0; i < 30; ++i) {
    tasks.push_back(handle.spawn([&] {
      std::lock_guard lock(mu);
      worker_names.insert(rt::current_thread_name());
    }));
  }
  // Joining every task first is what allows the loop below to read worker_names without the lock.
  for (auto& t : tasks) ASSERT_TRUE(t.join().has_value());
  for (const auto& name : worker_names) {
    // The set is not required to hold all three names: which workers pick up the 30 tasks is up to
    // scheduling.
    EXPECT_TRUE(name == "tst-0" || name == "tst-1" || name == "tst-2") << name;
  }
  auto blocking_name = handle.spawn_blocking([] { return rt::current_thread_name(); }).join();
  ASSERT_TRUE(blocking_name.has_value());
  EXPECT_EQ(*blocking_name, "tst-3");
  EXPECT_TRUE(runtime.shutdown(5s));
  EXPECT_TRUE(handle.is_shut_down());
  // A spawn on a stopped runtime still returns a handle that can be joined. Its join reports
  // cancellation instead of blocking or running the closure.
  auto after = handle.spawn([] { return 1; }).join();
  ASSERT_FALSE(after.has_value());
  EXPECT_TRUE(after.error().is_cancelled());
}

// A join made from another pool's thread may run the awaited task on that thread. This checks that
// such help neither renames the thread nor takes a number from the runtime's counter.
TEST(Runtime, AForeignPoolThreadRunningOurTaskKeepsItsName) {
  std::atomic<std::uint64_t> counter{0};
  Runtime runtime = Runtime::create({"own-", 1, 1, 10s}, &counter);
  rt::ThreadPool other = rt::ThreadPool::fixed("other", 1);
  auto names = rt::spawn(other, [&] {
                 // Hold the runtime's only worker so the joiner below runs the task itself.
                 rt::CancellationToken hold;
                 auto blocker = runtime.handle().spawn([&] { hold.wait(); });
                 auto inner = runtime.handle().spawn([] { return rt::current_thread_name(); });
                 // The token is cancelled only after this join, so a joiner that merely waited for
                 // the occupied worker would hang here.
                 auto got = inner.join();
                 hold.cancel();
                 (void)blocker.join();
                 // Gives two names separated by a space: the one seen inside the task, then the
                 // one this thread has afterwards. The check below reads the second.
                 return got.value_or("failed") + " " + rt::current_thread_name();
               }).join();
  ASSERT_TRUE(names.has_value());
  // Whoever ran it, the foreign thread was not renamed and no number was used up.
  EXPECT_EQ(names->substr(names->find(' ') + 1), "other");
  // The single worker took number 0 at creation, so the counter must still stand at 1.
  EXPECT_EQ(counter.load(), 1u);
  other.shutdown(5s);
  runtime.shutdown(5s);
}

TEST(Runtime, MainHandleIsCreatedOnceAndSharedByEveryCaller) {
  RuntimeHandle a = main_runtime_handle();
  std::vector<std::thread> threads;
  std::atomic<int> same{0};
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      // Four threads ask at the same time, and each must get a handle to the runtime that a
      // already refers to.
      if (main_runtime_handle().same_as(a)) ++same;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(same.load(), 4);
  auto name = a.block_on([] { return rt::current_thread_name(); });
  ASSERT_TRUE(name.has_value());
  // A result of 0 from rfind with start position 0 means "begins with"; the number after the
  // prefix depends on which thread ran the closure.
  EXPECT_EQ(name->rfind("vorn-main-", 0), 0u) << *name;
}

TEST(CallContext, FollowsSpawnedWorkAndChecksTheType) {
  EXPECT_EQ(current_execution_context<Call>(), nullptr);
  auto ctx = std::make_shared<const Call>(Call{"status"});
  with_call_context(ctx, [&] {
    // Comparing the shared pointers checks that the very same object is handed out, not an equal
    // copy.
    EXPECT_EQ(current_execution_context<Call>(), ctx);
    EXPECT_EQ(current_execution_context<OtherContext>(), nullptr);

    auto seen = spawn_in_call_context([] {
                  // A task spawned inside a task keeps the context too.
                  auto inner =
                      spawn_in_call_context([] { return current_execution_context<Call>(); });
                  auto got = inner.join();
                  return got.has_value() ? *got : nullptr;
                }).join();
    ASSERT_TRUE(seen.has_value());
    // The pointer has passed through two nested spawns and must still be the caller's own object.
    EXPECT_EQ(*seen, ctx);

    TaskSet<std::string> set;
    for (int i = 0; i < 3; ++i) {
      set.spawn([] {
        auto c = current_execution_context<Call>();
        // Gives "none" when the context is lost, so the comparison below fails with a readable
        // value instead of dereferencing null.
        return c ? c->name : std::string("none");
      });
    }
    int results = 0;
    // Two layers come back: the outer optional is empty once no task is left, which ends the loop,
    // and the inner result tells whether that task succeeded.
    while (auto r = set.join_next()) {
      ASSERT_TRUE(r->has_value());
      EXPECT_EQ(**r, "status");
      ++results;
    }
    EXPECT_EQ(results, 3);
  });
  // The context lasts just as long as the with_call_context call. Work spawned after it sees null
  // as well.
  EXPECT_EQ(current_execution_context<Call>(), nullptr);
  auto outside = spawn_in_call_context([] { return current_execution_context<Call>(); }).join();
  ASSERT_TRUE(outside.has_value());
  EXPECT_EQ(*outside, nullptr);
}

// Both tasks are parked on the token while the handle goes out of scope. If dropping it cancelled
// the task, done would never reach 2 and the polling loop would not end. That loop also keeps the
// captured locals alive until both tasks have counted.
TEST(CallContext, DroppedHandleAndDetachedSpawnLeaveTheTaskRunning) {
  std::atomic<int> done{0};
  rt::CancellationToken release;
  {
    auto dropped = spawn_in_call_context([&] {
      release.wait();
      ++done;
    });
  }
  spawn_detached([&] {
    release.wait();
    ++done;
  });
  release.cancel();
  while (done.load() < 2) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(done.load(), 2);
}

// An exception leaving a task does not reach the thread that joins. It arrives as a failed result,
// marked as panicked, with the exception's text as its message.
TEST(CallContext, TaskSetReportsAThrowingTaskAsAJoinFailure) {
  TaskSet<int> set;
  set.spawn([]() -> int { throw std::runtime_error("broken"); });
  auto r = set.join_next();
  ASSERT_TRUE(r.has_value());
  ASSERT_FALSE(r->has_value());
  EXPECT_TRUE(r->error().is_panicked());
  EXPECT_EQ(r->error().message, "broken");
}

TEST(Sleep, ZeroReturnsAndCancellationWakes) {
  // True means the full time passed; a sleep cut short by cancellation returns false.
  EXPECT_TRUE(sleep(0ns));
  EXPECT_TRUE(sleep(1ms));
  auto task = main_runtime_handle().spawn([] { return sleep(std::chrono::hours(1)); });
  task.cancel();
  auto r = task.join();
  // Cancelled before it started, or woken by the cancellation: either way it did not sleep.
  if (r.has_value()) {
    EXPECT_FALSE(*r);
  }
}

TEST(ShutdownStep, FinishedAndAbandonedSteps) {
  EXPECT_TRUE(run_shutdown_step([](const rt::CancellationToken&) {}, 10s));

  // The closure may outlive the step that gave up on it, and it holds this flag by reference. The
  // loop after the step waits for the write before the flag goes out of scope.
  std::atomic<bool> saw_cancel{false};
  EXPECT_FALSE(run_shutdown_step(
      [&](const rt::CancellationToken& token) {
        token.wait();
        saw_cancel = true;
      },
      20ms));
  while (!saw_cancel.load()) std::this_thread::sleep_for(1ms);

  // An overflowing deadline never expires.
  EXPECT_TRUE(
      run_shutdown_step([](const rt::CancellationToken&) {}, std::chrono::milliseconds::max()));
}

// Every other worker of the caller's runtime is busy until the step returns: the close must not
// wait for one of them.
TEST(ShutdownStep, FromABusyWorkerRunsOnTheCallingThread) {
  std::atomic<std::uint64_t> counter{0};
  Runtime runtime = Runtime::create({"busy-", 3, 1, 10s}, &counter);
  rt::CancellationToken step_done;
  std::vector<rt::JoinHandle<void>> busy;
  // These two tasks and the step's own task occupy all three workers. A close queued for another
  // worker would find none free, because step_done is cancelled only after the step returns.
  for (int i = 0; i < 2; ++i) busy.push_back(runtime.handle().spawn([&] { step_done.wait(); }));
  auto step = runtime.handle().spawn([&] {
    const auto caller = std::this_thread::get_id();
    std::thread::id ran_on;
    const bool finished = run_shutdown_step(
        [&](const rt::CancellationToken&) { ran_on = std::this_thread::get_id(); }, 60s);
    // Frees the two parked workers; it must come after the step for the runtime to be fully busy
    // during it.
    step_done.cancel();
    return finished && ran_on == caller;
  });
  auto r = step.join();
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(*r);
  for (auto& b : busy) (void)b.join();

  // A close that outlives its limit there is told to stop and the step reports it.
  auto late = runtime.handle().spawn([] {
    std::atomic<bool> saw_cancel{false};
    const bool finished = run_shutdown_step(
        [&](const rt::CancellationToken& token) {
          token.wait();
          saw_cancel = true;
        },
        20ms);
    // The flag is read straight after the step returns, with no polling, so the close must have
    // finished by then. That differs from the abandoned close in the test above.
    return !finished && saw_cancel.load();
  });
  auto l = late.join();
  ASSERT_TRUE(l.has_value());
  EXPECT_TRUE(*l);
  runtime.shutdown(10s);
}

// Called from the sole thread of a foreign pool, the step runs its close on a main-runtime thread,
// as the name prefix shows.
TEST(ShutdownStep, FromAOneThreadPoolRunsOnAWaitThread) {
  rt::ThreadPool single = rt::ThreadPool::fixed("single", 1);
  auto where = rt::spawn(single, [] {
                 std::string name;
                 bool finished = run_shutdown_step(
                     [&](const rt::CancellationToken&) { name = rt::current_thread_name(); }, 10s);
                 // The name is read only when the close finished; after a timeout the closure
                 // could still be writing it.
                 return finished ? name : std::string("timed out");
               }).join();
  ASSERT_TRUE(where.has_value());
  EXPECT_EQ(where->rfind("vorn-main-", 0), 0u) << *where;
  single.shutdown(5s);
}

TEST(BackgroundTasks, DrainWaitsForEveryTrackedTask) {
  std::atomic<int> finished{0};
  for (int i = 0; i < 5; ++i) {
    track_background_task(main_runtime_handle().spawn([&] {
      std::this_thread::sleep_for(2ms);
      ++finished;
    }));
  }
  drain_background_tasks();
  EXPECT_EQ(finished.load(), 5);
  // A second drain with nothing left to wait for must return at once.
  drain_background_tasks();
}

using testing_support::thread_named;

// The whole shutdown runs once per process, so it runs in a re-executed child.
void record_log(std::uint32_t level, std::string_view target, std::string_view message, void*) {
  // The views need not end in a NUL, so their lengths are passed as precisions. A level 4 message
  // with target vorn starts with "[log 4 vorn] ".
  std::fprintf(stderr, "[log %u %.*s] %.*s\n", level, static_cast<int>(target.size()),
               target.data(), static_cast<int>(message.size()), message.data());
}

// Hooks are registered as connections, storage, trees, yet must run as trees, storage,
// connections: the stage sets the order, not the registration. The markers must follow one another
// directly in stderr, so a log line between them would also fail the match. After the shutdown the
// main handle is still the same one, so no second runtime replaces the stopped one.
TEST(RuntimeShutdownDeathTest, StepsRunInOrderAndRuntimesStop) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        set_log_callback(record_log, nullptr);
        auto note = [](const char* what) {
          // Builds the first half of a hook: it prints its marker when the shutdown asks for the
          // close operation, then hands back one that does nothing.
          return [what]() -> std::optional<CloseOperation> {
            std::fprintf(stderr, "<%s>", what);
            return CloseOperation([](const rt::CancellationToken&) {});
          };
        };
        set_shutdown_hook(ShutdownStage::Connections,
                          {note("connections"), [] { std::fprintf(stderr, "<unlock>"); }});
        set_shutdown_hook(ShutdownStage::StorageHandles, {note("storage"), {}});
        set_shutdown_hook(ShutdownStage::RevisionTrees, {note("trees"), {}});
        RuntimeHandle main = main_runtime_handle();
        std::atomic<bool> tracked_done{false};
        track_background_task(main.spawn([&] {
          // Keeps the task running when the shutdown starts, so "<tracked 1>" shows that it was
          // waited for.
          std::this_thread::sleep_for(20ms);
          tracked_done = true;
        }));
        runtime_shutdown();
        std::fprintf(stderr, "<tracked %d>", tracked_done.load() ? 1 : 0);
        std::fprintf(stderr, "<main down %d>", main.is_shut_down() ? 1 : 0);
        std::fprintf(stderr, "<same %d>", main_runtime_handle().same_as(main) ? 1 : 0);
        std::fflush(stderr);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0),
      "<trees><storage><connections><unlock><tracked 1><main down 1><same 1>");
}

// One stage that does not finish must not block the rest. The storage limit is cut to 50 ms, its
// close waits until the token is cancelled, and the expected output has the timeout message first
// and the connections marker after it.
TEST(RuntimeShutdownDeathTest, AHangingStepIsAbandonedWithItsMessage) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        set_log_callback(record_log, nullptr);
        set_shutdown_hook(
            ShutdownStage::StorageHandles,
            {[]() -> std::optional<CloseOperation> {
               return CloseOperation([](const rt::CancellationToken& token) { token.wait(); });
             },
             {}});
        set_shutdown_hook(ShutdownStage::Connections,
                          {[]() -> std::optional<CloseOperation> {
                             std::fprintf(stderr, "<connections>");
                             return CloseOperation([](const rt::CancellationToken&) {});
                           },
                           {}});
        ShutdownTimeouts short_limits;
        short_limits.storage_handles = 50ms;
        runtime_shutdown_with(short_limits);
        std::fflush(stderr);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0),
      "\\[log 4 vorn\\] Timed out closing storage handles during shutdown; in-flight writes may "
      "be incomplete\n<connections>");
}

TEST(RuntimeShutdownDeathTest, DrainsTasksAddedWhileDrainingThenStopsTheNetRuntime) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        RuntimeHandle main = main_runtime_handle();
        RuntimeHandle net = net_runtime_handle();
        std::atomic<int> done{0};
        rt::CancellationToken release;
        // The first task tracks a second one of the net runtime only once the drain waits on
        // it; the drain must wait for that one too.
        track_background_task(main.spawn([&, net] {
          // Parks the first task until the shutdown thread exists, so the second task is tracked
          // during the shutdown and not before it.
          release.wait();
          track_background_task(net.spawn([&] {
            // Makes the second task outlast the first; a drain that knew only the tasks present at
            // its start could print "<done 1>".
            std::this_thread::sleep_for(5ms);
            ++done;
          }));
          ++done;
        }));
        // Released once the shutdown's own thread exists, which starts with the drain.
        std::thread releaser([&] {
          while (!thread_named("vorn-shutdown")) std::this_thread::sleep_for(1ms);
          release.cancel();
        });
        runtime_shutdown();
        releaser.join();
        std::fprintf(stderr, "<done %d>", done.load());
        std::fprintf(stderr, "<net down %d>", net.is_shut_down() ? 1 : 0);
        std::fprintf(stderr, "<net spawn %d>", net.spawn([] { return 1; }).join().has_value());
        std::fflush(stderr);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "<done 2><net down 1><net spawn 0>");
}

// A hook may answer that there is nothing to close. The step is then skipped, but the hook's
// second function still runs and prints "<end>".
TEST(RuntimeShutdownDeathTest, HookWithNothingToCloseSkipsTheStep) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        set_shutdown_hook(ShutdownStage::Connections,
                          {[]() -> std::optional<CloseOperation> { return std::nullopt; },
                           [] { std::fprintf(stderr, "<end>"); }});
        runtime_shutdown();
        // The net runtime was never asked for, so the shutdown did not create it.
        std::fprintf(stderr, "<net taken %d>", take_net_runtime() ? 1 : 0);
        std::fflush(stderr);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "<end><net taken 0>");
}

}  // namespace
}  // namespace vorn::base
