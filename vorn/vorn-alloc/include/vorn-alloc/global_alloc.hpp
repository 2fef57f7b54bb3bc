#pragma once

#include <cstddef>

namespace vorn::alloc {

// Allocates `size` bytes aligned to `alignment` from the process allocator (the one chosen
// once at start-up, see allocator_select.hpp). `alignment` must be a power of two; a
// `size` of zero still yields a unique block. Returns null when memory is exhausted; the
// caller owns the block and returns it with global_dealloc using the same alignment and
// size. Thread-safe.
void* global_alloc(std::size_t alignment, std::size_t size) noexcept;

// Returns a block obtained from global_alloc. `alignment` and `size` must be the values
// it was allocated with. A null `block` is ignored. May be called from any thread, not
// only the allocating one. Thread-safe.
void global_dealloc(void* block, std::size_t alignment, std::size_t size) noexcept;

// Reports that an allocation of `size` bytes at `alignment` could not be satisfied (one
// line on stderr) and aborts the process. Never returns.
[[noreturn]] void allocation_failure(std::size_t alignment, std::size_t size) noexcept;

}  // namespace vorn::alloc
