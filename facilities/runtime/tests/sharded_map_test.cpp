/*
 * Tests a concurrent map split into shards, covering single-key operations, shard count rounding,
 * custom hashing and races. Writes hand back the value they replaced, and update() runs a callback
 * on an optional slot whose final state decides whether the key is kept. Values must be released
 * after the shard lock is dropped, which is checked with a type whose destructor calls back into
 * the map. The concurrent test gives its threads separate key ranges so that the final contents
 * can be predicted.
 */
#include "facilities/runtime/sharded_map.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace rt = facilities::runtime;

TEST(ShardedMap, InsertReplaceRemoveAndCount) {
  rt::ShardedMap<std::string, int> map;
  EXPECT_FALSE(map.insert("a", 1));
  EXPECT_EQ(map.insert("a", 2), 1);  // the replaced value comes back
  EXPECT_FALSE(map.insert("b", 3));
  EXPECT_EQ(map.get("a"), 2);
  EXPECT_FALSE(map.get("c"));
  EXPECT_TRUE(map.contains("b"));
  EXPECT_EQ(map.size(), 2u);
  EXPECT_EQ(map.remove("a"), 2);
  EXPECT_FALSE(map.remove("a"));
  EXPECT_EQ(map.size(), 1u);
  map.clear();
  EXPECT_EQ(map.size(), 0u);
  EXPECT_TRUE(map.entries().empty());
}

TEST(ShardedMap, ShardCountIsAPowerOfTwoAboveOne) {
  struct Case {
    // Requests are rounded up to a power of two with a floor of 2, so 0 and 1 give 2, 3 gives 4
    // and 17 gives 32.
    std::size_t asked, got;
  } cases[] = {{0, 2}, {1, 2}, {2, 2}, {3, 4}, {16, 16}, {17, 32}};
  for (const auto& c : cases)
    EXPECT_EQ((rt::ShardedMap<int, int>(c.asked).shard_count()), c.got) << c.asked;
  auto fallback = rt::ShardedMap<int, int>::default_shard_count();
  EXPECT_GE(fallback, 2u);
  // Clearing the lowest set bit leaves zero for a power of two: 16 & 15 is 0, while 12 & 11 is 8.
  EXPECT_EQ(fallback & (fallback - 1), 0u);
}

TEST(ShardedMap, PutIfChangedLeavesAnEqualValueAlone) {
  rt::ShardedMap<int, std::shared_ptr<int>> map;
  auto first = std::make_shared<int>(1);
  EXPECT_FALSE(map.put_if_changed(7, first));
  EXPECT_FALSE(map.put_if_changed(7, first));
  // The two owners are the local variable and the map's one copy; the repeated put left no extra
  // reference behind.
  EXPECT_EQ(first.use_count(), 2);
  auto second = std::make_shared<int>(1);  // equal content, another object: replaced
  EXPECT_EQ(map.put_if_changed(7, second), first);
  EXPECT_EQ(map.get(7), second);
}

namespace {
// Looks itself up in the map when released: would deadlock if released under a shard lock.
struct Reentrant {
  rt::ShardedMap<int, std::shared_ptr<Reentrant>>* map;
  int key;
  ~Reentrant() { (void)map->contains(key); }
};
}  // namespace

TEST(ShardedMap, ReplacedAndRemovedValuesAreReleasedOutsideTheLock) {
  rt::ShardedMap<int, std::shared_ptr<Reentrant>> map(2);
  map.insert(1, std::make_shared<Reentrant>(Reentrant{&map, 1}));
  map.insert(1, std::make_shared<Reentrant>(Reentrant{&map, 1}));  // releases the first
  map.put_if_changed(1, std::make_shared<Reentrant>(Reentrant{&map, 1}));
  map.remove(1);
  map.insert(2, std::make_shared<Reentrant>(Reentrant{&map, 2}));
  // Also needed before the map goes out of scope: a value still inside would look itself up in a
  // map that is being destroyed.
  map.clear();
  EXPECT_EQ(map.size(), 0u);
}

TEST(ShardedMap, ByteSequencesAsKeys) {
  using Id = std::array<std::uint8_t, 16>;
  rt::ShardedMap<Id, int, rt::ByteHash> map;
  Id a{}, b{};
  b[15] = 1;
  map.insert(a, 1);
  map.insert(b, 2);
  EXPECT_EQ(map.get(a), 1);
  EXPECT_EQ(map.get(b), 2);
  EXPECT_NE(rt::ByteHash{}(std::string_view("ab")), rt::ByteHash{}(std::string_view("abc")));
}

TEST(ShardedMap, ConcurrentWritersAndReadersLoseNothing) {
  rt::ShardedMap<int, int> map(4);
  constexpr int kThreads = 8, kKeys = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kKeys; ++i) {
        // Ranges do not overlap, for example thread 3 with i = 5 owns key 6005, so a thread must
        // read back exactly what it just wrote.
        int key = t * kKeys + i;
        map.insert(key, key);
        map.insert(key, key + 1);
        EXPECT_EQ(map.get(key), key + 1);
        (void)map.get((key * 7) % (kThreads * kKeys));
        if (i % 2) map.remove(key);
      }
    });
  for (auto& t : threads) t.join();
  // Odd i are removed again, which leaves half of the 16000 keys, 8000.
  EXPECT_EQ(map.size(), static_cast<std::size_t>(kThreads * kKeys / 2));
  for (const auto& [k, v] : map.entries()) {
    EXPECT_EQ(k % kKeys % 2, 0);
    EXPECT_EQ(v, k + 1);
  }
}

// Check-and-set of one key by many threads: only the first of them finds the slot empty.
TEST(ShardedMap, UpdateDecidesARaceForOneKey) {
  rt::ShardedMap<int, int> map;
  std::atomic<int> winners{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      // The test of the slot and the write to it have to be one atomic step for the key; a
      // separate get and insert could let two threads win.
      map.update(7, [&](std::optional<int>& slot) {
        if (slot) return;
        slot = i;
        ++winners;
      });
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(winners.load(), 1);
  ASSERT_TRUE(map.get(7));
  map.update(7, [](std::optional<int>& slot) { slot.reset(); });  // emptied: removed
  EXPECT_FALSE(map.contains(7));
  map.update(8, [](std::optional<int>& slot) { EXPECT_FALSE(slot); });  // left empty: nothing
  EXPECT_EQ(map.size(), 0u);
}
