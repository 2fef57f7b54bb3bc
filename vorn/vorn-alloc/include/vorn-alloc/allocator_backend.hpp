#pragma once

// The interface every allocator of the process presents, and the two process-wide backends.

#include <cstddef>
#include <cstdint>

namespace vorn::alloc {

// Alignments are powers of two; sizes are byte counts. Implementations are thread-safe.
class AllocatorBackend {
 public:
  // A block of `size` bytes aligned to `alignment`, or null. The caller owns it.
  virtual void* alloc(std::size_t alignment, std::size_t size) noexcept = 0;
  // Returns a block of this backend; null is ignored. `alignment` and `size` are the values
  // it was allocated with (a size of 0 means unknown, which every backend here accepts).
  virtual void dealloc(void* block, std::size_t alignment, std::size_t size) noexcept = 0;
  // As alloc, with the block zero-filled.
  virtual void* alloc_zeroed(std::size_t alignment, std::size_t size) noexcept = 0;
  // Resizes `block` (null allocates) to `new_size`, keeping the smaller of the two sizes
  // of contents. On null the old block is untouched and still owned by the caller.
  virtual void* realloc(void* block, std::size_t alignment, std::size_t old_size,
                        std::size_t new_size) noexcept = 0;

 protected:
  constexpr AllocatorBackend() = default;
  ~AllocatorBackend() = default;
};

// The thread-caching allocator (thread_cache.hpp). Alignments of 262,144 and above fail.
class ThreadCachingBackend final : public AllocatorBackend {
 public:
  constexpr ThreadCachingBackend() = default;
  void* alloc(std::size_t alignment, std::size_t size) noexcept override;
  void dealloc(void* block, std::size_t alignment, std::size_t size) noexcept override;
  void* alloc_zeroed(std::size_t alignment, std::size_t size) noexcept override;
  void* realloc(void* block, std::size_t alignment, std::size_t old_size,
                std::size_t new_size) noexcept override;
};

// The C library heap. Alignments above 16 over-allocate by the alignment and keep the raw
// address in the 8 bytes below the block.
class SystemHeapBackend final : public AllocatorBackend {
 public:
  constexpr SystemHeapBackend() = default;
  void* alloc(std::size_t alignment, std::size_t size) noexcept override;
  void dealloc(void* block, std::size_t alignment, std::size_t size) noexcept override;
  void* alloc_zeroed(std::size_t alignment, std::size_t size) noexcept override;
  void* realloc(void* block, std::size_t alignment, std::size_t old_size,
                std::size_t new_size) noexcept override;
};

// Where SystemHeapBackend puts an over-aligned block inside a raw allocation: always 1 to
// `alignment` bytes above `raw`.
constexpr std::uintptr_t system_heap_block_start(std::uintptr_t raw, std::size_t alignment) {
  return raw + alignment - (raw % alignment);
}

// The process-wide instances; never destroyed.
ThreadCachingBackend& thread_caching_backend() noexcept;
SystemHeapBackend& system_heap_backend() noexcept;

}  // namespace vorn::alloc
