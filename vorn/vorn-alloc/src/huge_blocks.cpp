#include <time.h>

#include <atomic>
#include <cstdint>
#include <cstring>

#include "heap_layout.hpp"

namespace vorn::alloc::detail {

namespace {

constexpr std::size_t kCacheSlots = 32;
constexpr std::uint64_t kCacheBlockLimit = std::uint64_t{32} << 20;
constexpr std::uint64_t kCacheTotalLimit = std::uint64_t{128} << 20;
constexpr std::uint64_t kCacheMaxAgeMs = 999;
constexpr std::uint64_t kHugePageMask = ~((std::uint64_t{16} << 20) - 1);
// What the cache may hold before anything asked for a mapping it had to let go; the total
// limit above is as far as such requests can raise it.
constexpr std::uint64_t kCacheBudgetBase = std::uint64_t{8} << 20;

struct CacheSlot {
  Span* span;
  std::uint64_t tick;
};

// The cache lock guards the slots and the total; mappings are unmapped only after it is
// released. `cached_count` lets a lookup skip the lock when the cache is empty.
constinit std::atomic<std::uint32_t> cache_lock{0};
constinit std::atomic<std::uint32_t> cached_count{0};
constinit std::uint64_t cache_total = 0;
constinit CacheSlot cache_slots[kCacheSlots] = {};
// The bytes the cache may hold now, and what it unmapped for lack of budget since the last
// request it could not serve (with the largest such mapping): a later miss raises the budget
// by that much, so a set of huge blocks that is freed and taken again in rounds ends up
// served from the cache, while a one-off burst of frees goes back to the system.
constinit std::uint64_t cache_budget = kCacheBudgetBase;
constinit std::uint64_t discarded_bytes = 0;
constinit std::uint64_t discarded_largest = 0;

std::uint64_t tick_ms() noexcept {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1000 +
         static_cast<std::uint64_t>(now.tv_nsec) / 1000000;
}

void lock_cache() noexcept {
  std::uint32_t attempts = 0;
  std::uint32_t expected = 0;
  while (!cache_lock.compare_exchange_weak(expected, 1, std::memory_order_acquire,
                                           std::memory_order_relaxed)) {
    expected = 0;
    back_off(attempts);
  }
}

void unlock_cache() noexcept { cache_lock.store(0, std::memory_order_release); }

std::uint64_t mapping_size(const Span* span) noexcept {
  return std::uint64_t{span->page_count} * span->page_size;
}

// What a cached mapping counts against the cache: a growable one all it has committed.
std::uint64_t cached_size(const Span* span) noexcept {
  return (span->flags & kFlagGrowable) ? span->mapped_size : mapping_size(span);
}

void unmap_span(Span* span) noexcept {
  memory_ops.unmap(span, span->map_offset, span->mapped_size);
}

// Empties the slots cached before `now` minus the age limit (every slot when `all`).
void evict(std::uint64_t now, bool all) noexcept {
  if (cached_count.load(std::memory_order_relaxed) == 0) return;
  Span* doomed[kCacheSlots];
  std::size_t count = 0;
  lock_cache();
  for (CacheSlot& slot : cache_slots) {
    if (slot.span == nullptr) continue;
    if (!all && now - slot.tick <= kCacheMaxAgeMs) continue;
    cache_total -= cached_size(slot.span);
    doomed[count++] = slot.span;
    slot.span = nullptr;
    cached_count.fetch_sub(1, std::memory_order_relaxed);
  }
  // Mappings that went unused for a second say the budget is more than the program needs.
  if (all) {
    cache_budget = kCacheBudgetBase;
    discarded_bytes = discarded_largest = 0;
  } else if (count != 0) {
    cache_budget = cache_budget / 2 > kCacheBudgetBase ? cache_budget / 2 : kCacheBudgetBase;
  }
  unlock_cache();
  for (std::size_t i = 0; i < count; ++i) unmap_span(doomed[i]);
}

Span* cache_take(std::uint64_t length) noexcept {
  if (cached_count.load(std::memory_order_relaxed) == 0) return nullptr;
  lock_cache();
  CacheSlot* best = nullptr;
  for (CacheSlot& slot : cache_slots) {
    if (slot.span == nullptr || (slot.span->flags & kFlagGrowable)) continue;
    std::uint64_t size = mapping_size(slot.span);
    if (size < length || size > length + length / 4) continue;
    if (best == nullptr || size < mapping_size(best->span)) best = &slot;
  }
  Span* span = nullptr;
  if (best != nullptr) {
    span = best->span;
    best->span = nullptr;
    cache_total -= cached_size(span);
    cached_count.fetch_sub(1, std::memory_order_relaxed);
  }
  unlock_cache();
  return span;
}

// For a block that will grow: the smallest cached mapping whose committed address space
// holds `length` bytes, growable ones first.
Span* cache_take_reserved(std::uint64_t length) noexcept {
  if (cached_count.load(std::memory_order_relaxed) == 0) return nullptr;
  lock_cache();
  CacheSlot* best = nullptr;
  auto better = [](const Span* a, const Span* b) {
    bool ga = (a->flags & kFlagGrowable) != 0;
    bool gb = (b->flags & kFlagGrowable) != 0;
    if (ga != gb) return ga;
    return a->mapped_size < b->mapped_size;
  };
  for (CacheSlot& slot : cache_slots) {
    if (slot.span == nullptr || slot.span->map_offset != 0) continue;
    if (slot.span->mapped_size < length) continue;
    if (best == nullptr || better(slot.span, best->span)) best = &slot;
  }
  Span* span = nullptr;
  if (best != nullptr) {
    span = best->span;
    best->span = nullptr;
    cache_total -= cached_size(span);
    cached_count.fetch_sub(1, std::memory_order_relaxed);
  }
  unlock_cache();
  return span;
}

// A request the cache could not serve: when it had unmapped mappings for lack of budget, it
// could have, so it may keep more from now on.
void note_cache_miss(std::uint64_t length) noexcept {
  if (length > kCacheBlockLimit) return;
  lock_cache();
  if (discarded_bytes != 0) {
    std::uint64_t grow = length > discarded_largest ? length : discarded_largest;
    if (grow > discarded_bytes) grow = discarded_bytes;
    cache_budget = cache_budget + grow < kCacheTotalLimit ? cache_budget + grow : kCacheTotalLimit;
    discarded_bytes -= grow;
    if (discarded_bytes == 0) discarded_largest = 0;
  }
  unlock_cache();
}

void* fill_header(Span* span, Heap* heap) noexcept {
  span->size_class = kLargestClass + 1;
  span->block_size = 0;
  span->block_count = 1;
  span->blocks_initialised = 1;
  span->blocks_used = 1;
  span->page_type = kHugePageType;
  span->span_page_type = kHugePageType;
  span->flags = kFlagFull | kFlagGenericFree;
  span->local_free_count = 0;
  span->local_free = nullptr;
  span->heap = heap;
  span->span_heap = heap;
  span->next = span->prev = nullptr;
  span->next_span = nullptr;
  span->thread_free.store(0, std::memory_order_relaxed);
  span->page_mask = kHugePageMask;
  span->pages_initialised = span->page_count;
  return reinterpret_cast<std::byte*>(span) + kPageHeaderSize;
}

// A huge block's mapping length for `size` bytes, or 0 when it cannot be expressed.
std::size_t huge_length(std::size_t size) noexcept {
  std::size_t page = allocator_page_size;
  if (size > SIZE_MAX / 2 - kPageHeaderSize - page) return 0;
  std::size_t length = (size + kPageHeaderSize + page - 1) / page * page;
  if (length / page > UINT32_MAX) return 0;
  return length;
}

}  // namespace

void* huge_alloc_growable(Heap* heap, std::size_t size) noexcept {
  if (heap == &empty_heap) {
    heap = bind_thread_heap();
    if (heap == &empty_heap) return nullptr;
  }
  std::size_t page = allocator_page_size;
  // The headroom of a moving reallocation.
  std::size_t target = size + size / 8 + size / 4;
  std::size_t length = huge_length(target < size ? size : target);
  if (length == 0) return nullptr;
  Span* span = cache_take_reserved(length);
  if (span != nullptr) {
    span->page_count = static_cast<std::uint32_t>(length / page);
    void* block = fill_header(span, heap);
    span->flags |= kFlagGrowable;
    return block;
  }
  note_cache_miss(length);
  std::size_t reserve = length * 4 > kGrowReservation ? length * 4 : kGrowReservation;
  if (reserve / page > UINT32_MAX) reserve = length;
  std::uint32_t map_offset = 0;
  std::uint64_t mapped_size = 0;
  void* memory = memory_ops.map(reserve, kSpanSize, &map_offset, &mapped_size);
  if (memory == nullptr) return nullptr;
  if (!memory_ops.commit(memory, reserve)) {
    memory_ops.unmap(memory, map_offset, mapped_size);
    return nullptr;
  }
  span = static_cast<Span*>(memory);
  span->page_size = static_cast<std::uint32_t>(page);
  span->page_count = static_cast<std::uint32_t>(length / page);
  span->map_offset = map_offset;
  span->mapped_size = mapped_size;
  void* block = fill_header(span, heap);
  span->flags |= kFlagGrowable;
  return block;
}

void* huge_grow(Span* span, std::size_t size, bool allow_move) noexcept {
  // The same headroom a moving reallocation gets, so a block growing in small steps reaches
  // the system only now and then.
  std::size_t target = size + size / 8 + size / 4;
  if (target < size) target = size;
  std::size_t page = span->page_size;
  std::size_t length = huge_length(target);
  if (length == 0 || span->map_offset != 0) return nullptr;
  auto* block = reinterpret_cast<std::byte*>(span) + kPageHeaderSize;
  // The whole mapping is committed: growing inside it is bookkeeping.
  span->flags |= kFlagGrowable;
  if (length <= span->mapped_size) {
    span->page_count = static_cast<std::uint32_t>(length / page);
    return block;
  }
  std::uint64_t reserve = span->mapped_size * 2 > length ? span->mapped_size * 2 : length;
  if (reserve / page > UINT32_MAX) reserve = length;
  if (memory_ops.extend(span, span->mapped_size, reserve)) {
    span->mapped_size = reserve;
    span->page_count = static_cast<std::uint32_t>(length / page);
    return block;
  }
  if (!allow_move) return nullptr;
  std::uint32_t map_offset = 0;
  std::uint64_t mapped_size = 0;
  void* moved =
      memory_ops.relocate(span, span->mapped_size, reserve, kSpanSize, &map_offset, &mapped_size);
  if (moved == nullptr) return nullptr;
  // The header moved with the pages.
  auto* grown = static_cast<Span*>(moved);
  grown->map_offset = map_offset;
  grown->mapped_size = mapped_size;
  grown->page_count = static_cast<std::uint32_t>(length / page);
  grown->pages_initialised = grown->page_count;
  return reinterpret_cast<std::byte*>(grown) + kPageHeaderSize;
}

void* huge_alloc(Heap* heap, std::size_t size, bool zero) noexcept {
  if (heap == &empty_heap) {
    heap = bind_thread_heap();
    if (heap == &empty_heap) return nullptr;
  }
  std::size_t page = allocator_page_size;
  if (size > SIZE_MAX - kPageHeaderSize - page) return nullptr;
  std::size_t length = (size + kPageHeaderSize + page - 1) / page * page;
  if (length / page > UINT32_MAX) return nullptr;
  Span* span = cache_take(length);
  bool fresh = false;
  if (span == nullptr) {
    note_cache_miss(length);
    std::uint32_t map_offset = 0;
    std::uint64_t mapped_size = 0;
    void* memory = memory_ops.map(length, kSpanSize, &map_offset, &mapped_size);
    if (memory == nullptr) return nullptr;
    if (!memory_ops.commit(memory, length)) {
      memory_ops.unmap(memory, map_offset, mapped_size);
      return nullptr;
    }
    span = static_cast<Span*>(memory);
    span->page_size = static_cast<std::uint32_t>(page);
    span->page_count = static_cast<std::uint32_t>(length / page);
    span->map_offset = map_offset;
    span->mapped_size = mapped_size;
    fresh = true;
  }
  void* block = fill_header(span, heap);
  // A fresh mapping is already zero; only a reused one needs clearing.
  if (zero && !fresh) std::memset(block, 0, size);
  return block;
}

void huge_free(Span* span) noexcept {
  std::uint64_t size = cached_size(span);
  bool cached = false;
  if (size <= kCacheBlockLimit) {
    std::uint64_t now = tick_ms();
    evict(now, false);
    lock_cache();
    if (cache_total + size <= cache_budget) {
      for (CacheSlot& slot : cache_slots) {
        if (slot.span != nullptr) continue;
        slot.span = span;
        slot.tick = now;
        cache_total += size;
        cached_count.fetch_add(1, std::memory_order_relaxed);
        cached = true;
        break;
      }
    }
    if (!cached) {
      discarded_bytes =
          discarded_bytes + size < kCacheTotalLimit ? discarded_bytes + size : kCacheTotalLimit;
      if (size > discarded_largest) discarded_largest = size;
    }
    unlock_cache();
  }
  if (!cached) unmap_span(span);
}

void huge_cache_flush() noexcept {
  if (cached_count.load(std::memory_order_relaxed) == 0) {
    lock_cache();
    cache_budget = kCacheBudgetBase;
    discarded_bytes = discarded_largest = 0;
    unlock_cache();
    return;
  }
  evict(0, true);
}

void huge_cache_expire() noexcept { evict(tick_ms(), false); }

std::uint64_t huge_cache_budget() noexcept {
  lock_cache();
  std::uint64_t budget = cache_budget;
  unlock_cache();
  return budget;
}

void huge_cache_lock() noexcept { lock_cache(); }

void huge_cache_unlock() noexcept { unlock_cache(); }

}  // namespace vorn::alloc::detail
