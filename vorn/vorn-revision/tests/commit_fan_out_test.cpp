/*
 * Checks run_content_writers, which takes write requests from a bounded queue, runs a writer for
 * each on a thread pool and returns one result. Sending waits while the queue is full and is
 * refused once the receiver is gone; receiving ends when the sender is destroyed. The call
 * therefore returns only after the sender is dropped or a writer has failed. Tests with threads of
 * their own join them before reading what they filled and before an assertion could leave the
 * function.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "vorn-revision/commit/content_fan_out.hpp"

namespace vorn::revision {
namespace {

namespace rt = facilities::runtime;

WriteRequest request(std::uint32_t node) {
  return WriteRequest{"/w/f" + std::to_string(node),
                      SharedPath::from_str("f" + std::to_string(node)), node};
}

// A gate the writers wait at until the test opens it.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  // The predicate lets a writer that arrives after release() pass at once, and open is set under
  // the mutex so that no wake-up is lost in between.
  void wait() {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return open; });
  }
  void release() {
    {
      std::lock_guard l(mu);
      open = true;
    }
    cv.notify_all();
  }
};

TEST(ContentFanOut, ClosedEmptyQueueStartsNothing) {
  auto [tx, rx] = rt::bounded_channel<WriteRequest>(8);
  { auto dropped = std::move(tx); }
  std::atomic<int> calls{0};
  auto done =
      run_content_writers(std::move(rx), [&](WriteRequest) -> std::expected<void, StateError> {
        ++calls;
        return {};
      });
  EXPECT_TRUE(done.has_value());
  EXPECT_EQ(calls.load(), 0);
}

TEST(ContentFanOut, GatedWritersNeverExceedTheBound) {
  rt::ThreadPool pool = rt::ThreadPool::fixed("fan-out-test", 4);
  const rt::PoolHandle handle = pool.handle();
  // The requests are queued before a reader exists, so their number must fit in
  // kCommitQueueCapacity or send would wait forever. It must also exceed kMaxContentWriters, or
  // the wait for a full fan-out below would not end.
  constexpr std::uint32_t kRequests = 25000;
  auto [tx, rx] = rt::bounded_channel<WriteRequest>(kCommitQueueCapacity);
  for (std::uint32_t i = 0; i < kRequests; ++i) ASSERT_TRUE(tx.send(request(i)).has_value());
  { auto dropped = std::move(tx); }

  Gate gate;
  std::atomic<std::size_t> most{0};
  std::mutex seen_mu;
  std::set<std::uint32_t> seen;
  auto alive = [&] {
    const rt::PoolCounters c = handle.counters();
    return c.tasks_queued + c.tasks_running;
  };
  std::expected<void, StateError> result;
  // Runs on its own thread because the call blocks until the gate opens, and the test's main
  // thread is the one that opens it.
  std::thread fan_out([&, rx = std::move(rx)]() mutable {
    result = run_content_writers(
        std::move(rx),
        [&](WriteRequest r) -> std::expected<void, StateError> {
          std::size_t now = alive(), prev = most.load();
          while (now > prev && !most.compare_exchange_weak(prev, now)) {
          }
          gate.wait();
          std::lock_guard l(seen_mu);
          seen.insert(r.node);
          return {};
        },
        handle);
  });
  // Wait until the fan-out has filled its bound and stopped taking requests.
  while (alive() < kMaxContentWriters + 1) std::this_thread::yield();
  EXPECT_EQ(alive(), kMaxContentWriters + 1);
  gate.release();
  fan_out.join();
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(seen.size(), kRequests);
  // A finished task still counts as running on its thread for a moment after the fan-out
  // collected it, so the pool may show one extra task per thread.
  EXPECT_LE(most.load(), kMaxContentWriters + 1 + 4);
}

TEST(ContentFanOut, FirstCollectedErrorWinsAndStartedTasksFinish) {
  // One thread runs the writers one at a time, so request 2 fails before request 6 and the
  // expected error does not depend on timing.
  rt::ThreadPool pool = rt::ThreadPool::fixed("fan-out-test", 1);
  auto [tx, rx] = rt::bounded_channel<WriteRequest>(16);
  // The walk keeps sending until the queue refuses.
  std::atomic<std::uint32_t> sent{0};
  std::thread walk([&sent, tx = std::move(tx)] {
    for (std::uint32_t i = 0;; ++i) {
      if (!tx.send(request(i)).has_value()) return;
      sent = i + 1;
    }
  });
  std::atomic<int> started{0}, finished{0};
  auto done = run_content_writers(
      std::move(rx),
      [&](WriteRequest r) -> std::expected<void, StateError> {
        ++started;
        // The destructor counts a writer on its error returns as well, so equal counts mean that
        // no started writer was still running when the call returned.
        struct Count {
          std::atomic<int>& n;
          ~Count() { ++n; }
        } count{finished};
        if (r.node == 2) return std::unexpected(StateError::from_message("third failed"));
        if (r.node == 6) return std::unexpected(StateError::from_message("seventh failed"));
        return {};
      },
      pool.handle());
  walk.join();  // ends only because the fan-out let go of the queue
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().to_string(), "third failed");
  EXPECT_EQ(started.load(), finished.load());
  // sent rises only after a send has succeeded, and walk has been joined, so no more writers can
  // have started than requests were sent.
  EXPECT_LT(static_cast<std::uint32_t>(started.load()), sent.load() + 1);
}

TEST(ContentFanOut, AbnormalEndsAreRecursionFailures) {
  struct Case {
    const char* name;
    bool with_error;
    const char* want;
  };
  const Case cases[] = {{"throw only", false, "Recursion task failed"},
                        {"throw, then an error", true, nullptr}};
  for (const Case& c : cases) {
    rt::ThreadPool pool = rt::ThreadPool::fixed("fan-out-test", 1);
    auto [tx, rx] = rt::bounded_channel<WriteRequest>(4);
    ASSERT_TRUE(tx.send(request(0)).has_value());
    if (c.with_error) {
      ASSERT_TRUE(tx.send(request(1)).has_value());
    }
    { auto dropped = std::move(tx); }
    auto done = run_content_writers(
        std::move(rx),
        [&](WriteRequest r) -> std::expected<void, StateError> {
          // An exception leaving the writer has to come back as an error of the call, not end the
          // process.
          if (r.node == 0) throw std::runtime_error("writer blew up");
          return std::unexpected(StateError::from_message("plain error"));
        },
        pool.handle());
    ASSERT_FALSE(done.has_value()) << c.name;
    const std::string text = done.error().to_string();
    if (c.want != nullptr) {
      EXPECT_EQ(text.rfind(c.want, 0), 0u) << text;
    }
    if (c.want == nullptr) {
      // Whichever was collected first; both are reported errors.
      EXPECT_TRUE(text == "plain error" || text.rfind("Recursion task failed", 0) == 0) << text;
    }
  }
}

TEST(ContentFanOut, CapacityOneOnOneWorkerEnds) {
  rt::ThreadPool pool = rt::ThreadPool::fixed("fan-out-test", 1);
  auto [tx, rx] = rt::bounded_channel<WriteRequest>(1);
  // Needs a thread of its own: with room for one request, send waits until the fan-out takes it. A
  // lost request would show as a count below 2000.
  std::thread sender([tx = std::move(tx)] {
    for (std::uint32_t i = 0; i < 2000; ++i) (void)tx.send(request(i));
  });
  std::atomic<int> written{0};
  auto done = run_content_writers(
      std::move(rx),
      [&](WriteRequest) -> std::expected<void, StateError> {
        ++written;
        return {};
      },
      pool.handle(), 1);
  sender.join();
  EXPECT_TRUE(done.has_value());
  EXPECT_EQ(written.load(), 2000);
}

}  // namespace
}  // namespace vorn::revision
