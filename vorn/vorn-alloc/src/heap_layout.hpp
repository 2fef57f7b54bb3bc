#pragma once

// Records shared by the heap, page and operating-system halves of the thread-caching
// allocator. Everything here lives inside memory the allocator maps itself.

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "vorn-alloc/thread_cache.hpp"

namespace vorn::alloc::detail {

inline constexpr std::uint32_t kClassCount = 109;
inline constexpr std::uint32_t kLargestClass = 108;
inline constexpr std::uint32_t kPageTypeCount = 4;
inline constexpr std::uint32_t kHugePageType = 4;
inline constexpr std::size_t kSmallLimit = 1024;
inline constexpr std::size_t kLargestClassSize = 2097152;
inline constexpr std::size_t kPageHeaderSize = 128;
inline constexpr std::size_t kSpanSize = std::size_t{1} << 28;
inline constexpr std::uintptr_t kSpanMask = ~(std::uintptr_t{kSpanSize} - 1);
inline constexpr std::size_t kAlignmentLimit = 262144;
inline constexpr std::size_t kHeapRecordSize = 2048;

inline constexpr std::uint32_t kFlagFull = 1u << 0;
inline constexpr std::uint32_t kFlagFree = 1u << 1;
inline constexpr std::uint32_t kFlagZero = 1u << 2;
inline constexpr std::uint32_t kFlagDecommitted = 1u << 3;
inline constexpr std::uint32_t kFlagOffsetBlocks = 1u << 4;
inline constexpr std::uint32_t kFlagGenericFree = 1u << 5;
// A huge mapping that a reallocation grows: all of its mapped size is committed, and the
// cache keeps it for growth only.
inline constexpr std::uint32_t kFlagGrowable = 1u << 6;
inline constexpr std::uint32_t kFlagPageShiftBits = 0x3fu << 7;

// The thread-free word: count of remotely freed blocks in bits 32-62, index of the first in
// bits 0-31. Bit 63 is set by the owner while the page is full so that other threads send
// their frees to the heap's thread-free list instead; the owner sets and clears it
// atomically, so a remote free can never land in a full page that is on no list.
inline constexpr std::uint64_t kThreadFreeFullMark = std::uint64_t{1} << 63;
inline constexpr std::uint64_t kThreadFreeCountMask = 0x7fffffffu;

// Owner value of a heap that was handed back: no live thread has this identity, so every
// free into its pages takes the atomic path until a thread takes the record again.
inline constexpr std::uintptr_t kReleasedOwner = 1;
// Owner value while one thread reclaims what was freed into a handed-back heap (or while the
// ending owner tidies it up): the claim makes that thread the heap's only user.
inline constexpr std::uintptr_t kReclaimingOwner = 2;

inline constexpr std::size_t kPageSizes[kPageTypeCount] = {
    std::size_t{64} << 10, std::size_t{1} << 20, std::size_t{4} << 20, std::size_t{16} << 20};
inline constexpr std::uint32_t kCommittedFreeLimit[kPageTypeCount] = {16, 8, 4, 2};
inline constexpr std::uint32_t kCommittedFreeKeep[kPageTypeCount] = {4, 2, 1, 1};
// How far a heap may raise the committed free pages it keeps of each type (8, 8, 16 and 16
// MiB): it raises them by one page each time it must take a decommitted page back, which a
// working set that cycles through more pages than the limits keep would otherwise do on
// every round.
inline constexpr std::uint32_t kRetainExtraCap[kPageTypeCount] = {128, 8, 4, 1};
// What one heap may keep committed under the fixed limits alone: 57 MiB.
inline constexpr std::uint64_t kHeapFreeLimitBytes = [] {
  std::uint64_t bytes = 0;
  for (std::uint32_t type = 0; type < kPageTypeCount; ++type) {
    bytes += std::uint64_t{kCommittedFreeLimit[type]} * kPageSizes[type];
  }
  return bytes;
}();
// The committed free pages of all heaps together, in bytes of whole pages: above the high mark
// (two heaps at their limits) the process is over its budget until they fall below the low
// mark (one heap at its limits). Over the budget, a heap that tidies between two pieces of
// work gives back what it keeps beyond its keep (kCommittedFreeKeep plus what it added); a
// heap that frees and reuses pages keeps them, and one that waits (rests, or its thread ends)
// gives back all. The limits hold per heap, and a process with a few hundred threads would
// otherwise keep a few hundred times them resident while its threads wait.
inline constexpr std::uint64_t kCommittedFreeHigh = 2 * kHeapFreeLimitBytes;
inline constexpr std::uint64_t kCommittedFreeLow = kHeapFreeLimitBytes;

// Blocks of this size and above that other threads free wait in their page for its owner to
// take them back, and keep the page's memory resident meanwhile: a clone's fragments (32 KiB
// to 256 KiB) are made on a few hundred threads and freed on others, and while their owners
// were busy elsewhere the freed ones held more than half of the clone's peak. Past the budget
// of such waiting bytes across the process, a remote free gives the block's memory back.
inline constexpr std::size_t kPurgedBlockSize = std::size_t{32} << 10;
inline constexpr std::uint64_t kPendingFreeBudget = std::uint64_t{64} << 20;

// A block that grows past this size by reallocation moves once into a mapping of its own,
// which then grows in place or is remapped, never copied again.
inline constexpr std::size_t kGrowInMappingSize = 8192;
// Address space that such a mapping reserves at least (committed, but only the pages that are
// written become resident).
inline constexpr std::size_t kGrowReservation = std::size_t{1} << 20;

using alloc::Heap;

struct Page {
  std::uint32_t size_class;
  std::uint32_t block_size;
  std::uint32_t block_count;
  std::uint32_t blocks_initialised;
  std::uint32_t blocks_used;
  std::uint32_t page_type;
  std::uint32_t flags;
  std::uint32_t local_free_count;
  void* local_free;
  Heap* heap;
  Page* next;
  Page* prev;
  std::atomic<std::uint64_t> thread_free;
};

// The first page of every span, and every huge mapping, also carries these fields.
struct Span : Page {
  Heap* span_heap;
  std::uint64_t page_mask;
  std::uint32_t pages_initialised;
  std::uint32_t page_count;
  std::uint32_t page_size;
  std::uint32_t span_page_type;
  std::uint32_t map_offset;
  std::uint64_t mapped_size;
  Span* next_span;
};
static_assert(sizeof(Span) <= kPageHeaderSize);

}  // namespace vorn::alloc::detail

