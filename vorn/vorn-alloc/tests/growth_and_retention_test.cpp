// Growth of blocks without copying, the bounded retention of free pages and huge mappings,
// and the reclaim of what is freed into the heap of a thread that has ended.

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <barrier>
#include <cstdint>
#include <cstring>
#include <map>
#include <set>
#include <span>
#include <thread>
#include <vector>

#include "heap_layout.hpp"
#include "vorn-alloc/thread_cache.hpp"

namespace vorn::alloc {
namespace {

using detail::page_of;
using detail::span_of;

detail::Page* page_at(const void* block) { return page_of(span_of(block), block); }

unsigned char pattern(std::size_t i) { return static_cast<unsigned char>((i * 131) >> 3); }

bool mapped(const void* address) {
  unsigned char vec = 0;
  auto page = reinterpret_cast<std::uintptr_t>(address) & ~(std::uintptr_t{4095});
  return mincore(reinterpret_cast<void*>(page), 4096, &vec) == 0;
}

// Counts the operating-system calls of the allocator while installed, forwarding each to the
// real one (or refusing in-place extension when asked).
struct OpCounts {
  int map = 0;
  int commit = 0;
  int decommit = 0;
  int recommit = 0;
  int extend = 0;
  int relocate = 0;
};
OpCounts g_counts;
detail::MemoryOps g_real;
bool g_refuse_extend = false;

class CountedMemory {
 public:
  explicit CountedMemory(bool refuse_extend = false) {
    saved_ = detail::memory_ops;
    g_real = saved_;
    g_counts = {};
    g_refuse_extend = refuse_extend;
    detail::memory_ops.map = [](std::size_t size, std::size_t alignment, std::uint32_t* offset,
                                std::uint64_t* mapped) noexcept -> void* {
      ++g_counts.map;
      return g_real.map(size, alignment, offset, mapped);
    };
    detail::memory_ops.commit = [](void* address, std::size_t size) noexcept {
      ++g_counts.commit;
      return g_real.commit(address, size);
    };
    detail::memory_ops.decommit = [](void* address, std::size_t size) noexcept {
      ++g_counts.decommit;
      return g_real.decommit(address, size);
    };
    detail::memory_ops.recommit = [](void* address, std::size_t size) noexcept {
      ++g_counts.recommit;
      return g_real.recommit(address, size);
    };
    detail::memory_ops.extend = [](void* address, std::uint64_t from, std::uint64_t to) noexcept {
      ++g_counts.extend;
      return !g_refuse_extend && g_real.extend(address, from, to);
    };
    detail::memory_ops.relocate = [](void* address, std::uint64_t from, std::uint64_t to,
                                     std::size_t alignment, std::uint32_t* offset,
                                     std::uint64_t* mapped) noexcept -> void* {
      ++g_counts.relocate;
      return g_real.relocate(address, from, to, alignment, offset, mapped);
    };
  }
  ~CountedMemory() { detail::memory_ops = saved_; }
  void reset() { g_counts = {}; }

