/*
 * Checks the allocation tracking layer from the byte layout of one record up to whole dump files.
 * The tracking tests wrap a backend in a TrackingAllocator that reports to an AllocationRecorder,
 * make allocation calls, flush, and then parse the dump back into records. The flush has to come
 * before the read, and both happen while the recorder is still alive. Dump paths lie in a
 * temporary folder owned by the fixture.
 */
#include "vorn-alloc/allocation_tracking.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <thread>
#include <vector>

#include "dump_file.hpp"
#include "testing/temp_dir.hpp"
#include "vorn-alloc/allocator_select.hpp"

namespace vorn::alloc {
namespace {

using test::DumpRecord;

// Leftover bytes that do not form a whole record fail the test, but the expectation is non-fatal,
// so the parsed records still reach the caller.
std::vector<DumpRecord> read_dump(const std::filesystem::path& path) {
  std::size_t trailing = 0;
  std::vector<DumpRecord> records = test::read_dump(path, &trailing);
  EXPECT_EQ(trailing, 0u);
  return records;
}

TEST(DumpRecord, LittleEndianLayout) {
  AllocationRecord record{0x0102030405060708, 0x1122334455667788, kFreeRecordSize, {}};
  for (std::size_t i = 0; i < 8; ++i) record.return_addresses[i] = 0x100 + i;
  auto bytes = encode_dump_record(record);
  EXPECT_EQ(bytes[0], std::byte{0x08});
  EXPECT_EQ(bytes[7], std::byte{0x01});
  EXPECT_EQ(bytes[8], std::byte{0x88});
  // The marker for a free is all ones across the eight size bytes, the largest 64-bit value, so it
  // cannot be confused with an ordinary size.
  for (int i = 16; i < 24; ++i) EXPECT_EQ(bytes[i], std::byte{0xff});
  EXPECT_EQ(bytes[24], std::byte{8});
  // Return addresses start at byte 32, eight bytes each, so slot 7 begins at byte 88. It holds
  // 0x107, stored as 07 then 01.
  EXPECT_EQ(bytes[32 + 8 * 7], std::byte{0x07});
  EXPECT_EQ(bytes[32 + 8 * 7 + 1], std::byte{0x01});
}

TEST(TrackingClock, NeverGoesBack) {
  std::uint64_t first = tracking_clock_micros();
  std::uint64_t second = tracking_clock_micros();
  EXPECT_LE(first, second);
}

// Must stay out of line: the skip count of 1 drops this function's own frame, and inlining would
// make it drop the test body instead.
__attribute__((noinline)) void capture_here(std::array<std::uint64_t, 8>& out) {
  capture_return_addresses(out, 1);
}

TEST(ReturnAddresses, InnermostFirstWithinTheCaller) {
  std::array<std::uint64_t, 8> out{};
  capture_here(out);
  EXPECT_NE(out[0], 0u);
  // The first kept frame is this test body, which called capture_here.
  auto self = reinterpret_cast<std::uintptr_t>(&capture_here);
  EXPECT_NE(out[0], self);
  int filled = 0;
  for (std::uint64_t address : out) filled += address != 0;
  EXPECT_GE(filled, 2);
}

class Tracking : public ::testing::Test {
 protected:
  testing_support::TempDir dir_{"tracking"};
};

TEST_F(Tracking, AllocationsFreesAndReallocationsInOrder) {
  auto path = dir_ / "allocations.dmp";
  std::vector<DumpRecord> records;
  void* first = nullptr;
  void* second = nullptr;
  {
    AllocationRecorder recorder(path.c_str());
    TrackingAllocator tracked(thread_caching_backend(), recorder);
    first = tracked.alloc(16, 100);
    ASSERT_NE(first, nullptr);
    // Neither freeing null nor the refused alignment on the next line may leave a record; the
    // count of four below depends on it.
    tracked.dealloc(nullptr, 16, 0);
    EXPECT_EQ(tracked.alloc(262144, 8), nullptr);
    // One reallocation is logged as two records, a free of the old address followed by an
    // allocation of 5000 bytes at the new one.
    second = tracked.realloc(first, 16, 100, 5000);
    ASSERT_NE(second, nullptr);
    tracked.dealloc(second, 16, 5000);
    recorder.flush();
    EXPECT_TRUE(recorder.dump_open());
    records = read_dump(path);
  }
  ASSERT_EQ(records.size(), 4u);
  // Both blocks are already released here, so the pointers serve only as numbers to compare.
  const std::uint64_t expected[4][2] = {
      {reinterpret_cast<std::uintptr_t>(first), 100},
      {reinterpret_cast<std::uintptr_t>(first), kFreeRecordSize},
      {reinterpret_cast<std::uintptr_t>(second), 5000},
      {reinterpret_cast<std::uintptr_t>(second), kFreeRecordSize},
  };
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(records[i].address, expected[i][0]) << i;
    EXPECT_EQ(records[i].size, expected[i][1]) << i;
    EXPECT_EQ(records[i].slots, 8u);
    EXPECT_NE(records[i].returns[0], 0u);
    if (i > 0) {
      EXPECT_LE(records[i - 1].timestamp, records[i].timestamp);
    }
  }
  // The free and the allocation of one reallocation share their call site.
  for (int slot = 0; slot < 8; ++slot) {
    EXPECT_EQ(records[1].returns[slot], records[2].returns[slot]) << slot;
  }
}

TEST_F(Tracking, RecordsFromManyThreadsAllArrive) {
  auto path = dir_ / "threads.dmp";
  constexpr int kThreads = 4;
  constexpr int kEach = 500;
  std::vector<DumpRecord> records;
  {
    AllocationRecorder recorder(path.c_str());
    TrackingAllocator tracked(system_heap_backend(), recorder);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        // Each pass yields one allocation and one free record, so 4 threads with 500 passes give
        // 4000 records, 2000 of them frees.
        for (int i = 0; i < kEach; ++i) tracked.dealloc(tracked.alloc(16, 24), 16, 24);
      });
    }
    // Joining before the flush means no thread is still adding records when the dump is read.
    for (auto& thread : threads) thread.join();
    recorder.flush();
    records = read_dump(path);
  }
  ASSERT_EQ(records.size(), std::size_t{2 * kThreads * kEach});
  std::size_t frees = 0;
  for (const DumpRecord& record : records) frees += record.size == kFreeRecordSize;
  EXPECT_EQ(frees, std::size_t{kThreads * kEach});
}

TEST_F(Tracking, UnwritableFolderLosesRecordsQuietly) {
  // The "missing" folder is never created, so the dump cannot be opened, yet allocations must go
  // on succeeding.
  auto path = dir_ / "missing" / "allocations.dmp";
  {
    AllocationRecorder recorder(path.c_str());
    TrackingAllocator tracked(thread_caching_backend(), recorder);
    for (int i = 0; i < 100; ++i) {
      void* block = tracked.alloc(16, 64);
      ASSERT_NE(block, nullptr);
      tracked.dealloc(block, 16, 64);
    }
    recorder.flush();
    EXPECT_FALSE(recorder.dump_open());
  }
  // Checked after the recorder is destroyed, so its teardown is covered as well.
  EXPECT_FALSE(std::filesystem::exists(path));
}

}  // namespace
}  // namespace vorn::alloc
