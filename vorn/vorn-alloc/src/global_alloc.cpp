#include "vorn-alloc/global_alloc.hpp"

#include <cstdio>
#include <cstdlib>

namespace vorn::alloc {

void* global_alloc(std::size_t alignment, std::size_t size) noexcept {
  if (alignment < alignof(std::max_align_t)) alignment = alignof(std::max_align_t);
  std::size_t rounded = (size + alignment - 1) & ~(alignment - 1);
  if (rounded < size) return nullptr;
  if (rounded == 0) rounded = alignment;
  return std::aligned_alloc(alignment, rounded);
}

void global_dealloc(void* block, std::size_t, std::size_t) noexcept { std::free(block); }

void allocation_failure(std::size_t alignment, std::size_t size) noexcept {
  std::fprintf(stderr, "memory allocation of %zu bytes (alignment %zu) failed\n", size, alignment);
  std::abort();
}

}  // namespace vorn::alloc
