/*
 * Lets several threads share one heap by putting a mutex in front of it, and keeps two such heaps
 * for the process, chosen by the allocator setting. A heap is acquired by the first call that
 * allocates and is held until the destructor releases it. The calls to the tracking recorder are
 * made outside the mutex. The two accessors at the end decide once, on their first call.
 */
#include "vorn-alloc/locked_heap.hpp"

#include <new>

#include "vorn-alloc/allocation_tracking.hpp"
#include "vorn-alloc/allocator_select.hpp"

namespace vorn::alloc {

namespace {

bool tracking_on() noexcept { return select_allocator().tracking; }

// Never destroyed: blocks of these heaps may be freed during process exit.
LockedHeap& process_locked_heap(int which) noexcept {
  // Placement new into raw static bytes registers no destructor. Both heaps are built by the first
  // call, whichever index it asks for.
  alignas(LockedHeap) static std::byte storage[2][sizeof(LockedHeap)];
  static LockedHeap* heaps[2] = {new (storage[0]) LockedHeap(), new (storage[1]) LockedHeap()};
  return *heaps[which];
}

}  // namespace

LockedHeap::~LockedHeap() {
  std::lock_guard lock(mutex_);
  if (heap_ != nullptr) heap_release(heap_);
  heap_ = nullptr;
}

// Call with mutex_ held. A failed acquire leaves heap_ null, so the next allocation tries again.
Heap* LockedHeap::heap_locked() noexcept {
  if (heap_ == nullptr) heap_ = heap_acquire();
  return heap_;
}

void* LockedHeap::alloc(std::size_t alignment, std::size_t size) noexcept {
  void* block = nullptr;
  {
    std::lock_guard lock(mutex_);
    if (Heap* heap = heap_locked(); heap != nullptr) block = heap_alloc(heap, alignment, size);
  }
  if (block != nullptr && tracking_on()) process_recorder().record_allocation(block, size);
  return block;
}

void LockedHeap::dealloc(void* block, std::size_t, std::size_t) noexcept {
  if (block == nullptr) return;
  // Recorded before the block goes back: once it is freed, another thread could be handed the same
  // address and record it first.
  if (tracking_on()) process_recorder().record_free(block);
  std::lock_guard lock(mutex_);
  if (heap_ != nullptr) heap_free(heap_, block);
}

void* LockedHeap::alloc_zeroed(std::size_t alignment, std::size_t size) noexcept {
  void* block = nullptr;
  {
    std::lock_guard lock(mutex_);
    if (Heap* heap = heap_locked(); heap != nullptr) block = heap_calloc(heap, alignment, size);
  }
  if (block != nullptr && tracking_on()) process_recorder().record_allocation(block, size);
  return block;
}

void* LockedHeap::realloc(void* block, std::size_t alignment, std::size_t,
                          std::size_t new_size) noexcept {
  void* moved = nullptr;
  {
    std::lock_guard lock(mutex_);
    if (Heap* heap = heap_locked(); heap != nullptr) {
      // The caller's old size is dropped; heap_realloc works from the room the block itself has.
      moved = heap_realloc(heap, block, alignment, new_size, 0);
    }
  }
  if (tracking_on()) process_recorder().record_reallocation(block, moved, new_size);
  return moved;
}

// An unset variable chooses the dedicated heaps; a value with "system" anywhere in it, such as
// "use-system", does not.
bool dedicated_heaps_chosen(std::optional<std::string_view> value) noexcept {
  return !value || value->find("system") == std::string_view::npos;
}

// Null means the dedicated heaps were not chosen. The static fixes the answer, so a later change
// of the variable has no effect.
AllocatorBackend* name_buffer_allocator() noexcept {
  static AllocatorBackend* chosen =
      dedicated_heaps_chosen(allocator_variable()) ? &process_locked_heap(0) : nullptr;
  return chosen;
}

AllocatorBackend& grow_vector_allocator() noexcept {
  static AllocatorBackend* chosen = dedicated_heaps_chosen(allocator_variable())
                                        ? static_cast<AllocatorBackend*>(&process_locked_heap(1))
                                        : &system_heap_backend();
  return *chosen;
}

}  // namespace vorn::alloc
