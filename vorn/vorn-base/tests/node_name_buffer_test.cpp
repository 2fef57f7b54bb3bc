/*
 * Checks how the buffer grows, moves and returns its memory. A counting allocator records the
 * sizes requested and released, so the tests can compare what was taken with what came back; the
 * move test uses the global allocator instead.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "vorn-base/node_name_buffer.hpp"

namespace vorn::base {
namespace {

struct CountingAllocator {
  std::vector<std::size_t> allocated;
  std::vector<std::size_t> released;
};

void* counting_allocate(void* data, std::size_t alignment, std::size_t size) noexcept {
  // Logs the size as requested, before 0 is replaced by 1, so that it can be compared with the
  // size passed at release.
  static_cast<CountingAllocator*>(data)->allocated.push_back(size);
  return std::aligned_alloc(alignment, size == 0 ? 1 : size);
}

void counting_release(void* data, void* block, std::size_t, std::size_t size) noexcept {
  static_cast<CountingAllocator*>(data)->released.push_back(size);
  std::free(block);
}

constexpr vorn::alloc::AllocatorOps kCountingOps{counting_allocate, counting_release};

TEST(NodeNameBuffer, GrowthFollowsDoublingOrNeededSize) {
  CountingAllocator counter;
  vorn::alloc::AllocatorHandle handle{&counter, &kCountingOps};
  struct Case {
    std::uint64_t start_capacity;
    std::size_t prefill;
    std::size_t append;
    std::uint64_t capacity_after;
  };
  // The new capacity is the larger of twice the old one and the size needed: 10 full plus 1 gives
  // 20, 10 full plus 30 gives 40. 3 plus 7 fits exactly and does not grow.
  const Case cases[] = {{0, 0, 1, 1}, {10, 10, 1, 20}, {10, 10, 30, 40}, {10, 3, 7, 10}};
  for (const Case& c : cases) {
    // Empties the lists in place; handle keeps pointing at the same counter.
    counter = {};
    {
      // The inner scope destroys the buffer, and with it the last block, before the lists are
      // compared.
      auto buffer = node_name_buffer_with_capacity(c.start_capacity, handle);
      node_name_buffer_append(buffer, std::string(c.prefill, 'a'));
      node_name_buffer_append(buffer, std::string(c.append, 'b'));
      EXPECT_EQ(buffer.capacity(), c.capacity_after);
      EXPECT_EQ(buffer.length(), c.prefill + c.append);
      std::string content(reinterpret_cast<const char*>(buffer.storage()), buffer.length());
      EXPECT_EQ(content, std::string(c.prefill, 'a') + std::string(c.append, 'b'));
    }
    // Every block went back to the allocator it came from, with its own size.
    std::vector<std::size_t> allocated = counter.allocated;
    std::vector<std::size_t> released = counter.released;
    // Sorted because the sizes must match but the order of release does not matter.
    std::sort(allocated.begin(), allocated.end());
    std::sort(released.begin(), released.end());
    EXPECT_EQ(allocated, released);
  }
}

TEST(NodeNameBuffer, ZeroCapacityNeverCallsTheAllocatorAndEmptyAppendDoesNothing) {
  CountingAllocator counter;
  vorn::alloc::AllocatorHandle handle{&counter, &kCountingOps};
  {
    auto buffer = node_name_buffer_with_capacity(0, handle);
    node_name_buffer_append(buffer, std::string_view{});
    EXPECT_EQ(buffer.storage(), nullptr);
  }
  EXPECT_TRUE(counter.allocated.empty());
  EXPECT_TRUE(counter.released.empty());
}

TEST(NodeNameBuffer, GlobalAllocatorPathAndExplicitRelease) {
  auto buffer = node_name_buffer_with_capacity(4);
  node_name_buffer_append(buffer, "node/name");
  // The nine characters exceed twice the capacity of 4, so the needed size wins.
  EXPECT_EQ(buffer.capacity(), 9u);
  NodeNameBuffer moved = std::move(buffer);
  EXPECT_EQ(buffer.capacity(), 0u);
  // Release takes an rvalue and must leave the object itself empty, with no storage pointer to a
  // returned block.
  node_name_buffer_release(std::move(moved));
  EXPECT_EQ(moved.capacity(), 0u);
  EXPECT_EQ(moved.storage(), nullptr);
}

TEST(NodeNameBufferDeathTest, CapacityBeyondLayoutLimit) {
  // Other tests leave runtime threads behind; a forked child must not inherit them.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // 2^63 is one more than the largest signed 64-bit value.
  EXPECT_DEATH(node_name_buffer_with_capacity(std::uint64_t{1} << 63),
               "node name buffer capacity overflows a layout");
}

}  // namespace
}  // namespace vorn::base
