/*
 * Checks the life of a spawned task through its handle: results, escaped exceptions, cancellation
 * before and during the run, dropping, detaching and timed joins. Tokens named release serve as
 * gates: a task waits on one until the test cancels it, which fixes the order of events without
 * sleeping. Flags set by the body tell the test that a task has really started or finished.
 */
#include "facilities/runtime/join_handle.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>

#include "testing/eventually.hpp"
#include "facilities/runtime/spawn.hpp"
#include "facilities/runtime/thread_pool.hpp"

namespace rt = facilities::runtime;
using testing_support::eventually;
using namespace std::chrono_literals;

namespace {

class JoinHandleTest : public ::testing::Test {
 protected:
  // Tests that need a task to stay queued make their own pool with one thread and block it.
  rt::ThreadPool pool_ = rt::ThreadPool::fixed("join", 2);
};

TEST_F(JoinHandleTest, ReturnsValueAndVoid) {
  auto a = rt::spawn(pool_, [] { return std::string("done"); });
  auto b = rt::spawn(pool_, [] {});
  EXPECT_EQ(a.join().value(), "done");
  EXPECT_TRUE(b.join().has_value());
  // A join that delivers the result uses up the handle.
  EXPECT_FALSE(a.valid());
}

TEST_F(JoinHandleTest, EscapingExceptionBecomesPanicWithItsText) {
  struct Case {
    std::function<int()> body;
    std::string message;
  } cases[] = {
      {[]() -> int { throw std::runtime_error("disk on fire"); }, "disk on fire"},
      {[]() -> int { throw 42; }, "unknown exception"},
  };
  for (auto& c : cases) {
    auto r = rt::spawn(pool_, c.body).join();
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is_panicked());
    // A thrown value that is not a std::exception has no text to carry, so 42 gives the fixed
    // message.
    EXPECT_EQ(r.error().message, c.message);
  }
  // The pool survives its tasks' exceptions.
  EXPECT_EQ(rt::spawn(pool_, [] { return 1; }).join().value(), 1);
}

TEST_F(JoinHandleTest, CancelledRunningTaskSeesItsToken) {
  std::atomic<bool> started{false};
  auto h = rt::spawn(pool_, [&](const rt::CancellationToken& token) {
    started = true;
    token.wait();
    return rt::current_task_token().is_cancelled() ? 1 : 0;
  });
  // Cancelling earlier could catch the task still queued; it would then never run, and join()
  // would return an error instead of 1.
  ASSERT_TRUE(eventually([&] { return started.load(); }));
  EXPECT_FALSE(h.is_finished());
  h.cancel();
  EXPECT_TRUE(h.token().is_cancelled());
  EXPECT_EQ(h.join().value(), 1);
}

TEST_F(JoinHandleTest, CancelBeforeStartNeverRunsAndJoinReturnsAtOnce) {
  auto one = rt::ThreadPool::fixed("busy", 1);
  rt::CancellationToken release;
  // Occupies the pool's only thread, so the next task stays queued.
  auto blocker = rt::spawn(one, [&] { release.wait(); });
  std::atomic<bool> ran{false};
  auto h = rt::spawn(one, [&] { ran = true; });
  h.cancel();
  // The pool's only thread is still blocked; the cancelled task completes anyway.
  auto r = h.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is_cancelled());
  // The blocker returns only after this, so it has to come before joining it.
  release.cancel();
  EXPECT_TRUE(blocker.join().has_value());
  EXPECT_FALSE(ran.load());
}

TEST_F(JoinHandleTest, ParentTokenCancelsQueuedTaskWhileJoinWaits) {
  auto one = rt::ThreadPool::fixed("busy2", 1);
  rt::CancellationToken release;
  auto blocker = rt::spawn(one, [&] { release.wait(); });
  rt::CancellationToken parent;
  auto h = rt::spawn(one, parent, [] { return 5; });
  // Runs on the other pool, since the only thread of this one is blocked and would never reach the
  // cancel.
  auto canceller = rt::spawn(pool_, [&] { parent.cancel(); });
  auto r = h.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is_cancelled());
  release.cancel();
  canceller.join();
  blocker.join();
}

