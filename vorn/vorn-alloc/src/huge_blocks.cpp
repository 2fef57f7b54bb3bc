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
    cache_total -= mapping_size(slot.span);
    doomed[count++] = slot.span;
    slot.span = nullptr;
    cached_count.fetch_sub(1, std::memory_order_relaxed);
  }
  unlock_cache();
  for (std::size_t i = 0; i < count; ++i) unmap_span(doomed[i]);
}

Span* cache_take(std::uint64_t length) noexcept {
  if (cached_count.load(std::memory_order_relaxed) == 0) return nullptr;
  lock_cache();
  CacheSlot* best = nullptr;
  for (CacheSlot& slot : cache_slots) {
    if (slot.span == nullptr) continue;
    std::uint64_t size = mapping_size(slot.span);
    if (size < length || size > length + length / 4) continue;
    if (best == nullptr || size < mapping_size(best->span)) best = &slot;
  }
  Span* span = nullptr;
  if (best != nullptr) {
    span = best->span;
    best->span = nullptr;
    cache_total -= mapping_size(span);
    cached_count.fetch_sub(1, std::memory_order_relaxed);
  }
  unlock_cache();
  return span;
}

}  // namespace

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
  void* block = reinterpret_cast<std::byte*>(span) + kPageHeaderSize;
  // A fresh mapping is already zero; only a reused one needs clearing.
  if (zero && !fresh) std::memset(block, 0, size);
  return block;
}

void huge_free(Span* span) noexcept {
  std::uint64_t size = mapping_size(span);
  bool cached = false;
  if (size <= kCacheBlockLimit) {
    std::uint64_t now = tick_ms();
    evict(now, false);
    lock_cache();
    if (cache_total + size <= kCacheTotalLimit) {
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
    unlock_cache();
  }
  if (!cached) unmap_span(span);
}

void huge_cache_flush() noexcept { evict(0, true); }

void huge_cache_lock() noexcept { lock_cache(); }

void huge_cache_unlock() noexcept { unlock_cache(); }

}  // namespace vorn::alloc::detail
