#include "facilities/runtime/parallel_map.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

namespace rt = facilities::runtime;

TEST(ParallelMap, ResultsComeInInputOrderAndEachItemRunsOnce) {
  std::vector<int> items(10000);
  for (int i = 0; i < 10000; ++i) items[i] = i;
  auto seen = std::make_unique<std::atomic<int>[]>(items.size());
  std::mutex mu;
  std::set<std::thread::id> threads;
  const auto out = rt::parallel_map(
      items,
      [&](const int& i) {
        seen[i].fetch_add(1);
        {
          std::lock_guard lock(mu);
          threads.insert(std::this_thread::get_id());
        }
        return std::to_string(i * 2);
      },
      8);
  ASSERT_EQ(out.size(), items.size());
  for (int i = 0; i < 10000; ++i) {
    ASSERT_EQ(out[i], std::to_string(i * 2));
    ASSERT_EQ(seen[i].load(), 1) << i;
  }
  EXPECT_LE(threads.size(), 8u);
}

TEST(ParallelMap, NoItemsAndOneWorker) {
  const std::vector<int> none;
  int calls = 0;
  EXPECT_TRUE(rt::parallel_map(
                  none, [&](const int&) { return ++calls; }, 4)
                  .empty());
  EXPECT_EQ(calls, 0);
  const auto caller = std::this_thread::get_id();
  const std::vector<int> three = {3, 1, 2};
  bool elsewhere = false;
  const auto out = rt::parallel_map(
      three,
      [&](const int& i) {
        elsewhere = elsewhere || std::this_thread::get_id() != caller;
        return i + 1;
      },
      1);
  EXPECT_EQ(out, (std::vector<int>{4, 2, 3}));
  EXPECT_FALSE(elsewhere) << "one worker is the calling thread";
}
