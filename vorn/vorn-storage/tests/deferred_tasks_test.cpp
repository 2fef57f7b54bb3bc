/*
 * Checks two background helpers: a task that keeps two shared handles alive for a delay, and a
 * clone file check that runs under a semaphore permit. The first is watched through weak pointers
 * and test clocks, so no test waits out a real delay. The second is watched through its counters,
 * the semaphore and the receiving end of its queue.
 */
#include "vorn-storage/deferred_tasks.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "storage_test_support.hpp"

namespace vorn::storage {
namespace {

namespace rt = facilities::runtime;

using storage_test::StoppedClock;

// Needed after a task is dropped, because its handles may be released on another thread a little
// later.
void wait_expired(const std::weak_ptr<const void>& w) {
  while (!w.expired()) std::this_thread::yield();
}

TEST(DeferredRelease, HoldsBothHandlesForTheDelay) {
  // Zero selects the default of 10 seconds; other values are taken as seconds.
  EXPECT_EQ(keep_alive_delay(0), std::chrono::seconds(10));
  EXPECT_EQ(keep_alive_delay(3), std::chrono::seconds(3));
  rt::ManualClock clock;
  auto a = std::make_shared<int>(1);
  auto b = std::make_shared<std::string>("b");
  // The weak pointers are taken before the moves, so once the task owns both handles they expire
  // exactly when it lets go.
  std::weak_ptr<const void> wa = a, wb = b;
  auto h = spawn_deferred_release(keep_alive_delay(0), std::move(a), std::move(b), clock);
  ASSERT_TRUE(h.join());
  EXPECT_TRUE(wa.expired());
  EXPECT_TRUE(wb.expired());
  ASSERT_EQ(clock.sleep_count(), 1u);
  EXPECT_EQ(clock.sleeps()[0], std::chrono::seconds(10));
}

TEST(DeferredRelease, DroppingTheTaskReleasesAtOnce) {
  StoppedClock clock;
  auto a = std::make_shared<int>(1);
  auto b = std::make_shared<int>(2);
  std::weak_ptr<const void> wa = a, wb = b;
  {
    auto h = spawn_deferred_release(std::chrono::hours(1), std::move(a), std::move(b), clock);
    while (!clock.started.load()) std::this_thread::yield();
    // The clock has reported the sleep as started, so the task is known to hold the handles before
    // the end of this block drops it.
    EXPECT_FALSE(wa.expired()) << "held while waiting";
  }
  wait_expired(wa);
  wait_expired(wb);
}

struct CheckError {
  std::string text;
};

TEST(CloneFileCheck, CountsQueuesAndFreesThePermit) {
  // With a single permit, a check that kept its permit would leave none for the next case.
  rt::Semaphore files(1);
  auto counters = std::make_shared<CloneCheckCounters>();
  auto [tx, rx] = rt::unbounded_channel<int>();
  auto queue = std::make_shared<rt::Sender<int>>(tx);
  struct Case {
    const char* name;
    std::expected<std::optional<int>, CheckError> result;
    bool fails;
    bool queued;
  };
  const Case cases[] = {
      {"an item", std::optional<int>(42), false, true},
      {"nothing to do", std::optional<int>(), false, false},
      {"a failure", std::unexpected(CheckError{"bad file"}), true, false},
  };
  std::uint64_t started = 0;
  for (const auto& c : cases) {
    auto permit = files.acquire();
    ASSERT_TRUE(permit);
    std::uint64_t in_flight_seen = 0;
    std::function<std::expected<std::optional<int>, CheckError>()> check = [&] {
      // Read from inside the check, where the count must be 1; it is back to 0 once the task
      // returns, after a failure too.
      in_flight_seen = counters->checks_in_flight.load();
      return c.result;
    };
    auto r = clone_file_check_task<int, CheckError>(std::move(*permit), counters, queue, check);
    ++started;
    EXPECT_EQ(!r, c.fails) << c.name;
    if (c.fails) {
      EXPECT_EQ(r.error().text, "bad file");
    }
    EXPECT_EQ(in_flight_seen, 1u) << c.name;
    EXPECT_EQ(counters->checks_started.load(), started) << c.name;
    EXPECT_EQ(counters->checks_in_flight.load(), 0u) << c.name;
    EXPECT_EQ(files.available_permits(), 1u) << c.name << ": the permit came back";
    // Just the first case may leave an item; an empty result and a failure must put nothing in the
    // queue.
    auto item = rx.try_recv();
    EXPECT_EQ(item.has_value(), c.queued) << c.name;
    if (item) {
      EXPECT_EQ(*item, 42);
    }
  }
}

}  // namespace
}  // namespace vorn::storage
