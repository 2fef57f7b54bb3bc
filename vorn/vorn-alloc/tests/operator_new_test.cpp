/*
 * Checks that ordinary C++ allocation is served by the current thread's heap, reports exhaustion
 * by exception or null, and can be released on another thread. The fixture skips its tests unless
 * the operators are replaced and the thread-caching backend is selected.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "heap_layout.hpp"
#include "vorn-alloc/allocator_select.hpp"

namespace vorn::alloc {
namespace {

// Alignment above the default makes new take its aligned overload; sizeof rounds 300 up to 384.
struct alignas(128) Wide {
  unsigned char bytes[300];
};

class ReplacedOperators : public ::testing::Test {
 protected:
  void SetUp() override {
#ifndef QM_ALLOCATOR_REPLACED
    GTEST_SKIP() << "built without the operator new replacement";
#endif
    if (select_allocator().backend != BackendKind::ThreadCaching) GTEST_SKIP();
  }
};

detail::Heap* heap_of(const void* block) {
  return detail::page_of(detail::span_of(block), block)->heap;
}

TEST_F(ReplacedOperators, NewComesFromTheThreadHeap) {
  // 200 characters exceed the string's internal buffer, so data() points into a heap block.
  auto text = std::make_unique<std::string>(200, 'x');
  EXPECT_EQ(heap_of(text->data()), detail::current_heap);
  auto wide = std::make_unique<Wide>();
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(wide.get()) % 128, 0u);
  EXPECT_EQ(heap_of(wide.get()), detail::current_heap);
  std::vector<int> numbers(100000, 7);
  EXPECT_EQ(numbers[99999], 7);
}

TEST_F(ReplacedOperators, ExhaustionThrowsOrReturnsNull) {
  const std::size_t too_big = std::numeric_limits<std::size_t>::max() / 2;
  EXPECT_EQ(::operator new(too_big, std::nothrow), nullptr);
  EXPECT_THROW(
      {
        void* block = ::operator new(too_big);
        ::operator delete(block);
      },
      std::bad_alloc);
}

TEST_F(ReplacedOperators, DeleteOnAnotherThread) {
  std::vector<std::unique_ptr<std::string>> made;
  for (int i = 0; i < 1000; ++i) made.push_back(std::make_unique<std::string>(50 + i, 'a'));
  // The join orders the other thread's clear before the read of the vector below.
  std::thread([&made] { made.clear(); }).join();
  EXPECT_TRUE(made.empty());
}

}  // namespace
}  // namespace vorn::alloc
