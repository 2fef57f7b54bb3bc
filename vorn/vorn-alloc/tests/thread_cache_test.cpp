/*
 * Checks the thread-caching heap from its size classes up to thread exit and fork, often by
 * reading the heap's own records instead of only the returned pointers. Blocks are mapped back to
 * their page and span to see where they came from and where a free put them. Some tests swap
 * entries of detail::memory_ops to force a failed mapping or extension, then put the saved table
 * back. Tests of the huge-mapping cache flush it first, because it outlives a single heap. The
 * threaded tests follow a heap as it is bound, released, reused and freed into from outside.
 */
#include "vorn-alloc/thread_cache.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <latch>
#include <thread>
#include <vector>

#include "heap_layout.hpp"

namespace vorn::alloc {
namespace {

using detail::page_of;
using detail::span_of;

// The span has to be found first, as page_of looks the page up within it.
detail::Page* page_at(const void* block) { return page_of(span_of(block), block); }

// Each test that inspects heap state works on a dedicated heap of its own, so that other
// allocations of the test process cannot disturb it.
class DedicatedHeap : public ::testing::Test {
 protected:
  void SetUp() override {
    heap_ = heap_acquire();
    ASSERT_NE(heap_, nullptr);
  }
  void TearDown() override { heap_release(heap_); }
  Heap* heap_ = nullptr;
};

// A request with the class it should map to and the block size of that class.
struct ClassCase {
  std::size_t request;
  std::uint32_t size_class;
  std::size_t block_size;
};

// Up to 1024 bytes classes step by 16, so 17 rounds up to class 2 of 32 bytes. Above that each
// doubling has four classes: 1280, 1536, 1792 and 2048 are 65 to 68. Boundaries are tested on both
// sides, since one byte more must move to the next class.
TEST(SizeClass, TableOfRequests) {
  const ClassCase cases[] = {
      {0, 0, 16},
      {1, 1, 16},
      {16, 1, 16},
      {17, 2, 32},
      {1024, 64, 1024},
      {1025, 65, 1280},
      {1280, 65, 1280},
      {1281, 66, 1536},
      {2048, 68, 2048},
      {2049, 69, 2560},
      {4096, 72, 4096},
      {4097, 73, 5120},
      {32768, 84, 32768},
      {32769, 85, 40960},
      {262144, 96, 262144},
      {262145, 97, 327680},
      {2097152, 108, 2097152},
  };
  for (const ClassCase& c : cases) {
    EXPECT_EQ(size_class_of(c.request), c.size_class) << c.request;
    EXPECT_EQ(class_block_size(c.size_class), c.block_size) << c.request;
    EXPECT_GE(class_block_size(c.size_class), c.request);
  }
  // One byte past the largest class must fall outside the table's range, which sends the request
  // down the huge path.
  EXPECT_GT(size_class_of(2097153), 108u);
}

// A zero-size request still gets a real 16-byte block. Filling the requested bytes before the free
// would expose a block smaller than its class promises.
TEST_F(DedicatedHeap, BlocksComeFromTheirClassPages) {
  const ClassCase cases[] = {{0, 0, 16},       {1024, 64, 1024},     {1025, 65, 1280},
                             {5000, 73, 5120}, {100000, 91, 114688}, {2097152, 108, 2097152}};
  for (const ClassCase& c : cases) {
    void* block = heap_alloc(heap_, 16, c.request);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % 16, 0u);
    EXPECT_EQ(page_at(block)->size_class, c.size_class) << c.request;
    EXPECT_EQ(usable_size(block), c.block_size) << c.request;
    std::memset(block, 0x5a, c.request);
    heap_free(heap_, block);
  }
  void* huge = heap_alloc(heap_, 16, 2097153);
  ASSERT_NE(huge, nullptr);
  EXPECT_EQ(page_at(huge)->page_type, detail::kHugePageType);
  EXPECT_GE(usable_size(huge), 2097153u);
  std::memset(huge, 1, 2097153);
  heap_free(heap_, huge);
}

// Asking for 100 bytes at alignment 64 takes a 176-byte block, with room to move the pointer up to
// an aligned address. The pointer handed out may thus lie inside the block, and the free has to
// find the block's start again.
TEST_F(DedicatedHeap, AlignedBlockInsideAWiderBlockReturnsWhole) {
  std::vector<void*> held;
  void* aligned = nullptr;
  // The first block of a page may happen to be aligned; take blocks until one is not.
  for (int i = 0; i < 64 && aligned == nullptr; ++i) {
    void* candidate = heap_alloc(heap_, 64, 100);
    ASSERT_NE(candidate, nullptr);
    ASSERT_EQ(reinterpret_cast<std::uintptr_t>(candidate) % 64, 0u);
    // 100 bytes plus up to 63 of shift is 163, which rounds up to 176.
    EXPECT_EQ(page_at(candidate)->block_size, 176u);
    auto* area = detail::block_area(page_at(candidate));
    // A remainder other than zero means that the pointer is not at a block start, which is the
    // case wanted here.
    if ((static_cast<std::byte*>(candidate) - area) % 176 != 0) {
      aligned = candidate;
    } else {
      held.push_back(candidate);
    }
  }
  ASSERT_NE(aligned, nullptr);
  std::memset(aligned, 0x77, 100);
  auto* area = detail::block_area(page_at(aligned));
  // Integer division rounds down to the block's start: an offset of 192 gives 192 / 176 = 1, so
  // the start is at 176.
  auto* start = area + (static_cast<std::byte*>(aligned) - area) / 176 * 176;
  detail::Page* page = page_at(aligned);
  // Read before the free, which changes it.
  std::uint32_t used = page->blocks_used;
  heap_free(heap_, aligned);
  // The whole 176-byte block went back, by its start.
  EXPECT_EQ(page->local_free, start);
  EXPECT_EQ(page->blocks_used, used - 1);
  for (void* block : held) heap_free(heap_, block);
}

// An alignment of 262144 is refused with EINVAL while 131072 still works. errno is cleared before
// each refused call so that a value left by an earlier one cannot pass the check.
TEST_F(DedicatedHeap, HugeAlignmentIsRefused) {
  errno = 0;
  EXPECT_EQ(heap_alloc(heap_, 262144, 10), nullptr);
  EXPECT_EQ(errno, EINVAL);
  errno = 0;
  EXPECT_EQ(thread_aligned_alloc(262144, 10), nullptr);
  EXPECT_EQ(errno, EINVAL);
  void* block = heap_alloc(heap_, 131072, 10);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % 131072, 0u);
  heap_free(heap_, block);
}

