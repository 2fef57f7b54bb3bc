#include "vorn-storage/retry.hpp"

#include <gtest/gtest.h>

#include "storage_test_support.hpp"
#include "vorn-storage/concurrency.hpp"

namespace vorn::storage {
namespace {

using namespace std::chrono_literals;
namespace rt = facilities::runtime;

TEST(RetryBackoff, RefusesOnceSpentAndDoublesToTheCeiling) {
  rt::ManualClock clock;
  RetryPolicy none{50, 10000, 0, 0, 0.1f};
  EXPECT_FALSE(retry_backoff_wait(none, clock));
  EXPECT_EQ(clock.sleep_count(), 0u);

  RetryPolicy p{6000, 10000, 0, 5, 0.1f};
  EXPECT_TRUE(retry_backoff_wait(p, clock));
  EXPECT_EQ(p.next_delay_ms, 10000u);
  EXPECT_EQ(p.waits_done, 1u);
}

TEST(RetryBackoff, JitterIsCappedAtOneHundredMilliseconds) {
  const RetryPolicy big{10000, 10000, 0, 60, 0.1f};
  EXPECT_EQ(base::backoff_jitter_ms(big, 0.999f), 100u);
  const RetryPolicy small{50, 10000, 0, 60, 0.1f};
  EXPECT_LE(base::backoff_jitter_ms(small, 0.999f), 5u);
  EXPECT_EQ(base::backoff_jitter_ms(small, 0.0f), 0u);
}

// The remote policy grants 60 waits of 50, 100, ... ms up to 10 s (532.75 s without jitter)
// and refuses the 61st; on a manual clock that takes no time at all.
TEST(RetryBackoff, RemotePolicyWaitsSixtyTimes) {
  rt::ManualClock clock;
  RetryPolicy p = RetryPolicy::remote();
  int granted = 0;
  while (retry_backoff_wait(p, clock)) ++granted;
  EXPECT_EQ(granted, 60);
  EXPECT_EQ(clock.sleep_count(), 60u);
  EXPECT_GE(clock.total_slept(), 532750ms);
  EXPECT_LE(clock.total_slept(), 532750ms + 60 * 100ms);
}

TEST(RetryBackoff, ACancelledWaitLeavesThePolicyAlone) {
  rt::ManualClock clock;
  rt::CancellationToken token;
  token.cancel();
  RetryPolicy p = RetryPolicy::local();
  EXPECT_FALSE(retry_backoff_wait(p, clock, token));
  EXPECT_EQ(p.waits_done, 0u);
  EXPECT_EQ(p.next_delay_ms, 10u);
}

TEST(MemoryBudget, PermitCounts) {
  struct Case {
    std::uint64_t bytes;
    std::uint32_t permits;
  };
  const Case cases[] = {{0, 4},    {1, 4},        {4096, 4},
                        {4097, 5}, {262144, 256}, {2ULL << 30, kMemoryBudgetPermits}};
  for (const auto& c : cases) EXPECT_EQ(memory_permit_count(c.bytes), c.permits) << c.bytes;
}

TEST(MemoryBudget, SplitsFromAHeldPermitWhileItHoldsEnough) {
  std::optional<MemoryPermit> held = acquire_memory(10 * 1024);
  EXPECT_EQ(held->count(), 10u);
  MemoryPermit a = split_or_acquire_memory(held, 8 * 1024);
  EXPECT_EQ(a.count(), 8u);
  EXPECT_EQ(held->count(), 2u);
  MemoryPermit b = split_or_acquire_memory(held, 1);
  EXPECT_EQ(b.count(), 4u);
  EXPECT_EQ(held->count(), 2u);
}

// A file write keeps one piece in flight on its reserve permit while the budget is taken.
TEST(MemoryBudget, StoreTaskPermitFallsBackToTheReserve) {
  MemoryPermit everything =
      std::move(*memory_budget().acquire(memory_budget().available_permits()));
  const rt::Semaphore reserve(1);
  MemoryPermit first = acquire_store_task_permit(262144, reserve);
  EXPECT_EQ(first.count(), 1u);
  EXPECT_EQ(reserve.available_permits(), 0u);
  std::atomic<bool> got{false};
  std::thread second([&] {
    MemoryPermit p = acquire_store_task_permit(262144, reserve);
    got = true;
  });
  first.release();
  second.join();
  EXPECT_TRUE(got.load());
}

TEST(FileParallelLimit, DefaultsToTenThousand) {
  set_file_parallel_count_setting(0);
  EXPECT_EQ(file_parallel_limit_count(), 10000u);
  auto p = acquire_file_permit();
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->count(), 1u);
}

}  // namespace
}  // namespace vorn::storage
