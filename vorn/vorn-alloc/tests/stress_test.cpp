/*
 * Hammers an allocator backend from several threads and checks that no live block is overwritten,
 * misaligned or, when asked for zeroed, left dirty. Each worker picks random actions, fills its
 * blocks with bytes derived from a seed and verifies them before a realloc or free. Some blocks
 * travel through a mailbox so that another thread frees them. Failures are counted in an atomic
 * and asserted after the joins. A separate test streams small blocks through a ring between two
 * threads and bounds the pages the allocating heap takes.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "heap_layout.hpp"
#include "vorn-alloc/allocator_backend.hpp"
#include "vorn-alloc/locked_heap.hpp"
#include "vorn-alloc/thread_cache.hpp"

namespace vorn::alloc {
namespace {

// Alignment and size travel with the pointer because dealloc and realloc need both; the seed lets
// whichever thread frees the block recompute its expected bytes.
struct Block {
  unsigned char* data;
  std::size_t size;
  std::size_t alignment;
  std::uint64_t seed;
};

unsigned char pattern(std::uint64_t seed, std::size_t i) {
  return static_cast<unsigned char>((seed * 0x9e3779b97f4a7c15ull + i * 131) >> 56);
}

void fill(const Block& block) {
  for (std::size_t i = 0; i < block.size; ++i) block.data[i] = pattern(block.seed, i);
}

// Checks every byte, so an overlap with any other live block or a stray write shows up.
bool intact(const Block& block) {
  for (std::size_t i = 0; i < block.size; ++i) {
    if (block.data[i] != pattern(block.seed, i)) return false;
  }
  return true;
}

// Mailboxes through which each thread hands blocks to another thread to free.
class Exchange {
 public:
  // The boxes are built once at full size: a Box holds a mutex and cannot be moved, which rules
  // out growing the vector later.
  explicit Exchange(int threads) : boxes_(threads) {}
  void post(int to, const Block& block) {
    std::lock_guard lock(boxes_[to].mutex);
    boxes_[to].blocks.push_back(block);
  }
  // Swaps the whole list out under the lock, so the caller frees the blocks without holding up
  // threads that post.
  std::vector<Block> take(int who) {
    std::lock_guard lock(boxes_[who].mutex);
    return std::exchange(boxes_[who].blocks, {});
  }

 private:
  struct Box {
    std::mutex mutex;
    std::vector<Block> blocks;
  };
  std::vector<Box> boxes_;
};

// Weighted towards small requests: 70% are 0 to 1024 bytes, 25% are 1025 to 41024, 4.7% are 40000
// to 439999, and 0.3% run from 2 MiB to just under 4 MiB. Zero is a valid outcome.
std::size_t random_size(std::mt19937_64& rng) {
  unsigned roll = rng() % 1000;
  if (roll < 700) return rng() % 1025;
  if (roll < 950) return 1025 + rng() % 40000;
  if (roll < 997) return 40000 + rng() % 400000;
  return (2u << 20) + rng() % (2u << 20);
}

std::size_t random_alignment(std::mt19937_64& rng) {
  static constexpr std::size_t kAlignments[] = {1, 8, 16, 16, 16, 32, 64, 128, 4096, 65536};
  return kAlignments[rng() % std::size(kAlignments)];
}

// Needs at least two threads, since choosing a receiver takes a remainder by threads - 1. Of ten
// actions, five allocate, two reallocate, two post to another thread and one frees locally; a
// thread holding no blocks allocates whatever it drew.
void run_stress(AllocatorBackend& backend, int threads, int rounds) {
  Exchange exchange(threads);
  std::atomic<int> bad{0};
  std::atomic<int> finished{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      std::mt19937_64 rng(1234 + t);
      std::vector<Block> mine;
      auto release = [&](const Block& block) {
        if (!intact(block)) bad.fetch_add(1);
        backend.dealloc(block.data, block.alignment, block.size);
      };
      for (int round = 0; round < rounds; ++round) {
        unsigned action = rng() % 10;
        if (action < 5 || mine.empty()) {
          Block block{nullptr, random_size(rng), random_alignment(rng), rng()};
          bool zeroed = rng() % 4 == 0;
          void* raw = zeroed ? backend.alloc_zeroed(block.alignment, block.size)
                             : backend.alloc(block.alignment, block.size);
          if (raw == nullptr || reinterpret_cast<std::uintptr_t>(raw) % block.alignment != 0) {
            bad.fetch_add(1);
            continue;
          }
          block.data = static_cast<unsigned char*>(raw);
          if (zeroed) {
            for (std::size_t i = 0; i < block.size; ++i) {
              if (block.data[i] != 0) {
                bad.fetch_add(1);
                break;
              }
            }
          }
          fill(block);
          mine.push_back(block);
        } else if (action < 7) {
          std::size_t pick = rng() % mine.size();
          Block& block = mine[pick];
          std::size_t new_size = random_size(rng);
          if (!intact(block)) bad.fetch_add(1);
          void* moved = backend.realloc(block.data, block.alignment, block.size, new_size);
          if (moved == nullptr) {
            bad.fetch_add(1);
            // The old block stays valid after a failed realloc, so it remains in mine and is freed
            // later.
            continue;
          }
          auto* data = static_cast<unsigned char*>(moved);
          std::size_t kept = std::min(block.size, new_size);
          for (std::size_t i = 0; i < kept; ++i) {
            if (data[i] != pattern(block.seed, i)) {
              bad.fetch_add(1);
              break;
            }
          }
          if (reinterpret_cast<std::uintptr_t>(data) % block.alignment != 0) bad.fetch_add(1);
          block.data = data;
          block.size = new_size;
          // Rewritten with the same seed over the new length, because the next intact() covers all
          // of block.size.
          fill(block);
        } else {
          std::size_t pick = rng() % mine.size();
          // Copied, not referenced: the next line overwrites this slot with the last element.
          Block block = mine[pick];
          mine[pick] = mine.back();
          mine.pop_back();
          if (action < 9) {
            // The offset of 1 to threads - 1 rules out posting to oneself: with 4 threads, thread
            // 3 gets 4 to 6, which wraps to 0 to 2.
            exchange.post(static_cast<int>((t + 1 + rng() % (threads - 1)) % threads), block);
          } else {
            release(block);
          }
        }
        if (round % 64 == 0) {
          for (const Block& block : exchange.take(t)) release(block);
        }
      }
      for (const Block& block : mine) release(block);
      // Counted only after this thread's last post. Once the count reaches threads no box can gain
      // a block, so the take after the loop empties this one for good.
      finished.fetch_add(1);
      while (finished.load() < threads) {
        for (const Block& block : exchange.take(t)) release(block);
        std::this_thread::yield();
      }
      for (const Block& block : exchange.take(t)) release(block);
    });
  }
  for (auto& worker : workers) worker.join();
  EXPECT_EQ(bad.load(), 0);
}

TEST(AllocatorStress, ThreadCachingRandomSizesAlignmentsAndRemoteFrees) {
  run_stress(thread_caching_backend(), 8, 20000);
}

TEST(AllocatorStress, LockedHeapFromManyThreads) {
  LockedHeap heap;
  run_stress(heap, 4, 5000);
}

TEST(AllocatorStress, SystemHeapWithTheSameWorkload) { run_stress(system_heap_backend(), 4, 5000); }

// Counts initialised pages of the partly used span plus all pages of the used ones. These are
// plain reads, so the test calls it on the allocating thread.
std::uint64_t pages_handed_out(Heap* heap, std::uint32_t type) {
  std::uint64_t pages = 0;
  if (heap->partial[type] != nullptr) pages += heap->partial[type]->pages_initialised;
  for (detail::Span* span = heap->used[type]; span != nullptr; span = span->next_span) {
    pages += span->page_count;
  }
  return pages;
}

// One thread allocates, another frees every block while pages keep filling up and coming
// back. Blocks freed into a page just as it fills must still find their way home, or the
// allocating heap would keep taking new pages.
TEST(AllocatorStress, RemoteFreesKeepTheOwnersPagesBounded) {
  constexpr std::size_t kRing = 4096;
  const int total = 2000000;
  std::vector<std::atomic<void*>> ring(kRing);
  std::atomic<std::size_t> head{0};
  std::atomic<std::size_t> tail{0};
  std::atomic<bool> bad{false};
  std::uint64_t grown = 0;
  std::thread producer([&] {
    // Binds a heap to this thread first, so that current_heap is the one the loop allocates from.
    free(thread_malloc(64));
    Heap* heap = detail::current_heap;
    std::uint64_t before = pages_handed_out(heap, 0);
    for (int i = 0; i < total; ++i) {
      auto* block = static_cast<std::uint64_t*>(thread_malloc(64));
      block[0] = static_cast<std::uint64_t>(i);
      block[7] = ~static_cast<std::uint64_t>(i);
      // The acquire pairs with the consumer's release of tail, so a slot is reused only after it
      // has been read.
      while (head.load(std::memory_order_relaxed) - tail.load(std::memory_order_acquire) == kRing) {
        std::this_thread::yield();
      }
      std::size_t at = head.load(std::memory_order_relaxed);
      ring[at % kRing].store(block, std::memory_order_relaxed);
      // Publishes both the ring slot and the block's contents to the consumer.
      head.store(at + 1, std::memory_order_release);
    }
    grown = pages_handed_out(heap, 0) - before;
  });
  std::thread consumer([&] {
    for (int i = 0; i < total; ++i) {
      std::size_t at = tail.load(std::memory_order_relaxed);
      while (head.load(std::memory_order_acquire) == at) std::this_thread::yield();
      auto* block = static_cast<std::uint64_t*>(ring[at % kRing].load(std::memory_order_relaxed));
      if (block[0] != static_cast<std::uint64_t>(i) || block[7] != ~block[0]) bad = true;
      tail.store(at + 1, std::memory_order_release);
      free(block);
    }
  });
  producer.join();
  consumer.join();
  EXPECT_FALSE(bad.load());
  // At most 4096 blocks are out at a time: a handful of 64 KiB pages hold them.
  EXPECT_LE(grown, 64u);
}

}  // namespace
}  // namespace vorn::alloc