// No old size is passed, so the heap must work it out from the block. A 100-byte request sits in a
// 112-byte block, so 110 fits in place and 120 does not.
TEST_F(DedicatedHeap, ReallocationWithUnknownOldSize) {
  auto* block = static_cast<unsigned char*>(heap_alloc(heap_, 16, 100));
  ASSERT_NE(block, nullptr);
  for (int i = 0; i < 100; ++i) block[i] = static_cast<unsigned char>(i);
  EXPECT_EQ(heap_realloc(heap_, block, 16, 110, 0), block);
  auto* moved = static_cast<unsigned char*>(heap_realloc(heap_, block, 16, 120, 0));
  ASSERT_NE(moved, nullptr);
  EXPECT_NE(moved, block);
  // Growth reserves more than asked: a plain request for 120 bytes would get class 8 with 128, but
  // the moved block has 160.
  EXPECT_EQ(page_at(moved)->size_class, 10u);
  EXPECT_EQ(usable_size(moved), 160u);
  for (int i = 0; i < 100; ++i) ASSERT_EQ(moved[i], i);
  // An in-place-only request that cannot fit returns null and leaves the block alone, so moved is
  // still owned and is freed below.
  EXPECT_EQ(heap_realloc(heap_, moved, 16, 100000, kReallocInPlace), nullptr);
  EXPECT_EQ(moved[99], 99);
  heap_free(heap_, moved);
}

TEST_F(DedicatedHeap, OverAlignedReallocationKeepsContents) {
  auto* block = static_cast<unsigned char*>(heap_alloc(heap_, 256, 300));
  ASSERT_NE(block, nullptr);
  for (int i = 0; i < 300; ++i) block[i] = static_cast<unsigned char>(i * 7);
  EXPECT_EQ(heap_realloc(heap_, block, 256, 290, 0), block);
  auto* moved = static_cast<unsigned char*>(heap_realloc(heap_, block, 256, 70000, 0));
  ASSERT_NE(moved, nullptr);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(moved) % 256, 0u);
  // All 300 bytes are expected although the last request was for 290, so the move must carry bytes
  // beyond the latest requested size.
  for (int i = 0; i < 300; ++i) ASSERT_EQ(moved[i], static_cast<unsigned char>(i * 7));
  heap_free(heap_, moved);
}

