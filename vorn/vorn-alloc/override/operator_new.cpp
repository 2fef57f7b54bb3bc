// Replaces the global operator new and delete of an executable with the process allocator.

#include <cstddef>
#include <new>

#include "vorn-alloc/global_alloc.hpp"

namespace {

constexpr std::size_t kDefaultAlignment = __STDCPP_DEFAULT_NEW_ALIGNMENT__;

// A null from global_alloc means memory ran out, because a size of zero still yields a unique
// block. The loop ends when a block arrives, when no handler is installed, or when the handler
// itself throws.
void* allocate_or_throw(std::size_t size, std::size_t alignment) {
  for (;;) {
    if (void* block = vorn::alloc::global_alloc(alignment, size)) return block;
    // Fetched again on every round, since a handler may install another one or remove itself
    // before returning.
    std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    handler();
  }
}

// Goes through the throwing path so that the installed new handler still gets its chance to
// release memory. Both bad_alloc and anything the handler throws become null here; an exception
// leaving this noexcept function would end the process.
void* allocate_nothrow(std::size_t size, std::size_t alignment) noexcept {
  try {
    return allocate_or_throw(size, alignment);
  } catch (...) {
    return nullptr;
  }
}

// Raises smaller requests to the default: where that is 16, an alignment of 8 becomes 16 and 64
// stays 64. The aligned new and delete forms both use it, so global_dealloc sees the alignment the
// block was allocated with.
std::size_t alignment_of(std::align_val_t alignment) {
  auto value = static_cast<std::size_t>(alignment);
  return value < kDefaultAlignment ? kDefaultAlignment : value;
}

}  // namespace

void* operator new(std::size_t size) { return allocate_or_throw(size, kDefaultAlignment); }
void* operator new[](std::size_t size) { return allocate_or_throw(size, kDefaultAlignment); }
void* operator new(std::size_t size, std::align_val_t alignment) {
  return allocate_or_throw(size, alignment_of(alignment));
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
  return allocate_or_throw(size, alignment_of(alignment));
}

void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return allocate_nothrow(size, kDefaultAlignment);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return allocate_nothrow(size, kDefaultAlignment);
}
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return allocate_nothrow(size, alignment_of(alignment));
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return allocate_nothrow(size, alignment_of(alignment));
}

// The size is not known in this form, so 0 is passed, which global_dealloc accepts as unknown.
// Null needs no test, as it is ignored there.
void operator delete(void* block) noexcept {
  vorn::alloc::global_dealloc(block, kDefaultAlignment, 0);
}
void operator delete[](void* block) noexcept {
  vorn::alloc::global_dealloc(block, kDefaultAlignment, 0);
}
void operator delete(void* block, std::size_t size) noexcept {
  vorn::alloc::global_dealloc(block, kDefaultAlignment, size);
}
void operator delete[](void* block, std::size_t size) noexcept {
  vorn::alloc::global_dealloc(block, kDefaultAlignment, size);
}
void operator delete(void* block, std::align_val_t alignment) noexcept {
  vorn::alloc::global_dealloc(block, alignment_of(alignment), 0);
}
void operator delete[](void* block, std::align_val_t alignment) noexcept {
  vorn::alloc::global_dealloc(block, alignment_of(alignment), 0);
}
void operator delete(void* block, std::size_t size, std::align_val_t alignment) noexcept {
  vorn::alloc::global_dealloc(block, alignment_of(alignment), size);
}
void operator delete[](void* block, std::size_t size, std::align_val_t alignment) noexcept {
  vorn::alloc::global_dealloc(block, alignment_of(alignment), size);
}
// The language calls the nothrow deletes when a constructor throws after a nothrow new, so they
// must free exactly as the ordinary forms do.
void operator delete(void* block, const std::nothrow_t&) noexcept {
  vorn::alloc::global_dealloc(block, kDefaultAlignment, 0);
}
void operator delete[](void* block, const std::nothrow_t&) noexcept {
  vorn::alloc::global_dealloc(block, kDefaultAlignment, 0);
}
void operator delete(void* block, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  vorn::alloc::global_dealloc(block, alignment_of(alignment), 0);
}
void operator delete[](void* block, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  vorn::alloc::global_dealloc(block, alignment_of(alignment), 0);
}
