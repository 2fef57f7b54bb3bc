/*
 * Checks how a setting string picks the process allocator and how the backends behind that choice
 * behave. A value is turned into a backend kind and a tracking switch, and a handle then carries
 * calls to the matching backend, with or without the tracking wrapper. The remaining tests
 * exercise the system heap, the thread caching backend and the global entry points directly. The
 * last one runs the whole path in a process whose environment was prepared beforehand, down to
 * reading the dump.
 */
#include "vorn-alloc/allocator_select.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "dump_file.hpp"
#include "vorn-alloc/global_alloc.hpp"
#include "vorn-alloc/locked_heap.hpp"

namespace vorn::alloc {
namespace {

// One row of the table below; an empty optional means the variable is not set, as opposed to set
// to an empty string.
struct ChoiceCase {
  std::optional<std::string_view> value;
  BackendKind backend;
  bool tracking;
};

TEST(AllocatorChoice, TableOfValues) {
  // The two words are searched for independently as case-sensitive substrings, with no separator
  // needed. So "trackingsystem" turns on both, "ecosystems" selects the system heap, and "SYSTEM"
  // counts as an unknown value and falls back to thread caching without tracking.
  const ChoiceCase cases[] = {
      {std::nullopt, BackendKind::ThreadCaching, false},
      {"", BackendKind::ThreadCaching, false},
      {"default", BackendKind::ThreadCaching, false},
      {"system", BackendKind::SystemHeap, false},
      {"tracking", BackendKind::ThreadCaching, true},
      {"system,tracking", BackendKind::SystemHeap, true},
      {"tracking system", BackendKind::SystemHeap, true},
      {"trackingsystem", BackendKind::SystemHeap, true},
      {"SYSTEM", BackendKind::ThreadCaching, false},
      {"System", BackendKind::ThreadCaching, false},
      {"TRACKING", BackendKind::ThreadCaching, false},
      {"Tracking", BackendKind::ThreadCaching, false},
      {"ecosystems", BackendKind::SystemHeap, false},
      {"backtracking", BackendKind::ThreadCaching, true},
  };
  for (const ChoiceCase& c : cases) {
    AllocatorChoice choice = choose_allocator(c.value);
    std::string shown = c.value ? std::string(*c.value) : "<unset>";
    EXPECT_EQ(choice.backend, c.backend) << shown;
    EXPECT_EQ(choice.tracking, c.tracking) << shown;
  }
}

TEST(AllocatorChoice, HandlesForFlagAndValue) {
  void* thread_caching = &thread_caching_backend();
  void* system = &system_heap_backend();
  // With the flag off the value is ignored, so even "system" gives the thread caching backend.
  EXPECT_EQ(global_allocator_handle(false, "system").data, thread_caching);
  EXPECT_EQ(global_allocator_handle(false, "tracking").data, thread_caching);
  EXPECT_EQ(global_allocator_handle(true, std::nullopt).data, thread_caching);
  EXPECT_EQ(global_allocator_handle(true, "").data, thread_caching);
  EXPECT_EQ(global_allocator_handle(true, "mysystem").data, system);
  AllocatorHandle tracking = global_allocator_handle(true, "tracking");
  AllocatorHandle tracking_system = global_allocator_handle(true, "system+tracking");
  // A tracking handle points at a wrapper rather than at a bare backend, and each backend has a
  // wrapper of its own.
  EXPECT_NE(tracking.data, thread_caching);
  EXPECT_NE(tracking.data, system);
  EXPECT_NE(tracking_system.data, tracking.data);
  EXPECT_TRUE(allocator_flag());
}

TEST(AllocatorChoice, HandleForwardsToItsBackend) {
  LockedHeap heap;
  AllocatorHandle handle = handle_for(heap);
  void* block = handle.allocate(64, 1000);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % 64, 0u);
  std::memset(block, 1, 1000);
  handle.release(block, 64, 1000);
}

TEST(AllocatorChoice, DedicatedHeapsUnlessSystem) {
  EXPECT_TRUE(dedicated_heaps_chosen(std::nullopt));
  EXPECT_TRUE(dedicated_heaps_chosen("tracking"));
  // Upper case does not match here either, so "SYSTEM" keeps the dedicated heaps.
  EXPECT_TRUE(dedicated_heaps_chosen("SYSTEM"));
  EXPECT_FALSE(dedicated_heaps_chosen("system"));
  EXPECT_FALSE(dedicated_heaps_chosen("tracking,system"));
}

TEST(SystemHeap, OverAlignedBlockPlacement) {
  // The start is the next multiple of the alignment strictly above the raw address. An already
  // aligned 64 still moves to 96, which leaves a gap in front of the block in all these cases.
  EXPECT_EQ(system_heap_block_start(64, 32), 96u);
  EXPECT_EQ(system_heap_block_start(72, 32), 96u);
  EXPECT_EQ(system_heap_block_start(95, 32), 96u);
  EXPECT_EQ(system_heap_block_start(4096, 4096), 8192u);
}

TEST(SystemHeap, AlignedBlocksKeepContentsAcrossRealloc) {
  SystemHeapBackend& heap = system_heap_backend();
  for (std::size_t alignment : {8u, 16u, 32u, 256u, 4096u}) {
    auto* block = static_cast<unsigned char*>(heap.alloc_zeroed(alignment, 300));
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % alignment, 0u);
    for (int i = 0; i < 300; ++i) ASSERT_EQ(block[i], 0);
    // The pattern wraps at 256, so byte 256 holds 0 again; the check after the move applies the
    // same cast.
    for (int i = 0; i < 300; ++i) block[i] = static_cast<unsigned char>(i);
    auto* moved = static_cast<unsigned char*>(heap.realloc(block, alignment, 300, 5000));
    ASSERT_NE(moved, nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(moved) % alignment, 0u);
    for (int i = 0; i < 300; ++i) ASSERT_EQ(moved[i], static_cast<unsigned char>(i));
    // The size passed on release is the one from the latest realloc, not the original 300.
    heap.dealloc(moved, alignment, 5000);
  }
  void* kept = heap.alloc(16, 10);
  ASSERT_NE(kept, nullptr);
  // Shrinking to zero bytes does not act as a free: it returns a non-null pointer that the caller
  // still has to release, with size 0.
  void* shrunk = heap.realloc(kept, 16, 10, 0);
  EXPECT_NE(shrunk, nullptr);
  heap.dealloc(shrunk, 16, 0);
}

