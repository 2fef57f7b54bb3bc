#pragma once

#include <cstddef>

namespace vorn::base {

// Operations of a caller-supplied allocator. `allocate` returns null when it cannot supply
// the block; `release` takes back a block with the alignment and size it was allocated with.
struct AllocatorOps {
  void* (*allocate)(void* data, std::size_t alignment, std::size_t size) noexcept;
  void (*release)(void* data, void* block, std::size_t alignment, std::size_t size) noexcept;
};

// An allocator given by a caller: its state pointer and its operation table (not owned; both
// must outlive every block allocated through it).
struct AllocatorHandle {
  void* data = nullptr;
  const AllocatorOps* ops = nullptr;
};

}  // namespace vorn::base
