/*
 * Tests lookups in an index of entries sorted by key, where one key may occur several times.
 * find_key_run gives the position of the first entry whose key is not below the one asked for.
 * peek_key_run and claim_key_run start from that run and return the value of a matching entry that
 * is still free. Claims are recorded in the index and not in the run, so a fresh run for the same
 * key sees the earlier ones.
 */
#include "vorn-revision/util/keyed_index.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

namespace {

using namespace vorn::revision;

// The keys must come in sorted order. Each entry's value is 100 plus its position, so a result
// tells which of several equal keys was chosen.
KeyedNodeIndex index_of(std::vector<std::uint64_t> keys) {
  KeyedNodeIndex index;
  for (std::uint32_t i = 0; i < keys.size(); ++i) {
    index.entries.push_back({keys[i], i, 100 + i});
    index.slots.push_back(i);
  }
  return index;
}

TEST(FindKeyRun, FindsTheLowerBound) {
  EXPECT_EQ(find_key_run({}, 5).current, 0u);
  EXPECT_EQ(find_key_run({}, 5).end, 0u);
  const auto index = index_of({2, 4, 4, 4, 9, 0xFFFFFFFFFFFFFFF0ull});
  struct Case {
    std::uint64_t key;
    std::size_t current;
  };
  // Key 4 gives 1, the first of three equal entries, and key 5 gives 4, just past them. A key
  // above all others gives 6, the end, so current may not be a valid position.
  for (const Case& c : std::vector<Case>{{0, 0},
                                         {2, 0},
                                         {3, 1},
                                         {4, 1},
                                         {5, 4},
                                         {9, 4},
                                         {10, 5},
                                         {0xFFFFFFFFFFFFFFF0ull, 5},
                                         {0xFFFFFFFFFFFFFFFFull, 6}}) {
    const KeyRun run = find_key_run(index.entries, c.key);
    EXPECT_EQ(run.current, c.current) << c.key;
    EXPECT_EQ(run.end, 6u);
    EXPECT_FALSE(run.finished);
  }
  // Against the standard lower bound on random sorted keys.
  std::mt19937_64 rng(7);
  // The fixed seed repeats the same cases in each run. Lists may be empty, and searched keys reach
  // 51 while stored keys stop at 49, so searches past the end occur too.
  for (int round = 0; round < 200; ++round) {
    std::vector<std::uint64_t> keys(rng() % 40);
    for (auto& k : keys) k = rng() % 50;
    std::ranges::sort(keys);
    const auto random_index = index_of(keys);
    const std::uint64_t key = rng() % 52;
    EXPECT_EQ(find_key_run(random_index.entries, key).current,
              static_cast<std::size_t>(std::ranges::lower_bound(keys, key) - keys.begin()));
  }
}

TEST(FindKeyRun, ClaimsEachEntryOnceAndPeeksWithoutClaiming) {
  auto index = index_of({1, 7, 7, 8});
  KeyRun peek = find_key_run(index.entries, 7);
  EXPECT_EQ(peek_key_run(index, peek), 101u);
  // Key 5 lands on the entry with key 7. The position alone is no match, so the peek returns
  // nothing.
  EXPECT_FALSE(peek_key_run(index, find_key_run(index.entries, 5)).has_value());

  KeyRun first = find_key_run(index.entries, 7);
  EXPECT_EQ(claim_key_run(index, first), 101u);
  KeyRun second = find_key_run(index.entries, 7);
  EXPECT_EQ(claim_key_run(index, second), 102u);
  KeyRun third = find_key_run(index.entries, 7);
  // Both entries with key 7 are taken. The claim must not run on into key 8; it marks the run as
  // finished instead.
  EXPECT_FALSE(claim_key_run(index, third).has_value());
  EXPECT_TRUE(third.finished);
  // The neighbours are untouched.
  KeyRun eight = find_key_run(index.entries, 8);
  EXPECT_EQ(claim_key_run(index, eight), 103u);
  KeyRun absent = find_key_run(index.entries, 0xFFFFFFFFFFFFFFFFull);
  EXPECT_FALSE(claim_key_run(index, absent).has_value());
}

}  // namespace