// With true the real extend operation is used; with false it is replaced by one that reports
// failure, which forces the move.
class HugeGrowth : public DedicatedHeap, public ::testing::WithParamInterface<bool> {};

// Growth either extends the mapping in place or moves the block; both keep the contents.
TEST_P(HugeGrowth, ShrinksInPlaceAndGrowsWithContents) {
  detail::MemoryOps saved = detail::memory_ops;
  if (!GetParam()) {
    detail::memory_ops.extend = [](void*, std::uint64_t, std::uint64_t) noexcept { return false; };
  }
  const std::size_t four_mib = std::size_t{4} << 20;
  auto* block = static_cast<unsigned char*>(heap_alloc(heap_, 16, four_mib));
  ASSERT_NE(block, nullptr);
  // One byte per 4096 is enough to mark each step with its index, wrapping at 256.
  for (std::size_t i = 0; i < four_mib; i += 4096) block[i] = static_cast<unsigned char>(i >> 12);
  EXPECT_EQ(heap_realloc(heap_, block, 16, 3u << 20, 0), block);
  auto* grown = static_cast<unsigned char*>(heap_realloc(heap_, block, 16, 6u << 20, 0));
  ASSERT_NE(grown, nullptr);
  // Checked only up to 3 MiB, since the shrink gave up everything after that.
  for (std::size_t i = 0; i < (3u << 20); i += 4096) {
    ASSERT_EQ(grown[i], static_cast<unsigned char>(i >> 12));
  }
  if (!GetParam()) {
    EXPECT_NE(grown, block);
  }
  detail::memory_ops = saved;
  heap_free(heap_, grown);
}

INSTANTIATE_TEST_SUITE_P(InPlaceOrMoved, HugeGrowth, ::testing::Bool());

// Dirties 200 blocks and frees them, so the zeroed allocations that follow can meet old 0xee
// bytes. They are all held at once, which keeps one block from being handed out and checked
// repeatedly.
TEST_F(DedicatedHeap, ZeroedBlocksAreZeroAfterReuse) {
  std::vector<void*> blocks;
  for (int i = 0; i < 200; ++i) {
    void* block = heap_alloc(heap_, 16, 48);
    std::memset(block, 0xee, 48);
    blocks.push_back(block);
  }
  for (void* block : blocks) heap_free(heap_, block);
  for (int i = 0; i < 200; ++i) {
    auto* block = static_cast<unsigned char*>(heap_calloc(heap_, 16, 48));
    ASSERT_NE(block, nullptr);
    for (int j = 0; j < 48; ++j) ASSERT_EQ(block[j], 0) << i;
    blocks[i] = block;
  }
  for (void* block : blocks) heap_free(heap_, block);
}

// Fills 16 pages, frees them all and expects four to stay committed and twelve to be given back to
// the system. The counts rely on the heap holding no other pages of this type.
TEST_F(DedicatedHeap, FreePagesBeyondTheLimitAreDecommittedAndReadZero) {
  // Decommitting spares the first system page, so with system pages of 64 KiB or more nothing
  // would be left to give back.
  if (detail::allocator_page_size >= detail::kPageSizes[0]) GTEST_SKIP() << "no decommit";
  // 4096-byte blocks: 15 to a 64 KiB page, so 16 pages take 240 blocks.
  std::vector<void*> blocks;
  for (int i = 0; i < 16 * 15; ++i) {
    void* block = heap_alloc(heap_, 16, 4096);
    ASSERT_NE(block, nullptr);
    std::memset(block, 0xab, 4096);
    blocks.push_back(block);
  }
  std::vector<detail::Page*> pages;
  for (void* block : blocks) {
    // Compares with the last page only, which works while blocks of one page arrive in a row; the
    // count of 16 below confirms it.
    if (pages.empty() || pages.back() != page_at(block)) pages.push_back(page_at(block));
  }
  ASSERT_EQ(pages.size(), 16u);
  for (void* block : blocks) heap_free(heap_, block);
  int decommitted = 0;
  int listed = 0;
  for (detail::Page* page = heap_->free_pages[0]; page != nullptr; page = page->next) {
    ++listed;
    if (!(page->flags & detail::kFlagDecommitted)) continue;
    ++decommitted;
    // The page's own record lies at its start and is still read here for flags and next, so only
    // the bytes after the first system page are expected to be zero.
    auto* tail = reinterpret_cast<unsigned char*>(page) + detail::allocator_page_size;
    for (std::size_t i = 0; i < detail::kPageSizes[0] - detail::allocator_page_size; i += 512) {
      ASSERT_EQ(tail[i], 0);
    }
  }
  EXPECT_EQ(listed, 16);
  EXPECT_EQ(decommitted, 12);
  EXPECT_EQ(heap_->committed_free[0], 4u);
  int kept = 0;
  // Committed pages must stand at the front of the list, where they can be taken before any that
  // need fresh memory.
  for (detail::Page* page = heap_->free_pages[0]; kept < 4; page = page->next, ++kept) {
    EXPECT_FALSE(page->flags & detail::kFlagDecommitted);
  }
  // Reused decommitted pages hand out zeroed memory again.
  for (int i = 0; i < 16 * 15; ++i) {
    // Taking all 240 blocks again covers both kinds of page: the four committed ones still held
    // 0xab and have to be cleared.
    auto* block = static_cast<unsigned char*>(heap_calloc(heap_, 16, 4096));
    ASSERT_NE(block, nullptr);
    for (int j = 0; j < 4096; j += 64) ASSERT_EQ(block[j], 0);
    blocks[i] = block;
  }
  for (void* block : blocks) heap_free(heap_, block);
}