TEST_F(JoinHandleTest, DroppingHandleCancelsButDetachDoesNot) {
  rt::CancellationToken seen_dropped;
  std::atomic<bool> dropped_started{false};
  {
    auto h = rt::spawn(pool_, [&](const rt::CancellationToken& token) {
      dropped_started = true;
      token.wait();
      seen_dropped.cancel();
    });
    // The body must be running before the handle is dropped; cancelled while still queued, it
    // would never set seen_dropped.
    ASSERT_TRUE(eventually([&] { return dropped_started.load(); }));
  }
  // Set only after the body's own token.wait() returned, which shows that dropping the handle
  // cancelled the task.
  EXPECT_TRUE(seen_dropped.wait_for(30s));

  rt::CancellationToken release;
  rt::CancellationToken token_of_detached;
  std::atomic<bool> finished{false};
  // Starts as true, so the false expected below can only have been written by the body.
  std::atomic<bool> was_cancelled{true};
  {
    auto h = rt::spawn(pool_, [&](const rt::CancellationToken& token) {
      release.wait();
      was_cancelled = token.is_cancelled();
      finished = true;
    });
    // Taken before detach(), which leaves the handle invalid.
    token_of_detached = h.token();
    h.detach();
    EXPECT_FALSE(h.valid());
  }
  release.cancel();
  ASSERT_TRUE(eventually([&] { return finished.load(); }));
  EXPECT_FALSE(was_cancelled.load());
  EXPECT_FALSE(token_of_detached.is_cancelled());
}

// At namespace scope because the handler is a lambda without captures.
std::atomic<int> panics_reported{0};

TEST_F(JoinHandleTest, DetachedPanicGoesToHandler) {
  panics_reported = 0;
  rt::set_detached_panic_handler([](std::string_view message) {
    if (message == "lost") ++panics_reported;
  });
  rt::CancellationToken release;
  auto h = rt::spawn(pool_, [&] {
    release.wait();
    throw std::logic_error("lost");
  });
  // Detached while the body is still held at the gate, so no handle is left to take the exception
  // when it is thrown.
  h.detach();
  release.cancel();
  EXPECT_TRUE(eventually([] { return panics_reported.load() == 1; }));
  rt::set_detached_panic_handler(nullptr);
}

TEST_F(JoinHandleTest, TimedWaitsAndTryJoin) {
  rt::CancellationToken release;
  auto h = rt::spawn(pool_, [&] {
    release.wait();
    return 9;
  });
  // Neither a failed try_join() nor a timeout uses up the handle, so it can still be joined later.
  EXPECT_FALSE(h.try_join().has_value());
  EXPECT_FALSE(h.wait_for(1ms));
  EXPECT_FALSE(h.join_for(1ms).has_value());
  EXPECT_TRUE(h.valid());
  release.cancel();
  auto r = h.join_for(30s);
  ASSERT_TRUE(r.has_value());
  // The outer optional tells whether the task finished in time, the inner result whether it
  // succeeded.
  EXPECT_EQ(r->value(), 9);
  EXPECT_FALSE(h.valid());
}

TEST_F(JoinHandleTest, MoveOnlyResultsAndCapturesReleasedAfterRun) {
  auto resource = std::make_shared<int>(1);
  std::weak_ptr<int> weak = resource;
  // Moved into the closure, which becomes the only owner, so weak expires exactly when the closure
  // is destroyed.
  auto h = rt::spawn(pool_, [r = std::move(resource)] { return std::make_unique<int>(*r + 1); });
  // Waits without taking the result, so the handle stays valid for the join() below.
  ASSERT_TRUE(h.wait_for(30s));
  // The body's captures are gone once it has run, although the handle still holds the task.
  EXPECT_TRUE(weak.expired());
  EXPECT_EQ(*h.join().value(), 2);
}

}  // namespace
