#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

#include "heap_layout.hpp"

namespace vorn::alloc::detail {

namespace {

// Reserves address space only; pages become usable when committed. An aligned request
// maps the size plus the alignment and gives the unaligned head and tail straight back, so
// a span never holds more address space than it uses.
void* os_map(std::size_t size, std::size_t alignment, std::uint32_t* map_offset,
             std::uint64_t* mapped_size) noexcept {
  std::size_t length = size + alignment;
  if (length < size) return nullptr;
  void* raw = mmap(nullptr, length, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  auto start = reinterpret_cast<std::uintptr_t>(raw);
  std::uintptr_t aligned = start;
  if (alignment != 0) {
    aligned = (start + alignment - 1) & ~(std::uintptr_t{alignment} - 1);
    if (aligned > start) munmap(raw, aligned - start);
    std::uintptr_t tail = aligned + size;
    std::uintptr_t end = start + length;
    if (end > tail) munmap(reinterpret_cast<void*>(tail), end - tail);
  }
  *map_offset = 0;
  *mapped_size = size;
  return reinterpret_cast<void*>(aligned);
}

bool os_commit(void* address, std::size_t size) noexcept {
  return mprotect(address, size, PROT_READ | PROT_WRITE) == 0;
}

// The range stays readable and writable: MADV_DONTNEED drops the frames, and the next touch
// reads zero-filled pages.
bool os_decommit(void* address, std::size_t size) noexcept {
  return madvise(address, size, MADV_DONTNEED) == 0;
}

// Nothing to do: the range kept its access, and the first touch of each page faults in a
// zero-filled one. An mprotect here would take the address space's lock for writing on every
// page a heap takes back, and serialise every thread that faults or maps meanwhile.
bool os_recommit(void*, std::size_t) noexcept { return true; }

void os_unmap(void* address, std::uint32_t map_offset, std::uint64_t mapped_size) noexcept {
  munmap(static_cast<std::byte*>(address) - map_offset, mapped_size);
}

// Without MREMAP_MAYMOVE: the mapping keeps its 256 MiB-aligned start or the call fails.
bool os_extend(void* address, std::uint64_t old_size, std::uint64_t new_size) noexcept {
  return mremap(address, old_size, new_size, 0) != MAP_FAILED;
}

// Reserves an aligned range of the new size and moves the old pages over it: the kernel
// moves page tables, so nothing is copied and written pages stay resident.
void* os_relocate(void* address, std::uint64_t old_size, std::uint64_t new_size,
                  std::size_t alignment, std::uint32_t* map_offset,
                  std::uint64_t* mapped_size) noexcept {
  std::uint32_t offset = 0;
  std::uint64_t reserved = 0;
  void* target = os_map(new_size, alignment, &offset, &reserved);
  if (target == nullptr) return nullptr;
  void* moved = mremap(address, old_size, new_size, MREMAP_MAYMOVE | MREMAP_FIXED, target);
  if (moved == MAP_FAILED) {
    os_unmap(target, offset, reserved);
    return nullptr;
  }
  *map_offset = offset;
  *mapped_size = reserved;
  return moved;
}

}  // namespace

MemoryOps default_memory_ops() noexcept {
  return {os_map, os_commit, os_decommit, os_recommit, os_unmap, os_extend, os_relocate};
}

// Constant-initialised: operator new may run before any dynamic initialiser.
constinit MemoryOps memory_ops{os_map,   os_commit, os_decommit, os_recommit,
                               os_unmap, os_extend, os_relocate};

void back_off(std::uint32_t& attempts) noexcept {
  if (attempts < 100) {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
  } else {
    sched_yield();
  }
  ++attempts;
}

std::uintptr_t current_thread_identity() noexcept {
  return static_cast<std::uintptr_t>(pthread_self());
}

}  // namespace vorn::alloc::detail
