/*
 * Serves the process-wide allocation calls through one backend, fixed on first use together with
 * the tracking flag. Each call fetches that selection, runs the backend and, when tracking,
 * reports to the process recorder directly instead of going through TrackingAllocator.
 */
#include "vorn-alloc/global_alloc.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "vorn-alloc/allocation_tracking.hpp"
#include "vorn-alloc/allocator_select.hpp"

namespace vorn::alloc {

namespace {

struct Selected {
  AllocatorBackend* backend;
  bool tracking;
};

const Selected& selected() noexcept {
  // The initialiser must not allocate through global_alloc, which would re-enter this static while
  // it is still being set up.
  static const Selected chosen = [] {
    AllocatorChoice choice = select_allocator();
    if (choice.tracking) TrackingAllocator::set_up();
    return Selected{&backend_of(choice.backend), choice.tracking};
  }();
  return chosen;
}

}  // namespace

void* global_alloc(std::size_t alignment, std::size_t size) noexcept {
  const Selected& s = selected();
  void* block = s.backend->alloc(alignment, size);
  if (s.tracking && block != nullptr) process_recorder().record_allocation(block, size);
  return block;
}

void* global_alloc_zeroed(std::size_t alignment, std::size_t size) noexcept {
  const Selected& s = selected();
  void* block = s.backend->alloc_zeroed(alignment, size);
  if (s.tracking && block != nullptr) process_recorder().record_allocation(block, size);
  return block;
}

void global_dealloc(void* block, std::size_t alignment, std::size_t size) noexcept {
  const Selected& s = selected();
  if (block == nullptr) return;
  if (s.tracking) process_recorder().record_free(block);
  s.backend->dealloc(block, alignment, size);
}

void global_dealloc_sized(void* block, std::size_t size, std::size_t alignment) noexcept {
  // Swaps size and alignment into global_dealloc's order; both are std::size_t, so the compiler
  // would not catch a mix-up.
  global_dealloc(block, alignment, size);
}

void* global_realloc(void* block, std::size_t alignment, std::size_t old_size,
                     std::size_t new_size) noexcept {
  const Selected& s = selected();
  void* moved = s.backend->realloc(block, alignment, old_size, new_size);
  // Unlike a failed allocation, a failed reallocation is reported too, with moved null and the old
  // block still live.
  if (s.tracking) process_recorder().record_reallocation(block, moved, new_size);
  return moved;
}

void allocation_failure(std::size_t alignment, std::size_t size) noexcept {
  // A stack buffer and a direct write avoid asking the exhausted heap for stream buffers. Two
  // 20-digit numbers make 88 characters, so 160 is never outgrown.
  char line[160];
  int length =
      std::snprintf(line, sizeof(line), "memory allocation of %zu bytes (alignment %zu) failed\n",
                    size, alignment);
  if (length > 0) {
    ssize_t ignored = write(STDERR_FILENO, line, static_cast<std::size_t>(length));
    (void)ignored;
  }
  std::abort();
}

}  // namespace vorn::alloc