 private:
  detail::MemoryOps saved_;
};

class Dedicated : public ::testing::Test {
 protected:
  void SetUp() override {
    detail::huge_cache_flush();
    heap_ = heap_acquire();
    ASSERT_NE(heap_, nullptr);
  }
  void TearDown() override {
    heap_release(heap_);
    detail::huge_cache_flush();
  }
  Heap* heap_ = nullptr;
};

// Grows a block by small steps from `from` to at least `to` bytes, writing the pattern into
// each new byte. Returns the block and counts the steps that moved it.
unsigned char* grow(Heap* heap, unsigned char* block, std::size_t& size, std::size_t to,
                    int* moves) {
  while (size < to) {
    std::size_t next = size + 64 + size / 64;
    auto* moved = static_cast<unsigned char*>(heap_realloc(heap, block, 16, next, 0));
    if (moved == nullptr) return nullptr;
    if (moved != block) ++*moves;
    for (std::size_t i = size; i < next; ++i) moved[i] = pattern(i);
    block = moved;
    size = next;
  }
  return block;
}

bool holds_pattern(const unsigned char* block, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) {
    if (block[i] != pattern(i)) return false;
  }
  return true;
}

TEST_F(Dedicated, GrowthPastTheSmallClassesMovesOnceThenStaysInPlace) {
  CountedMemory counted;
  std::size_t size = 100;
  auto* block = static_cast<unsigned char*>(heap_alloc(heap_, 16, size));
  ASSERT_NE(block, nullptr);
  for (std::size_t i = 0; i < size; ++i) block[i] = pattern(i);
  int moves = 0;
  block = grow(heap_, block, size, detail::kGrowInMappingSize * 2, &moves);
  ASSERT_NE(block, nullptr);
  detail::Page* page = page_at(block);
  ASSERT_EQ(page->page_type, detail::kHugePageType);
  EXPECT_TRUE(page->flags & detail::kFlagGrowable);
  // From here to half the reservation: no move, no mapping call of any kind.
  unsigned char* settled = block;
  counted.reset();
  moves = 0;
  block = grow(heap_, block, size, detail::kGrowReservation / 2, &moves);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(block, settled);
  EXPECT_EQ(moves, 0);
  EXPECT_EQ(g_counts.map + g_counts.commit + g_counts.extend + g_counts.relocate, 0);
  EXPECT_TRUE(holds_pattern(block, size));
  // A size that keeps at least half of the mapping in use stays too.
  EXPECT_EQ(heap_realloc(heap_, block, 16, size - 1000, 0), block);
  heap_free(heap_, block);
}

struct RemapCase {
  const char* name;
  bool refuse_extend;
};

// Growth past the reservation extends the mapping or moves its pages to a new one: the bytes
// are kept and no block is mapped to copy them into.
TEST_F(Dedicated, GrowthPastTheReservationRemapsAndKeepsTheBytes) {
  for (RemapCase c : {RemapCase{"extend in place", false}, RemapCase{"relocate", true}}) {
    SCOPED_TRACE(c.name);
    detail::huge_cache_flush();  // no cached reservation from the case before
    std::size_t size = detail::kGrowInMappingSize * 2;
    auto* block = static_cast<unsigned char*>(heap_alloc(heap_, 16, 1000));
    ASSERT_NE(block, nullptr);
    block = static_cast<unsigned char*>(heap_realloc(heap_, block, 16, size, 0));
    ASSERT_NE(block, nullptr);
    for (std::size_t i = 0; i < size; ++i) block[i] = pattern(i);
    unsigned char* before = block;
    CountedMemory counted(c.refuse_extend);
    // One step far past the reservation, then small steps on from there.
    std::size_t jump = detail::kGrowReservation * 3;
    block = static_cast<unsigned char*>(heap_realloc(heap_, block, 16, jump, 0));
    ASSERT_NE(block, nullptr);
    EXPECT_TRUE(holds_pattern(block, size));
    EXPECT_EQ(g_counts.map, 0);
    EXPECT_EQ(g_counts.extend, 1);
    if (c.refuse_extend) {
      EXPECT_EQ(g_counts.relocate, 1);
      EXPECT_NE(block, before);
    }
    for (std::size_t i = size; i < jump; ++i) block[i] = pattern(i);
    size = jump;
    int moves = 0;
    block = grow(heap_, block, size, jump * 2, &moves);
    ASSERT_NE(block, nullptr);
    EXPECT_TRUE(holds_pattern(block, size));
    EXPECT_EQ(g_counts.map, 0);
    EXPECT_EQ(page_at(block)->page_type, detail::kHugePageType);
    EXPECT_GE(usable_size(block), size);
    // A moved block is still the same block to free and to look up.
    EXPECT_EQ(reinterpret_cast<std::byte*>(span_of(block)) + detail::kPageHeaderSize,
              reinterpret_cast<std::byte*>(block));
    heap_free(heap_, block);
  }
}

TEST_F(Dedicated, InPlaceOnlyGrowthNeverRelocates) {
  auto* block = static_cast<unsigned char*>(heap_alloc(heap_, 16, 3u << 20));
  ASSERT_NE(block, nullptr);
  block[0] = 42;
  CountedMemory counted(/*refuse_extend=*/true);
  EXPECT_EQ(heap_realloc(heap_, block, 16, 5u << 20, kReallocInPlace), nullptr);
  EXPECT_EQ(g_counts.relocate, 0);
  EXPECT_EQ(block[0], 42);
  heap_free(heap_, block);
}

// 64 buffers of 256 KiB taken and returned in rounds: after the first rounds the heap keeps
// enough pages committed that no round decommits or commits anything.
TEST_F(Dedicated, ACyclingWorkingSetIsNotFaultedInAgain) {
  if (detail::allocator_page_size >= detail::kPageSizes[2]) GTEST_SKIP() << "no decommit";
  constexpr std::size_t kBlock = std::size_t{256} << 10;
  void* blocks[64];
  auto round = [&] {
    for (void*& block : blocks) {
      block = heap_alloc(heap_, 16, kBlock);
      ASSERT_NE(block, nullptr);
      for (std::size_t at = 0; at < kBlock; at += 4096) static_cast<char*>(block)[at] = 1;
    }
    for (void* block : blocks) heap_free(heap_, block);
  };
  CountedMemory counted;
  for (int i = 0; i < 3; ++i) round();
  EXPECT_GT(g_counts.decommit, 0);  // the fixed limits alone would refault every round
  counted.reset();
  for (int i = 0; i < 5; ++i) round();
  EXPECT_EQ(g_counts.decommit, 0);
  EXPECT_EQ(g_counts.commit, 0);
  EXPECT_LE(heap_->retain_extra[2], detail::kRetainExtraCap[2]);
}

// A page the heap decommitted and takes back is usable again without a commit (an mprotect,
// which takes the address space's lock for writing): decommitting left it readable and
// writable, and it reads zero.
TEST_F(Dedicated, ATakenBackPageNeedsNoCommit) {
  if (detail::allocator_page_size >= detail::kPageSizes[2]) GTEST_SKIP() << "no decommit";
  constexpr std::size_t kBlock = std::size_t{256} << 10;  // 15 to a 4 MiB page
  std::vector<void*> blocks(15);
  for (void*& block : blocks) {
    block = heap_alloc(heap_, 16, kBlock);
    ASSERT_NE(block, nullptr);
    std::memset(block, 0x5a, kBlock);
  }
  detail::Page* page = page_at(blocks[0]);
  for (void* block : blocks) heap_free(heap_, block);
  ASSERT_TRUE(page->flags & detail::kFlagFree);
  detail::decommit_free_pages(heap_);
  ASSERT_TRUE(page->flags & detail::kFlagDecommitted);

  CountedMemory counted;
  auto* again = static_cast<unsigned char*>(heap_calloc(heap_, 16, kBlock));
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(page_at(again), page);
  EXPECT_EQ(g_counts.commit, 0);
  EXPECT_EQ(g_counts.recommit, 1);
  EXPECT_TRUE(std::all_of(again, again + kBlock, [](unsigned char b) { return b == 0; }));
  std::memset(again, 1, kBlock);
  heap_free(heap_, again);
}

std::uint32_t committed_on_free_list(Heap* heap, std::uint32_t type) {
  std::uint32_t count = 0;
  for (detail::Page* page = heap->free_pages[type]; page != nullptr; page = page->next) {
    if (!(page->flags & detail::kFlagDecommitted)) ++count;
  }
  return count;
}

// A working set larger than the heap may keep: what stays committed between rounds never
// exceeds the fixed limit plus the cap, however many rounds run.
TEST_F(Dedicated, RetainedFreePagesStayWithinTheBound) {
  if (detail::allocator_page_size >= detail::kPageSizes[1]) GTEST_SKIP() << "no decommit";
  constexpr std::size_t kBlock = 32768;  // 31 to a 1 MiB page
  constexpr int kPages = 24;
  std::vector<void*> blocks(kPages * 31);
  const std::uint32_t bound = detail::kCommittedFreeLimit[1] + detail::kRetainExtraCap[1];
  for (int round = 0; round < 6; ++round) {
    for (void*& block : blocks) {
      block = heap_alloc(heap_, 16, kBlock);
      ASSERT_NE(block, nullptr);
      std::memset(block, round, 64);
    }
    for (void* block : blocks) heap_free(heap_, block);
    EXPECT_LE(heap_->retain_extra[1], detail::kRetainExtraCap[1]) << round;
    EXPECT_LE(heap_->committed_free[1], bound) << round;
    EXPECT_EQ(committed_on_free_list(heap_, 1), heap_->committed_free[1]) << round;
  }
}

// Huge blocks freed in one burst go back to the system beyond a small budget; a set of huge
// blocks taken and returned in rounds is served from the cache after the first rounds.
TEST_F(Dedicated, HugeCacheKeepsABoundedBurstAndServesRounds) {
  constexpr int kBlocks = 10;
  constexpr std::size_t kSize = std::size_t{3} << 20;
  std::vector<void*> blocks(kBlocks);
  const std::uint64_t base = detail::huge_cache_budget();
  for (void*& block : blocks) {
    block = heap_alloc(heap_, 16, kSize);
    ASSERT_NE(block, nullptr);
    std::memset(block, 7, kSize);
  }
  for (void* block : blocks) heap_free(heap_, block);
  int still_mapped = 0;
  for (void* block : blocks) still_mapped += mapped(block) ? 1 : 0;
  EXPECT_LE(static_cast<std::uint64_t>(still_mapped) * kSize, base);
  EXPECT_EQ(detail::huge_cache_budget(), base);

  CountedMemory counted;
  for (int round = 0; round < 4; ++round) {
    if (round == 3) counted.reset();
    for (void*& block : blocks) {
      block = heap_alloc(heap_, 16, kSize);
      ASSERT_NE(block, nullptr);
      static_cast<char*>(block)[kSize - 1] = 1;
    }
    for (void* block : blocks) heap_free(heap_, block);
  }
  EXPECT_EQ(g_counts.map, 0);
  EXPECT_GE(detail::huge_cache_budget(), kBlocks * kSize);
  EXPECT_LE(detail::huge_cache_budget(), std::uint64_t{128} << 20);
}

// Per page, how many of `blocks` it holds.
std::map<detail::Page*, std::uint32_t> by_page(const std::vector<void*>& blocks) {
  std::map<detail::Page*, std::uint32_t> pages;
  for (void* block : blocks) ++pages[page_at(block)];
  return pages;
}

struct ReclaimCase {
  const char* name;
  int freeing_threads;
};

// The blocks of a thread that has ended, freed by others, go back to their pages at once:
// no new thread has to take the heap first.
TEST(FinishedThreadHeap, FreesIntoItAreReclaimedWithoutANewOwner) {
  for (ReclaimCase c : {ReclaimCase{"one freeing thread", 1}, ReclaimCase{"four at once", 4}}) {
    SCOPED_TRACE(c.name);
    std::vector<void*> blocks;
    Heap* heap = nullptr;
    std::thread([&] {
      for (int i = 0; i < 4000; ++i) blocks.push_back(thread_malloc(i % 2 == 0 ? 64 : 4096));
      heap = detail::current_heap;
    }).join();
    ASSERT_NE(heap, nullptr);
    ASSERT_EQ(heap->owner.load(), detail::kReleasedOwner);
    auto pages = by_page(blocks);
    std::map<detail::Page*, std::uint32_t> used_before;
    for (auto& [page, count] : pages) used_before[page] = page->blocks_used;

    std::vector<std::thread> freeing;
    for (int t = 0; t < c.freeing_threads; ++t) {
      freeing.emplace_back([&, t] {
        for (std::size_t i = t; i < blocks.size(); i += c.freeing_threads) free(blocks[i]);
      });
    }
    for (auto& thread : freeing) thread.join();

    EXPECT_EQ(heap->owner.load(), detail::kReleasedOwner);
    int free_pages = 0;
    for (auto& [page, count] : pages) {
      EXPECT_EQ(page->blocks_used, used_before[page] - count);
      EXPECT_EQ((page->thread_free.load() >> 32) & detail::kThreadFreeCountMask, 0u);
      if (page->flags & detail::kFlagFree) ++free_pages;
    }
    EXPECT_GT(free_pages, 0);
    for (auto& head : heap->thread_free) EXPECT_EQ(head.load(), nullptr);
  }
}

// An ending thread returns its cached blocks to their pages, so pages it emptied are free
// (and decommitted beyond what the heap keeps) while the heap waits for a new owner.
TEST(FinishedThreadHeap, AnEndingThreadLeavesItsEmptiedPagesFree) {
  std::set<detail::Page*> pages;
  Heap* heap = nullptr;
  std::thread([&] {
    std::vector<void*> blocks;
    for (int i = 0; i < 2000; ++i) blocks.push_back(thread_malloc(48));
    for (void* block : blocks) pages.insert(page_at(block));
    for (void* block : blocks) free(block);
    heap = detail::current_heap;
  }).join();
  ASSERT_NE(heap, nullptr);
  int free_pages = 0;
  for (detail::Page* page : pages) free_pages += (page->flags & detail::kFlagFree) ? 1 : 0;
  EXPECT_GT(free_pages, 0);
  for (void* list : heap->local_free) EXPECT_EQ(list, nullptr);
}

// Bytes of `length` from `at` that are resident now.
std::size_t resident_bytes(const void* at, std::size_t length) {
  auto start = reinterpret_cast<std::uintptr_t>(at) & ~(std::uintptr_t{4095});
  std::size_t pages = (reinterpret_cast<std::uintptr_t>(at) + length - start + 4095) / 4096;
  std::vector<unsigned char> vec(pages);
  if (mincore(reinterpret_cast<void*>(start), pages * 4096, vec.data()) != 0) return 0;
  std::size_t resident = 0;
  for (unsigned char v : vec) resident += (v & 1) ? 4096 : 0;
  return resident;
}

// Blocks of one size, written over their whole length, then freed: on their own the heap's
// limits keep each kind of page committed (fewer free pages than the limits allow).
struct FreedSet {
  std::size_t size;
  int count;
};
constexpr FreedSet kFreedSets[] = {{48, 3000}, {16384, 40}, {131072, 40}, {1048576, 15}};

std::vector<detail::Page*> allocate_write_and_free(const FreedSet& set) {
  std::vector<void*> blocks;
  for (int i = 0; i < set.count; ++i) {
    void* block = thread_malloc(set.size);
    if (block == nullptr) return {};
    std::memset(block, 0x5a, set.size);
    blocks.push_back(block);
  }
  std::set<detail::Page*> pages;
  for (void* block : blocks) pages.insert(page_at(block));
  for (void* block : blocks) free(block);
  return {pages.begin(), pages.end()};
}

// A heap waits for its next thread with none of its free pages committed: what the thread
// that ended had freed goes back to the system instead of staying resident in the record.
TEST(FinishedThreadHeap, ItsFreePagesGoBackToTheSystem) {
  if (detail::allocator_page_size >= detail::kPageSizes[0]) GTEST_SKIP() << "no decommit";
  Heap* heap = nullptr;
  // Filled without allocating on the thread: a block of ours that outlived it would keep its
  // page in use.
  std::array<detail::Page*, 64> found{};
  std::size_t count = 0;
  std::thread([&] {
    for (const FreedSet& set : kFreedSets) {
      for (detail::Page* page : allocate_write_and_free(set)) {
        if (count < found.size()) found[count++] = page;
      }
    }
    heap = detail::current_heap;
  }).join();
  ASSERT_NE(heap, nullptr);
  ASSERT_GE(count, std::size(kFreedSets));
  ASSERT_LT(count, found.size());
  const std::span<detail::Page*> pages(found.data(), count);
  for (std::uint32_t type = 0; type < detail::kPageTypeCount; ++type) {
    EXPECT_EQ(heap->committed_free[type], 0u) << "type " << type;
    EXPECT_EQ(committed_on_free_list(heap, type), 0u) << "type " << type;
  }
  for (detail::Page* page : pages) {
    ASSERT_TRUE(page->flags & detail::kFlagFree);
    const std::size_t size = detail::kPageSizes[page->page_type];
    const auto* rest = reinterpret_cast<std::byte*>(page) + detail::allocator_page_size;
    EXPECT_EQ(resident_bytes(rest, size - detail::allocator_page_size), 0u)
        << "a page of type " << page->page_type << " stayed resident";
  }
}

// Holds `threads` live heaps until destroyed, each with one committed free page of 16 MiB
// (left unwritten, so not resident): together over the budget's high mark.
class BudgetHolders {
 public:
  explicit BudgetHolders(int threads) : freed_(threads + 1), done_(threads + 1) {
    for (int t = 0; t < threads; ++t) {
      threads_.emplace_back([this] {
        std::vector<void*> blocks;
        for (int i = 0; i < 15; ++i) blocks.push_back(thread_malloc(1048576));
        for (void* block : blocks) free(block);
        freed_.arrive_and_wait();
        done_.arrive_and_wait();
      });
    }
    freed_.arrive_and_wait();
  }
  ~BudgetHolders() {
    done_.arrive_and_wait();
    for (auto& thread : threads_) thread.join();
  }