// Relies on mincore failing for a range that is not mapped. Whether the memory is resident, as
// reported in vec, does not matter. The address is rounded down because mincore demands an aligned
// one, and it is not dereferenced, so a freed pointer may be passed.
bool mapped(const void* address) {
  unsigned char vec = 0;
  auto page = reinterpret_cast<std::uintptr_t>(address) & ~(std::uintptr_t{4095});
  return mincore(reinterpret_cast<void*>(page), 4096, &vec) == 0;
}

TEST_F(DedicatedHeap, HugeMappingsAreCachedForCloseSizesOnly) {
  detail::huge_cache_flush();
  void* three = heap_alloc(heap_, 16, 3u << 20);
  ASSERT_NE(three, nullptr);
  // Looked up while the block is live, since its span may be unmapped after the free.
  detail::Span* cached = span_of(three);
  heap_free(heap_, three);
  EXPECT_TRUE(mapped(cached));
  void* bigger = heap_alloc(heap_, 16, (7u << 20) / 2);
  ASSERT_NE(bigger, nullptr);
  EXPECT_NE(span_of(bigger), cached);
  void* smaller = heap_alloc(heap_, 16, (5u << 20) / 2);
  ASSERT_NE(smaller, nullptr);
  EXPECT_EQ(span_of(smaller), cached);
  heap_free(heap_, bigger);
  heap_free(heap_, smaller);

  void* forty = heap_alloc(heap_, 16, 40u << 20);
  ASSERT_NE(forty, nullptr);
  std::memset(forty, 3, 4096);
  heap_free(heap_, forty);
  EXPECT_FALSE(mapped(forty));
  detail::huge_cache_flush();
  EXPECT_FALSE(mapped(cached));
}

// Expiry is driven by the next huge free and not by a timer. The second block is 10 MiB so that it
// cannot reuse the 3 MiB mapping, which would take it out of the cache before its age is checked.
TEST_F(DedicatedHeap, StaleCachedMappingsGoAtTheNextHugeFree) {
  detail::huge_cache_flush();
  void* first = heap_alloc(heap_, 16, 3u << 20);
  ASSERT_NE(first, nullptr);
  heap_free(heap_, first);
  ASSERT_TRUE(mapped(first));
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  void* second = heap_alloc(heap_, 16, 10u << 20);
  ASSERT_NE(second, nullptr);
  heap_free(heap_, second);
  EXPECT_FALSE(mapped(first));
  detail::huge_cache_flush();
}

