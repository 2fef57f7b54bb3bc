#pragma once

// A dedicated heap of the thread-caching allocator behind a mutex, for buffer families that
// keep their memory apart from the thread heaps, and the two process-wide allocators that
// those families use.

#include <cstddef>
#include <mutex>
#include <optional>
#include <string_view>

#include "vorn-alloc/allocator_backend.hpp"
#include "vorn-alloc/thread_cache.hpp"

namespace vorn::alloc {

// Every operation takes the mutex; the heap is created by the first allocation (a failure
// to create it gives null). Allocations and frees are recorded when the process tracks
// allocations. Blocks must be returned through the same LockedHeap. Safe for concurrent
// use. Destruction hands the heap back; blocks still out become invalid.
class LockedHeap final : public AllocatorBackend {
 public:
  constexpr LockedHeap() = default;
  ~LockedHeap();
  LockedHeap(const LockedHeap&) = delete;
  LockedHeap& operator=(const LockedHeap&) = delete;

  void* alloc(std::size_t alignment, std::size_t size) noexcept override;
  void dealloc(void* block, std::size_t alignment, std::size_t size) noexcept override;
  void* alloc_zeroed(std::size_t alignment, std::size_t size) noexcept override;
  void* realloc(void* block, std::size_t alignment, std::size_t old_size,
                std::size_t new_size) noexcept override;

 private:
  Heap* heap_locked() noexcept;

  std::mutex mutex_;
  Heap* heap_ = nullptr;
};

// Whether the dedicated allocators use their LockedHeap for a VORN_ALLOCATOR value (false
// when it holds "system"). Pure.
bool dedicated_heaps_chosen(std::optional<std::string_view> value) noexcept;

// The allocator of node-name buffers: a process-wide LockedHeap, or null (use the global
// allocator) when VORN_ALLOCATOR holds "system". Chosen once, on first use. Thread-safe.
AllocatorBackend* name_buffer_allocator() noexcept;

// The allocator of the storage code's growable vectors: a second process-wide LockedHeap,
// or the system heap when VORN_ALLOCATOR holds "system". Chosen once, on first use.
AllocatorBackend& grow_vector_allocator() noexcept;

}  // namespace vorn::alloc
