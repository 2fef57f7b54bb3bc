#pragma once

// The once-per-process choice of the global allocator from VORN_ALLOCATOR: a value holding
// "system" selects the C library heap, one holding "tracking" switches allocation tracking
// on (both are case-sensitive substring tests); anything else, or no value, gives the
// thread-caching allocator without tracking.

#include <cstddef>
#include <optional>
#include <string_view>

#include "vorn-alloc/allocation_tracking.hpp"
#include "vorn-alloc/allocator_backend.hpp"

namespace vorn::alloc {

inline constexpr const char* kAllocatorVariable = "VORN_ALLOCATOR";

enum class BackendKind { ThreadCaching, SystemHeap };

struct AllocatorChoice {
  BackendKind backend;
  bool tracking;
};

// The current value of VORN_ALLOCATOR, nullopt when it is not set. Does not allocate.
std::optional<std::string_view> allocator_variable() noexcept;

// The choice for a value of VORN_ALLOCATOR (nullopt when it is not set). Pure.
AllocatorChoice choose_allocator(std::optional<std::string_view> value) noexcept;

// The process's choice, made from the environment on the first call of any global entry
// point and never changed. Thread-safe; does not allocate.
AllocatorChoice select_allocator() noexcept;

// The backend a choice names.
AllocatorBackend& backend_of(BackendKind kind) noexcept;

// A data pointer and an operation table: how a caller hands an allocator to code that must
// not depend on the global one.
struct AllocatorOps {
  void* (*allocate)(void* data, std::size_t alignment, std::size_t size) noexcept;
  void (*release)(void* data, void* block, std::size_t alignment, std::size_t size) noexcept;
};

struct AllocatorHandle {
  void* data = nullptr;
  const AllocatorOps* ops = nullptr;

  void* allocate(std::size_t alignment, std::size_t size) const noexcept {
    return ops->allocate(data, alignment, size);
  }
  void release(void* block, std::size_t alignment, std::size_t size) const noexcept {
    ops->release(data, block, alignment, size);
  }
};

// A handle that forwards to `backend`, which must outlive it.
AllocatorHandle handle_for(AllocatorBackend& backend) noexcept;

// The allocator of the process that records every allocation and free (see
// allocation_tracking.hpp) on top of another backend. The recorder and the inner backend
// must outlive it.
class TrackingAllocator final : public AllocatorBackend {
 public:
  TrackingAllocator(AllocatorBackend& inner, AllocationRecorder& recorder) noexcept
      : inner_(inner), recorder_(recorder) {}

  // The one-time set-up before first use: starts the tracking clock. Idempotent.
  static void set_up() noexcept;

  void* alloc(std::size_t alignment, std::size_t size) noexcept override;
  void dealloc(void* block, std::size_t alignment, std::size_t size) noexcept override;
  void* alloc_zeroed(std::size_t alignment, std::size_t size) noexcept override;
  void* realloc(void* block, std::size_t alignment, std::size_t old_size,
                std::size_t new_size) noexcept override;

 private:
  AllocatorBackend& inner_;
  AllocationRecorder& recorder_;
};

using SystemAllocator = SystemHeapBackend;
using DefaultAllocator = ThreadCachingBackend;

// Whether VORN_ALLOCATOR is consulted at all. Set from the start of the process and never
// cleared: when clear, DefaultAllocator would be chosen without looking at the variable.
bool allocator_flag() noexcept;

// The handle select_global_allocator stores for a flag and a VORN_ALLOCATOR value: with the
// flag clear, DefaultAllocator; else TrackingAllocator (over the chosen backend) when the
// value asks for tracking, SystemAllocator when it holds "system", DefaultAllocator
// otherwise. A TrackingAllocator's set-up runs before the handle is returned. The handles
// point at process-wide instances.
AllocatorHandle global_allocator_handle(bool flag, std::optional<std::string_view> value) noexcept;

// Stores the process's choice (allocator_flag and VORN_ALLOCATOR) in `slot`. Meant to run
// inside the one-time initialisation of a caller's allocator handle.
void select_global_allocator(AllocatorHandle* slot) noexcept;

}  // namespace vorn::alloc