TEST(ThreadCachingBackend, RefusesTheLargestAlignment) {
  // An alignment of 262144 is reported by a null result, which callers have to check; the tracking
  // tests use the same value to provoke a failed allocation.
  EXPECT_EQ(thread_caching_backend().alloc(262144, 16), nullptr);
  EXPECT_EQ(thread_caching_backend().alloc_zeroed(262144, 16), nullptr);
}

TEST(GlobalAllocator, EntryPointsRoundTrip) {
  auto* block = static_cast<unsigned char*>(global_alloc_zeroed(32, 1000));
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % 32, 0u);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(block[i], 0);
  std::memset(block, 9, 1000);
  auto* grown = static_cast<unsigned char*>(global_realloc(block, 32, 1000, 100000));
  ASSERT_NE(grown, nullptr);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(grown[i], 9);
  // The sized form takes size before alignment, the reverse of global_dealloc, and swapping them
  // would still compile.
  global_dealloc_sized(grown, 100000, 32);
  // A zero-size request gives a non-null pointer that is released like any other, while releasing
  // null is accepted and does nothing.
  void* empty = global_alloc(1, 0);
  EXPECT_NE(empty, nullptr);
  global_dealloc(empty, 1, 0);
  global_dealloc(nullptr, 16, 10);
}

TEST(GlobalAllocatorDeath, FailureReportsAndAborts) {
  // The death test runs the call in a child process and matches the message on its standard error,
  // so the abort does not end this run.
  EXPECT_DEATH(allocation_failure(8, 12345), "memory allocation of 12345 bytes");
}

// Run by the CTest entries that set VORN_ALLOCATOR (with QM_EXPECT_* saying what it should
// give); skipped in the plain run.
TEST(ProcessAllocatorChoice, FollowsTheEnvironment) {
  const char* backend = std::getenv("QM_EXPECT_BACKEND");
  const char* tracking = std::getenv("QM_EXPECT_TRACKING");
  if (backend == nullptr || tracking == nullptr) GTEST_SKIP() << "needs VORN_ALLOCATOR set";
  AllocatorChoice choice = select_allocator();
  BackendKind expected =
      std::string(backend) == "system" ? BackendKind::SystemHeap : BackendKind::ThreadCaching;
  EXPECT_EQ(choice.backend, expected);
  EXPECT_EQ(choice.tracking, std::string(tracking) == "1");
  // The name buffer allocator is null exactly when the system heap was chosen.
  EXPECT_EQ(name_buffer_allocator() == nullptr, expected == BackendKind::SystemHeap);

  void* block = global_alloc(16, 12345);
  ASSERT_NE(block, nullptr);
  std::memset(block, 1, 12345);
  global_dealloc(block, 16, 12345);
  if (!choice.tracking) return;
  // Records may still be waiting in the recorder, so flush before reading the dump.
  process_recorder().flush();
  ASSERT_TRUE(process_recorder().dump_open());
  std::size_t trailing = 0;
  std::vector<test::DumpRecord> dump = test::read_dump(kAllocationDumpName, &trailing);
  EXPECT_EQ(trailing, 0u);
  bool allocated = false;
  bool freed = false;
  for (const test::DumpRecord& record : dump) {
    // The dump covers the whole process, so records for other blocks are passed over.
    if (record.address != reinterpret_cast<std::uintptr_t>(block)) continue;
    if (record.size == 12345) allocated = true;
    // The address may have been used by an earlier block, so a free counts only once the
    // 12345-byte allocation has been seen.
    if (record.size == kFreeRecordSize && allocated) freed = true;
  }
  EXPECT_TRUE(allocated);
  EXPECT_TRUE(freed);
}

}  // namespace
}  // namespace vorn::alloc