 private:
  std::barrier<> freed_;
  std::barrier<> done_;
  std::vector<std::thread> threads_;
};

constexpr int kHoldersOverTheBudget =
    static_cast<int>(detail::kCommittedFreeHigh / detail::kPageSizes[3]) + 2;

// A heap at work, freeing and taking back its pages round after round while other heaps hold
// more than the budget: it keeps every page it freed and makes no decommit call (the budget
// is met by the heaps that hold the surplus, when they tidy or wait).
TEST(LiveThreadHeaps, ABusyHeapKeepsItsPagesWhileOthersHoldTheBudget) {
  if (detail::allocator_page_size >= detail::kPageSizes[0]) GTEST_SKIP() << "no decommit";
  BudgetHolders holders(kHoldersOverTheBudget);
  ASSERT_GT(detail::committed_free_bytes.load(), detail::kCommittedFreeHigh);
  ASSERT_TRUE(detail::over_free_budget.load());
  std::array<std::uint32_t, detail::kPageTypeCount> kept{};
  std::array<std::uint32_t, detail::kPageTypeCount> first_round{};
  int decommits = -1;
  CountedMemory counted;
  std::thread([&] {
    for (int round = 0; round < 6; ++round) {
      for (const FreedSet& set : kFreedSets) allocate_write_and_free(set);
      if (round == 0) {
        for (std::uint32_t type = 0; type < detail::kPageTypeCount; ++type) {
          first_round[type] = detail::current_heap->committed_free[type];
        }
      }
    }
    for (std::uint32_t type = 0; type < detail::kPageTypeCount; ++type) {
      kept[type] = detail::current_heap->committed_free[type];
    }
    decommits = g_counts.decommit;  // before the thread's end gives its pages back
  }).join();
  EXPECT_EQ(decommits, 0);
  for (std::uint32_t type = 0; type < detail::kPageTypeCount; ++type) {
    EXPECT_GT(first_round[type], 0u) << "type " << type;
    EXPECT_EQ(kept[type], first_round[type]) << "type " << type;
  }
}

// Heaps that each keep more than their keep, all alive at once and together over the
// budget's high mark: each that tidies between two pieces of work gives back its pages beyond
// its keep, and together they end below the low mark, in committed and resident bytes.
TEST(LiveThreadHeaps, TidyingHeapsOverTheBudgetGiveBackWhatTheyKeepBeyondTheirKeep) {
  if (detail::allocator_page_size >= detail::kPageSizes[1]) GTEST_SKIP() << "no decommit";
  // 7 MiB of 1 MiB pages and 12 MiB of 4 MiB pages a heap, below its limits, above its keep.
  constexpr FreedSet kSets[] = {{16384, 7 * 63}, {131072, 3 * 31}};
  constexpr std::uint64_t kHeld = 7 * (std::uint64_t{1} << 20) + 12 * (std::uint64_t{1} << 20);
  const int threads = static_cast<int>(detail::kCommittedFreeHigh / kHeld) + 2;
  std::vector<Heap*> heaps(threads);
  std::vector<std::vector<detail::Page*>> pages(threads);
  std::barrier<> freed(threads + 1);
  std::barrier<> counted(threads + 1);
  std::barrier<> tidied(threads + 1);
  std::barrier<> checked(threads + 1);
  std::vector<std::thread> running;
  for (int t = 0; t < threads; ++t) {
    running.emplace_back([&, t] {
      std::vector<void*> blocks;
      std::set<detail::Page*> used;
      for (const FreedSet& set : kSets) {
        for (int i = 0; i < set.count; ++i) {
          blocks.push_back(thread_malloc(set.size));
          std::memset(blocks.back(), 0x5a, set.size);
          used.insert(page_at(blocks.back()));
        }
      }
      heaps[t] = detail::current_heap;
      // Pages of an ended thread's record that this one took back raised what it keeps; here
      // every heap keeps the fixed number.
      for (std::uint32_t& extra : heaps[t]->retain_extra) extra = 0;
      for (void* block : blocks) free(block);
      pages[t].assign(used.begin(), used.end());
      freed.arrive_and_wait();
      counted.arrive_and_wait();
      thread_tidy();
      tidied.arrive_and_wait();
      checked.arrive_and_wait();
    });
  }
  freed.arrive_and_wait();
  std::uint64_t held = 0;
  for (int t = 0; t < threads; ++t) {
    held += std::uint64_t{heaps[t]->committed_free[1]} * detail::kPageSizes[1] +
            std::uint64_t{heaps[t]->committed_free[2]} * detail::kPageSizes[2];
  }
  EXPECT_GT(held, detail::kCommittedFreeHigh);
  counted.arrive_and_wait();
  tidied.arrive_and_wait();
  std::uint64_t committed = 0;
  std::size_t resident = 0;
  for (int t = 0; t < threads; ++t) {
    for (std::uint32_t type : {1u, 2u}) {
      EXPECT_EQ(heaps[t]->committed_free[type], detail::kCommittedFreeKeep[type])
          << "type " << type;
      committed += std::uint64_t{heaps[t]->committed_free[type]} * detail::kPageSizes[type];
    }
    for (detail::Page* page : pages[t]) {
      resident += resident_bytes(page, detail::kPageSizes[page->page_type]);
    }
  }
  checked.arrive_and_wait();
  for (auto& thread : running) thread.join();
  EXPECT_LT(committed, detail::kCommittedFreeLow);
  EXPECT_LT(resident, detail::kCommittedFreeLow);
}

// A thread that collects gives back what others freed into its pages, and decommits its free
// pages; one that tidies gives the blocks back to their pages and keeps its free pages
// committed for its next piece of work.
TEST(LiveThreadHeaps, ACollectingOrTidyingThreadGivesBackWhatOthersFreed) {
  if (detail::allocator_page_size >= detail::kPageSizes[0]) GTEST_SKIP() << "no decommit";
  struct Case {
    const char* name;
    void (*give_back)() noexcept;
    bool decommits;
  };
  for (const Case& c :
       {Case{"collect", &thread_collect, true}, Case{"tidy", &thread_tidy, false}}) {
    SCOPED_TRACE(c.name);
    std::vector<void*> blocks;
    std::array<detail::Page*, 64> found{};
    std::size_t count = 0;
    Heap* heap = nullptr;
    std::barrier<> allocated(2);
    std::barrier<> freed(2);
    std::barrier<> collected(2);
    std::barrier<> checked(2);
    std::thread owner([&] {
      for (const FreedSet& set : kFreedSets) {
        for (int i = 0; i < set.count; ++i) {
          void* block = thread_malloc(set.size);
          std::memset(block, 0x5a, set.size);
          blocks.push_back(block);
        }
      }
      for (void* block : blocks) {
        detail::Page* page = page_at(block);
        if (std::find(found.begin(), found.begin() + count, page) == found.begin() + count &&
            count < found.size()) {
          found[count++] = page;
        }
      }
      heap = detail::current_heap;
      allocated.arrive_and_wait();
      freed.arrive_and_wait();
      c.give_back();
      collected.arrive_and_wait();
      checked.arrive_and_wait();  // the thread's end gives its pages back
    });
    allocated.arrive_and_wait();
    for (void* block : blocks) free(block);  // all of them frees from another thread
    freed.arrive_and_wait();
    collected.arrive_and_wait();
    for (detail::Page* page : std::span(found.data(), count)) {
      EXPECT_TRUE(page->flags & detail::kFlagFree) << "a page of type " << page->page_type;
      if (!c.decommits) continue;
      const std::size_t size = detail::kPageSizes[page->page_type];
      const auto* rest = reinterpret_cast<std::byte*>(page) + detail::allocator_page_size;
      EXPECT_EQ(resident_bytes(rest, size - detail::allocator_page_size), 0u)
          << "a page of type " << page->page_type << " stayed resident";
    }
    if (c.decommits) {
      for (std::uint32_t type = 0; type < detail::kPageTypeCount; ++type) {
        EXPECT_EQ(heap->committed_free[type], 0u) << "type " << type;
      }
    }
    checked.arrive_and_wait();
    owner.join();
  }
}

// Large blocks freed by other threads while their owner is busy elsewhere: past the budget of
// such waiting bytes their memory goes back at the free, not when the owner takes them back
// (a clone's fragments, made on hundreds of threads and freed on others, held most of its
// peak so). What the owner then takes back links up and serves again, zero-filled or not.
TEST(LiveThreadHeaps, LargeBlocksFreedByOthersPastTheBudgetGoBackAtTheFree) {
  if (detail::allocator_page_size >= detail::kPageSizes[0]) GTEST_SKIP() << "no decommit";
  constexpr std::size_t kTotal = 2 * detail::kPendingFreeBudget;
  for (const std::size_t size :
       {std::size_t{32} << 10, std::size_t{256} << 10, std::size_t{2} << 20}) {
    SCOPED_TRACE(size);
    const std::size_t count = kTotal / size;
    std::vector<void*> blocks;
    std::barrier<> allocated(2);
    std::barrier<> freed(2);
    std::barrier<> checked(2);
    bool reused_ok = true;
    std::thread owner([&] {
      for (std::size_t i = 0; i < count; ++i) {
        void* block = thread_malloc(size);
        if (block == nullptr) break;
        std::memset(block, 0x5a, size);
        blocks.push_back(block);
      }
      allocated.arrive_and_wait();
      freed.arrive_and_wait();  // busy elsewhere: nothing taken back yet
      checked.arrive_and_wait();
      // Taken back (the links survived the release), handed out again and written whole.
      thread_tidy();
      std::vector<void*> again;
      for (std::size_t i = 0; i < count; ++i) {
        auto* block = static_cast<unsigned char*>(thread_malloc(size));
        if (block == nullptr) {
          reused_ok = false;
          break;
        }
        for (std::size_t at = 0; at < size; at += 4096) block[at] = pattern(at);
        for (std::size_t at = 0; at < size; at += 4096) reused_ok &= block[at] == pattern(at);
        again.push_back(block);
      }
      for (void* block : again) free(block);
    });
    allocated.arrive_and_wait();
    ASSERT_EQ(blocks.size(), count);
    for (void* block : blocks) free(block);  // frees from another thread
    std::size_t resident = 0;
    for (void* block : blocks) resident += resident_bytes(block, size);
    // At most the budget stays, with each block's first system page (its list link).
    EXPECT_LE(resident, detail::kPendingFreeBudget + count * 2 * 4096 + (std::size_t{1} << 20));
    freed.arrive_and_wait();
    checked.arrive_and_wait();
    owner.join();
    EXPECT_TRUE(reused_ok);
  }
}

}  // namespace
}  // namespace vorn::alloc