TEST(HeapRecords, AChunkHoldsTwoRecords) {
  std::vector<Heap*> heaps;
  Heap* first = nullptr;
  // Heaps are held, not released, so each acquire gives a different record until one starts on a
  // 4096-byte boundary.
  for (int i = 0; i < 4 && first == nullptr; ++i) {
    Heap* heap = heap_acquire();
    ASSERT_NE(heap, nullptr);
    heaps.push_back(heap);
    if (reinterpret_cast<std::uintptr_t>(heap) % 4096 == 0) first = heap;
  }
  ASSERT_NE(first, nullptr);
  // Two records share a 4096-byte chunk, so the neighbour's address and id are checked only with
  // system pages of that size.
  if (detail::allocator_page_size == 4096) {
    Heap* second = heap_acquire();
    heaps.push_back(second);
    EXPECT_EQ(reinterpret_cast<std::byte*>(second),
              reinterpret_cast<std::byte*>(first) + detail::kHeapRecordSize);
    EXPECT_EQ(second->id, first->id + 1);
  }
  for (Heap* heap : heaps) {
    EXPECT_GE(heap->id, 2u);
    // A heap acquired directly is bound to no thread and has owner 0, unlike the kReleasedOwner
    // mark left by an ending thread.
    EXPECT_EQ(heap->owner.load(), 0u);
    heap_release(heap);
  }
}

// Replaces the map operation with one that returns null, for both a small and a huge request. The
// heap must not keep a half-built page in its lists, and must work again once mapping does.
TEST(HeapRecords, FailedMappingGivesNullAndNoState) {
  Heap* heap = heap_acquire();
  ASSERT_NE(heap, nullptr);
  detail::MemoryOps saved = detail::memory_ops;
  detail::memory_ops.map = [](std::size_t, std::size_t, std::uint32_t*,
                              std::uint64_t*) noexcept -> void* { return nullptr; };
  void* small = heap_alloc(heap, 16, 64);
  void* huge = heap_alloc(heap, 16, 8u << 20);
  // Restored before the checks, so that the later allocation can map memory.
  detail::memory_ops = saved;
  EXPECT_EQ(small, nullptr);
  EXPECT_EQ(huge, nullptr);
  EXPECT_EQ(heap->available[size_class_of(64)], nullptr);
  EXPECT_EQ(heap->partial[0], nullptr);
  void* later = heap_alloc(heap, 16, 64);
  EXPECT_NE(later, nullptr);
  heap_free(heap, later);
  heap_release(heap);
}

TEST(ThreadHeaps, FirstAllocationsAtOnceGetDistinctHeaps) {
  constexpr int kThreads = 8;
  std::vector<Heap*> seen(kThreads);
  std::latch all_bound(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&seen, &all_bound, i] {
      void* block = thread_malloc(32);
      seen[i] = detail::current_heap;
      // Keeps every thread alive until all have a heap. Without it an early thread could end and
      // pass its heap to a later one, and the two entries would be equal.
      all_bound.arrive_and_wait();
      free(block);
    });
  }
  for (auto& thread : threads) thread.join();
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_NE(seen[i], &detail::empty_heap);
    for (int j = 0; j < i; ++j) EXPECT_NE(seen[i], seen[j]);
  }
}

// The second thread is expected to get the heap the first one released, pages included, so the
// same request size lands on the same page. Each join comes before the checks because the
// hand-over happens at thread exit.
TEST(ThreadHeaps, AnEndingThreadHandsItsHeapToTheNext) {
  free(thread_malloc(8));
  Heap* ended = nullptr;
  void* left = nullptr;
  std::thread([&] {
    left = thread_malloc(700);
    ended = detail::current_heap;
    free(left);
  }).join();
  ASSERT_NE(ended, nullptr);
  EXPECT_EQ(ended->owner.load(), detail::kReleasedOwner);
  Heap* next = nullptr;
  void* reused = nullptr;
  std::thread([&] {
    reused = thread_malloc(700);
    next = detail::current_heap;
    free(reused);
  }).join();
  EXPECT_EQ(next, ended);
  EXPECT_EQ(page_at(reused), page_at(left));
}

// Runs on a thread of its own, as it gives up the calling thread's heap while a block is still
// live.
TEST(ThreadHeaps, ThreadFinalizeHandsTheHeapBack) {
  std::thread([] {
    void* block = thread_malloc(64);
    Heap* heap = detail::current_heap;
    thread_finalize();
    EXPECT_EQ(detail::current_heap, &detail::empty_heap);
    EXPECT_EQ(heap->owner.load(), detail::kReleasedOwner);
    // A free after the hand-back is returned to its page at once, not left for the heap's
    // next owner.
    detail::Page* page = page_at(block);
    std::uint32_t used = page->blocks_used;
    free(block);
    EXPECT_EQ(page->blocks_used, used - 1);
    // The upper half of the word holds a count of blocks freed from outside; zero shows that the
    // block was not left waiting there.
    EXPECT_EQ((page->thread_free.load() >> 32) & detail::kThreadFreeCountMask, 0u);
    EXPECT_EQ(heap->owner.load(), detail::kReleasedOwner);
    // The thread can allocate again after finalizing, since the empty heap makes the next call
    // bind a new one.
    void* again = thread_malloc(64);
    EXPECT_NE(again, nullptr);
    free(again);
  }).join();
}

