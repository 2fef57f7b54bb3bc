#pragma once

#include <cstddef>

namespace vorn::alloc {

// The global allocator: every heap allocation of the program's own code. Its backend is
// chosen once per process (allocator_select.hpp) on the first call of any function here.

// Allocates `size` bytes aligned to `alignment` (a power of two); a `size` of zero still
// yields a unique block. Returns null when memory is exhausted; the caller owns the block
// and returns it with global_dealloc using the same alignment and size. Thread-safe.
void* global_alloc(std::size_t alignment, std::size_t size) noexcept;

// Returns a block obtained from this allocator. `alignment` and `size` must be the values
// it was allocated with (a size of 0 is accepted as unknown). A null `block` is ignored.
// May be called from any thread, not only the allocating one. Thread-safe.
void global_dealloc(void* block, std::size_t alignment, std::size_t size) noexcept;

// global_dealloc with the size first.
void global_dealloc_sized(void* block, std::size_t size, std::size_t alignment) noexcept;

// As global_alloc, with the block zero-filled.
void* global_alloc_zeroed(std::size_t alignment, std::size_t size) noexcept;

// Resizes `block` (null allocates) from `old_size` to `new_size` bytes, keeping the smaller
// of the two sizes of contents. Returns the new address, or null with the old block
// untouched and still owned by the caller. Thread-safe.
void* global_realloc(void* block, std::size_t alignment, std::size_t old_size,
                     std::size_t new_size) noexcept;

// Reports that an allocation of `size` bytes at `alignment` could not be satisfied (one
// line on stderr) and aborts the process. Never returns.
[[noreturn]] void allocation_failure(std::size_t alignment, std::size_t size) noexcept;

}  // namespace vorn::alloc
