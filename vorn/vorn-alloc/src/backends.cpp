/*
 * Implements the two backends: one hands requests to the thread-caching allocator, the other to
 * the C heap. Up to 16-byte alignment the system backend uses malloc's own blocks; above that it
 * allocates extra room and hides the original pointer just before the aligned block, so freeing
 * depends on getting the same alignment again.
 */
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "vorn-alloc/allocator_backend.hpp"
#include "vorn-alloc/thread_cache.hpp"

namespace vorn::alloc {

namespace {

// Constant initialisation makes both backends usable by allocations that run before other static
// constructors.
constinit ThreadCachingBackend thread_caching_instance;
constinit SystemHeapBackend system_heap_instance;

constexpr std::size_t kNaturalAlignment = 16;

void* over_aligned(void* raw, std::size_t alignment) {
  if (raw == nullptr) return nullptr;
  auto start = system_heap_block_start(reinterpret_cast<std::uintptr_t>(raw), alignment);
  auto* block = reinterpret_cast<void*>(start);
  // The start must leave at least one pointer's room after raw, or this write would land outside
  // the allocation.
  std::memcpy(static_cast<std::byte*>(block) - sizeof(void*), &raw, sizeof(void*));
  return block;
}

void* raw_of(void* block) {
  void* raw;
  std::memcpy(&raw, static_cast<std::byte*>(block) - sizeof(void*), sizeof(void*));
  return raw;
}

}  // namespace

ThreadCachingBackend& thread_caching_backend() noexcept { return thread_caching_instance; }
SystemHeapBackend& system_heap_backend() noexcept { return system_heap_instance; }

void* ThreadCachingBackend::alloc(std::size_t alignment, std::size_t size) noexcept {
  if (alignment <= kNaturalAlignment) return thread_malloc(size);
  return thread_aligned_alloc(alignment, size);
}

void ThreadCachingBackend::dealloc(void* block, std::size_t, std::size_t) noexcept { free(block); }

void* ThreadCachingBackend::alloc_zeroed(std::size_t alignment, std::size_t size) noexcept {
  if (alignment <= kNaturalAlignment) return thread_calloc(size);
  return thread_aligned_calloc(alignment, size);
}

void* ThreadCachingBackend::realloc(void* block, std::size_t alignment, std::size_t,
                                    std::size_t new_size) noexcept {
  return thread_aligned_realloc(block, alignment, new_size, 0, 0);
}

void* SystemHeapBackend::alloc(std::size_t alignment, std::size_t size) noexcept {
  if (alignment <= kNaturalAlignment) return std::malloc(size);
  // Keeps size + alignment from wrapping to a tiny request; 100 bytes at alignment 64 asks malloc
  // for 164.
  if (size > SIZE_MAX - alignment) return nullptr;
  return over_aligned(std::malloc(size + alignment), alignment);
}

void SystemHeapBackend::dealloc(void* block, std::size_t alignment, std::size_t) noexcept {
  if (block == nullptr) return;
  // The alignment alone tells whether a pointer was stored, so a mismatch would free a wrong
  // address.
  std::free(alignment <= kNaturalAlignment ? block : raw_of(block));
}

void* SystemHeapBackend::alloc_zeroed(std::size_t alignment, std::size_t size) noexcept {
  if (alignment <= kNaturalAlignment) return std::calloc(1, size == 0 ? 1 : size);
  if (size > SIZE_MAX - alignment) return nullptr;
  // The hidden pointer lies before the block, so the bytes handed out stay zero.
  return over_aligned(std::calloc(1, size + alignment), alignment);
}

void* SystemHeapBackend::realloc(void* block, std::size_t alignment, std::size_t old_size,
                                 std::size_t new_size) noexcept {
  if (alignment <= kNaturalAlignment) {
    // realloc to 0 would free the block and return null, which callers read as failure.
    return std::realloc(block, new_size == 0 ? 1 : new_size);
  }
  // std::realloc could move the data to an address with another offset from the boundary, so a new
  // block is made; if that fails, the old one is untouched.
  void* moved = alloc(alignment, new_size);
  if (moved == nullptr) return nullptr;
  if (block != nullptr) {
    // Copies the smaller size: growing 40 to 100 copies 40 and leaves the other 60 unset.
    std::memcpy(moved, block, old_size < new_size ? old_size : new_size);
    dealloc(block, alignment, old_size);
  }
  return moved;
}

}  // namespace vorn::alloc
