/*
 * Tests a cell that is filled once and then hands out the same stored object. Racing threads must
 * share one initializer run, while an initializer that throws or returns an error leaves the cell
 * empty for the next attempt. Direct set() follows the same rule and is refused once a value is
 * there.
 */
#include "facilities/runtime/once_cell.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace rt = facilities::runtime;

namespace {

TEST(OnceCell, SixteenThreadsRunOneInitializer) {
  for (int round = 0; round < 20; ++round) {
    rt::OnceCell<std::string> cell;
    std::atomic<int> runs{0};
    std::vector<std::thread> threads;
    std::vector<const std::string*> got(16);
    for (int i = 0; i < 16; ++i) {
      threads.emplace_back([&, i] {
        got[static_cast<std::size_t>(i)] = &cell.get_or_init([&] {
          ++runs;
          return std::string("value");
        });
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(runs.load(), 1);
    // Comparing addresses, not text, shows that the callers got the stored object itself and not
    // equal copies.
    for (auto* p : got) EXPECT_EQ(p, cell.get());
  }
}

TEST(OnceCell, FailedInitializerLeavesCellEmptyForNextCaller) {
  rt::OnceCell<int> cell;
  EXPECT_THROW(cell.get_or_init([]() -> int { throw std::runtime_error("no"); }),
               std::runtime_error);
  EXPECT_EQ(cell.get(), nullptr);
  auto err = cell.get_or_try_init(
      []() -> std::expected<int, std::string> { return std::unexpected(std::string("later")); });
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error(), "later");
  EXPECT_FALSE(cell.is_set());
  auto ok = cell.get_or_try_init([]() -> std::expected<int, std::string> { return 3; });
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->get(), 3);
  // The refused 4 must leave the earlier 3 in place.
  EXPECT_FALSE(cell.set(4));
  EXPECT_EQ(*cell.get(), 3);
}

TEST(OnceCell, SetOnEmptyCellAndDestroysValue) {
  auto counter = std::make_shared<int>(0);
  // The weak pointer watches the value without keeping it alive, so expiry shows that the cell's
  // destructor released it.
  std::weak_ptr<int> weak = counter;
  {
    rt::OnceCell<std::shared_ptr<int>> cell;
    EXPECT_TRUE(cell.set(std::move(counter)));
    EXPECT_FALSE(weak.expired());
  }
  EXPECT_TRUE(weak.expired());
}

}  // namespace
