#include "qm2-vcs/watched_cell.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace qm2::vcs {
namespace {

using namespace std::chrono_literals;

TEST(WatchedCell, SetRaisesOnlyRealChangesAndModifyNeedsAValue) {
  WatchedCell<std::string> cell;
  EXPECT_FALSE(cell.is_loaded());
  EXPECT_FALSE(cell.modify([](std::string&) {
    ADD_FAILURE() << "ran on an empty cell";
    return true;
  }));
  auto watcher = cell.subscribe();
  EXPECT_TRUE(cell.set("a"));  // an empty cell always changes
  EXPECT_TRUE(watcher.has_changed());
  watcher.borrow_and_mark();
  EXPECT_FALSE(cell.set("a"));
  EXPECT_FALSE(watcher.has_changed());
  EXPECT_EQ(cell.generation(), 1u);
  EXPECT_FALSE(cell.modify([](std::string&) { return false; }));
  EXPECT_TRUE(cell.modify([](std::string& s) {
    s += "b";
    return true;
  }));
  EXPECT_EQ(cell.get(), "ab");
  // replace always raises, even with what was there, and may empty the cell.
  cell.replace(std::string("ab"));
  cell.replace(std::nullopt);
  EXPECT_EQ(cell.generation(), 4u);
  EXPECT_FALSE(cell.is_loaded());
}

TEST(WatchedCell, SetCountedGivesTheGenerationItsStoreLeft) {
  WatchedCell<std::string> cell;
  EXPECT_EQ(cell.set_counted("a"), 1u);
  EXPECT_EQ(cell.set_counted("a"), 1u);  // an equal value is no change
  cell.replace(std::string("a"));
  EXPECT_EQ(cell.set_counted("b"), 3u);
  EXPECT_EQ(cell.generation(), 3u);
  EXPECT_EQ(cell.get(), "b");
}

TEST(WatchedCell, WaitUntilLoaded) {
  WatchedCell<int> cell;
  // Nothing stored: the deadline ends the wait and leaves no subscriber behind.
  EXPECT_FALSE(cell.wait_until_loaded(0ns));
  EXPECT_FALSE(cell.wait_until_loaded(1ms));
  EXPECT_EQ(cell.subscriber_count(), 0u);
  facilities::runtime::CancellationToken token;
  token.cancel();
  EXPECT_FALSE(cell.wait_until_loaded(std::chrono::nanoseconds::max(), &token));

  // A store from another thread wakes a waiter with no deadline (an end past the clock's range).
  std::thread loader([&] {
    while (cell.subscriber_count() == 0) std::this_thread::yield();
    cell.set(7);
  });
  EXPECT_TRUE(cell.wait_until_loaded(std::chrono::nanoseconds::max()));
  loader.join();
  EXPECT_EQ(cell.subscriber_count(), 0u);
  // Already loaded: true at once, whatever the time-out.
  EXPECT_TRUE(cell.wait_until_loaded(0ns));
}

TEST(WatchedCell, ConcurrentWritersAndReadersStayConsistent) {
  WatchedCell<std::vector<int>> cell;
  cell.set({});
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int w = 0; w < 4; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < 200; ++i) {
        cell.modify([&](std::vector<int>& v) {
          v.push_back(w);
          return true;
        });
      }
    });
  }
  threads.emplace_back([&] {
    while (!stop) {
      auto v = cell.get();
      ASSERT_TRUE(v.has_value());
    }
  });
  for (int i = 0; i < 4; ++i) threads[i].join();
  stop = true;
  threads.back().join();
  EXPECT_EQ(cell.get()->size(), 800u);
  EXPECT_EQ(cell.generation(), 801u);
}

}  // namespace
}  // namespace qm2::vcs
