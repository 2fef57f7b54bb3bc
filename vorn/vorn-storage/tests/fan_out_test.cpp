#include "vorn-storage/fan_out.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace vorn::storage {
namespace {

// Threads that reach buckets of a group for the first time at once all get the same slot of
// each, and what one writes there under the slot's lock the others see.
TEST(BucketSlots, FirstUseFromManyThreadsMakesOneSlotPerBucket) {
  for (int round = 0; round < 20; ++round) {
    BucketSlots<std::shared_mutex> locks;
    BucketSlots<std::uint64_t> counts;
    constexpr int kThreads = 8;
    std::vector<std::vector<const std::uint64_t*>> seen(kThreads);
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        ++ready;
        while (ready.load() < kThreads) std::this_thread::yield();
        for (std::uint32_t i = 0; i < 256; ++i) {
          // Each thread walks the buckets from its own starting point.
          const std::uint32_t b = (i + static_cast<std::uint32_t>(t) * 37) % 256;
          std::unique_lock l(locks[b]);
          ++counts[b];
          seen[t].push_back(&counts[b]);
        }
      });
    }
    for (auto& th : threads) th.join();
    for (std::uint32_t b = 0; b < 256; ++b) {
      ASSERT_NE(counts.find(b), nullptr);
      EXPECT_EQ(counts[b], static_cast<std::uint64_t>(kThreads)) << "bucket " << b;
    }
    for (int t = 0; t < kThreads; ++t) {
      for (std::uint32_t i = 0; i < 256; ++i) {
        const std::uint32_t b = (i + static_cast<std::uint32_t>(t) * 37) % 256;
        EXPECT_EQ(seen[t][i], counts.find(b));
      }
    }
  }
}

// Growing an in-memory group from one bucket to 32 and then 256 keeps every record, each in
// the bucket its key names, and a bucket past the count holds nothing.
TEST(BucketSlots, GroupGrownAlongTheLadderKeepsEveryRecord) {
  BucketGroup<ImmutableBucket> g;
  FanOutHooks<ImmutableBucket> hooks;
  hooks.load = [](std::uint32_t, ImmutableBucket& b) -> std::expected<void, StoreError> {
    b.loaded = true;
    return {};
  };
  constexpr std::uint32_t kRecords = 3000;
  for (std::uint32_t i = 0; i < kRecords; ++i) {
    ImmutableStoreEntry e{};
    e.address.hash.bytes[0] = static_cast<std::uint8_t>(i);
    e.address.hash.bytes[1] = static_cast<std::uint8_t>(i >> 8);
    e.address.hash.bytes[5] = static_cast<std::uint8_t>(i * 7);
    e.data.size_content = i;
    g.buckets[0].index.push_back(static_cast<std::uint32_t>(g.buckets[0].entries.size()));
    g.buckets[0].entries.push_back(e);
  }
  g.buckets[0].loaded = true;
  for (std::uint64_t to : {32u, 256u}) {
    ASSERT_TRUE(redistribute_group(g, std::nullopt, 0, to, hooks));
    ASSERT_EQ(g.bucket_count.load(), to);
    std::vector<bool> found(kRecords, false);
    for (std::uint32_t b = 0; b < 256; ++b) {
      const ImmutableBucket* bucket = g.buckets.find(b);
      if (b >= to) {
        EXPECT_TRUE(bucket == nullptr || bucket->entries.empty()) << b;
        continue;
      }
      ASSERT_NE(bucket, nullptr);
      for (const auto& e : bucket->entries) {
        EXPECT_EQ(record_bucket(e, to), b);
        found[e.data.size_content] = true;
      }
    }
    for (std::uint32_t i = 0; i < kRecords; ++i) EXPECT_TRUE(found[i]) << "record " << i;
  }
}

}  // namespace
}  // namespace vorn::storage