TEST(AllocatorLifecycle, FinalizeResetsAndTheNextAllocationSetsUpAgain) {
  std::thread([] {
    void* huge = thread_malloc(3u << 20);
    ASSERT_NE(huge, nullptr);
    free(huge);
    Heap* heap = detail::current_heap;
    allocator_finalize();
    Heap* after = detail::current_heap;
    EXPECT_EQ(after, &detail::empty_heap);
    EXPECT_EQ(heap->owner.load(), detail::kReleasedOwner);
    // The freed mapping was in the cache, so finalizing has to flush that too.
    EXPECT_FALSE(mapped(huge));
    void* block = thread_malloc(100);
    ASSERT_NE(block, nullptr);
    EXPECT_NE(detail::current_heap, &detail::empty_heap);
    free(block);
  }).join();
}

// Only the forking thread exists in the child, so a lock held by another thread at that moment
// would stay taken there. The child makes a huge allocation and acquires a heap, then reports
// through its exit status.
TEST(AllocatorLifecycle, ForkedChildAllocatesWhileOtherThreadsDo) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> busy;
  for (int i = 0; i < 4; ++i) {
    busy.emplace_back([&stop] {
      while (!stop.load()) {
        // New heaps and huge blocks keep the heap lock and the cache lock busy.
        std::thread([] { free(thread_malloc(3u << 20)); }).join();
      }
    });
  }
  for (int round = 0; round < 20; ++round) {
    pid_t child = fork();
    if (child == 0) {
      alarm(30);  // a lock inherited in its taken state would hang the child
      void* huge = thread_malloc(5u << 20);
      Heap* heap = heap_acquire();
      // _exit skips exit handlers and buffered output inherited from the test process.
      _exit(huge != nullptr && heap != nullptr ? 0 : 1);
    }
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // A child killed by the alarm did not exit normally, so a hang shows up as a failure here.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  stop = true;
  for (auto& thread : busy) thread.join();
}

// The stage counter orders the threads: at 1 the blocks are ready, at 2 the remote frees are done
// and the owner may allocate again. Its atomic stores and loads also make the plain variables
// visible across threads.
TEST(ThreadHeaps, OtherThreadFreesReturnToTheOwner) {
  std::vector<void*> blocks;
  detail::Page* page = nullptr;
  std::atomic<int> stage{0};
  Heap* owner_heap = nullptr;
  std::thread live([&] {
    for (int i = 0; i < 50; ++i) blocks.push_back(thread_malloc(400));
    owner_heap = detail::current_heap;
    page = page_at(blocks[10]);
    stage = 1;
    while (stage.load() != 2) std::this_thread::yield();
    // Reallocating the same class finds the blocks the other thread freed.
    std::vector<void*> got;
    bool found = false;
    // Bounded, so that a block which does not come back fails the test instead of looping forever.
    for (int i = 0; i < 400 && !found; ++i) {
      void* block = thread_malloc(400);
      got.push_back(block);
      found = block == blocks[10];
    }
    EXPECT_TRUE(found);
    for (void* block : got) free(block);
    stage = 3;
  });
  while (stage.load() != 1) std::this_thread::yield();
  void* owner_list_before = owner_heap->local_free[size_class_of(400)];
  std::thread remote([&] {
    for (void* block : blocks) free(block);
    // Frees from another thread must leave the owner's local list alone, as the owner uses it
    // without synchronisation.
    EXPECT_EQ(owner_heap->local_free[size_class_of(400)], owner_list_before);
  });
  remote.join();
  // A remote free may wait in the page's own word or in the heap's shared list; either is
  // accepted, and the owner has not yet been let loose to collect them.
  std::uint64_t word = page->thread_free.load();
  bool in_word = ((word >> 32) & detail::kThreadFreeCountMask) != 0;
  bool in_list = owner_heap->thread_free[0].load() != nullptr;
  EXPECT_TRUE(in_word || in_list);
  stage = 2;
  live.join();
}

}  // namespace
}  // namespace vorn::alloc