namespace vorn::alloc {

struct Heap {
  std::atomic<std::uintptr_t> owner;
  void* local_free[detail::kClassCount];
  detail::Page* available[detail::kClassCount];
  detail::Page* free_pages[detail::kPageTypeCount];
  std::uint32_t committed_free[detail::kPageTypeCount];
  std::atomic<void*> thread_free[detail::kPageTypeCount];
  detail::Span* partial[detail::kPageTypeCount];
  detail::Span* used[detail::kPageTypeCount];
  Heap* next;
  Heap* prev;
  std::uint32_t id;
  std::uint32_t map_offset;
  std::uint64_t mapped_size;
  // Committed free pages kept beyond the limits, per type (at most kRetainExtraCap).
  std::uint32_t retain_extra[detail::kPageTypeCount];
};

}  // namespace vorn::alloc

namespace vorn::alloc::detail {

static_assert(sizeof(Heap) <= kHeapRecordSize);

inline std::byte* block_area(Page* page) {
  return reinterpret_cast<std::byte*>(page) + kPageHeaderSize;
}

inline Span* span_of(const void* address) {
  return reinterpret_cast<Span*>(reinterpret_cast<std::uintptr_t>(address) & kSpanMask);
}

inline Page* page_of(Span* span, const void* address) {
  return reinterpret_cast<Page*>(reinterpret_cast<std::uintptr_t>(address) & span->page_mask);
}

inline std::uint32_t page_type_of_class(std::uint32_t size_class) {
  if (size_class <= 72) return 0;
  if (size_class <= 84) return 1;
  if (size_class <= 96) return 2;
  return 3;
}

// Spin-wait step shared by every retry loop: a processor pause for the first 99 attempts,
// a yield of the time slice after that.
void back_off(std::uint32_t& attempts) noexcept;

std::uintptr_t current_thread_identity() noexcept;

// Operating-system memory, through one replaceable table (tests inject failures).
struct MemoryOps {
  void* (*map)(std::size_t size, std::size_t alignment, std::uint32_t* map_offset,
               std::uint64_t* mapped_size) noexcept;
  bool (*commit)(void* address, std::size_t size) noexcept;
  bool (*decommit)(void* address, std::size_t size) noexcept;
  // Makes a range that `decommit` gave back usable again (decommit leaves it readable and
  // writable, so this changes no protection and takes no lock of the address space).
  bool (*recommit)(void* address, std::size_t size) noexcept;
  void (*unmap)(void* address, std::uint32_t map_offset, std::uint64_t mapped_size) noexcept;
  // Grows a mapping at `address` in place, or fails without changing it.
  bool (*extend)(void* address, std::uint64_t old_size, std::uint64_t new_size) noexcept;
  // Moves the pages of the mapping at `address` (without copying them) to a new mapping of
  // `new_size` bytes aligned to `alignment`, or fails (null) without changing the old one.
  void* (*relocate)(void* address, std::uint64_t old_size, std::uint64_t new_size,
                    std::size_t alignment, std::uint32_t* map_offset,
                    std::uint64_t* mapped_size) noexcept;
};

extern MemoryOps memory_ops;
extern std::size_t allocator_page_size;
extern std::uint32_t committed_free_limit[kPageTypeCount];
// The committed free pages of every heap, in bytes of whole pages, and whether they went
// past the high mark without falling below the low mark since (see kCommittedFreeHigh).
extern std::atomic<std::uint64_t> committed_free_bytes;
extern std::atomic<bool> over_free_budget;

MemoryOps default_memory_ops() noexcept;

extern constinit Heap empty_heap;
// constinit here too, so other files reach it without a thread-local wrapper call.
extern constinit thread_local Heap* current_heap;

// Binds a heap to the calling thread when it has none; returns the thread's heap, which is
// still &empty_heap when no heap record could be had.
Heap* bind_thread_heap() noexcept;

void* huge_alloc(Heap* heap, std::size_t size, bool zero) noexcept;
// A huge-type mapping for a block that grows by reallocation: at least `size` bytes usable,
// with address space reserved (and committed) behind it to grow into. Null on failure.
void* huge_alloc_growable(Heap* heap, std::size_t size) noexcept;
// Grows the huge block of `span` to at least `size` usable bytes without copying: inside its
// reservation, by extending the mapping in place, or (when `allow_move`) by moving its pages
// to a new mapping. Returns the block's (possibly new) address, or null with the block
// unchanged.
void* huge_grow(Span* span, std::size_t size, bool allow_move) noexcept;
void huge_free(Span* span) noexcept;
void huge_cache_flush() noexcept;
// Unmaps the cached mappings that went unused past the cache's age limit.
void huge_cache_expire() noexcept;
// Bytes of released huge mappings the cache may hold at the moment (it grows when freed
// mappings that it had to unmap are asked for again, and shrinks as cached ones expire).
std::uint64_t huge_cache_budget() noexcept;
// Held across fork() so that the child never inherits a lock taken by a thread it lacks.
void huge_cache_lock() noexcept;
void huge_cache_unlock() noexcept;

// Allocation on a given heap (thread or dedicated), alignment at most 16.
void* heap_allocate(Heap* heap, std::size_t size, bool zero) noexcept;
void* heap_allocate_aligned(Heap* heap, std::size_t alignment, std::size_t size,
                            bool zero) noexcept;
void* heap_reallocate(Heap* heap, void* address, std::size_t alignment, std::size_t size,
                      std::size_t old_size, unsigned flags) noexcept;

// Returns to their pages what a heap still holds for later (its class lists, remote frees in
// its pages and its thread-free lists), so pages whose blocks all came back become free.
// REQUIRES: the caller is the heap's only user: its owner thread, or one that claimed it
// (owner kReclaimingOwner).
void tidy_heap(Heap* heap) noexcept;
// Decommits every committed free page of the heap, for a heap that no thread will use for a
// while. REQUIRES: the caller is the heap's only user.
void decommit_free_pages(Heap* heap) noexcept;
// While all heaps together are over the budget, decommits the heap's committed free pages
// beyond those it keeps. REQUIRES: the caller is the heap's only user.
void give_back_surplus(Heap* heap) noexcept;
// After a free was pushed onto the thread-free list of a handed-back heap: claims the heap
// when no one else does and returns everything waiting in its lists to its pages.
void reclaim_released(Heap* heap) noexcept;

// Claims of handed-back heaps against fork(): a fork closes the gate and waits for the claims
// in progress, so no child inherits a heap claimed by a thread it lacks. enter() returns
// false while a fork is pending unless `wait` (then it waits for the fork); every successful
// enter() is paired with leave(). REQUIRES: no nested enter(true) inside a claim.
bool claim_gate_enter(bool wait) noexcept;
void claim_gate_leave() noexcept;
void claim_gate_close() noexcept;
void claim_gate_open() noexcept;
void claim_gate_reset_in_child() noexcept;

}  // namespace vorn::alloc::detail
