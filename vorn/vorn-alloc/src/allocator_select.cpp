/*
 * Turns the text of an environment variable into a choice of backend, with or without recording,
 * and packs it as a handle: a backend pointer plus a table of two forwarding functions. A tracking
 * wrapper can sit over either backend and reports to the recorder before or after passing each
 * call on. select_allocator keeps its first answer, while global_allocator_handle parses the value
 * it is given.
 */
#include "vorn-alloc/allocator_select.hpp"

#include <cstdlib>

namespace vorn::alloc {

namespace {

void* forward_allocate(void* data, std::size_t alignment, std::size_t size) noexcept {
  return static_cast<AllocatorBackend*>(data)->alloc(alignment, size);
}

void forward_release(void* data, void* block, std::size_t alignment, std::size_t size) noexcept {
  static_cast<AllocatorBackend*>(data)->dealloc(block, alignment, size);
}

constexpr AllocatorOps kForwardOps{forward_allocate, forward_release};

TrackingAllocator& process_tracking_allocator(BackendKind kind) noexcept {
  // Both wrappers are built on the first call, whichever kind is asked for, and live as statics
  // because handles keep pointers to them.
  static TrackingAllocator over_thread_caching(thread_caching_backend(), process_recorder());
  static TrackingAllocator over_system_heap(system_heap_backend(), process_recorder());
  return kind == BackendKind::SystemHeap ? over_system_heap : over_thread_caching;
}

}  // namespace

std::optional<std::string_view> allocator_variable() noexcept {
  const char* value = std::getenv(kAllocatorVariable);
  if (value == nullptr) return std::nullopt;
  return std::string_view(value);
}

AllocatorChoice choose_allocator(std::optional<std::string_view> value) noexcept {
  if (!value) return {BackendKind::ThreadCaching, false};
  // Substring search, case-sensitive and order-free: "system,tracking" gives the system heap with
  // recording, while text with neither word gives the same result as an unset variable.
  bool tracking = value->find("tracking") != std::string_view::npos;
  bool system = value->find("system") != std::string_view::npos;
  return {system ? BackendKind::SystemHeap : BackendKind::ThreadCaching, tracking};
}

AllocatorChoice select_allocator() noexcept {
  // Read once, so a later change to the environment cannot switch backends while blocks from the
  // first are still live.
  static const AllocatorChoice choice = choose_allocator(allocator_variable());
  return choice;
}

AllocatorBackend& backend_of(BackendKind kind) noexcept {
  if (kind == BackendKind::SystemHeap) return system_heap_backend();
  return thread_caching_backend();
}

AllocatorHandle handle_for(AllocatorBackend& backend) noexcept {
  // The pointer is stored as AllocatorBackend*, exactly the type the forwarders cast back to;
  // storing a derived pointer could break that cast.
  return AllocatorHandle{&backend, &kForwardOps};
}

void TrackingAllocator::set_up() noexcept { (void)tracking_clock_micros(); }

void* TrackingAllocator::alloc(std::size_t alignment, std::size_t size) noexcept {
  void* block = inner_.alloc(alignment, size);
  if (block != nullptr) recorder_.record_allocation(block, size);
  return block;
}

void TrackingAllocator::dealloc(void* block, std::size_t alignment, std::size_t size) noexcept {
  if (block == nullptr) return;
  // Recorded before the release: afterwards another thread could receive the same address, and
  // this record would hit its new block.
  recorder_.record_free(block);
  inner_.dealloc(block, alignment, size);
}

void* TrackingAllocator::alloc_zeroed(std::size_t alignment, std::size_t size) noexcept {
  void* block = inner_.alloc_zeroed(alignment, size);
  if (block != nullptr) recorder_.record_allocation(block, size);
  return block;
}

void* TrackingAllocator::realloc(void* block, std::size_t alignment, std::size_t old_size,
                                 std::size_t new_size) noexcept {
  void* moved = inner_.realloc(block, alignment, old_size, new_size);
  recorder_.record_reallocation(block, moved, new_size);
  return moved;
}

bool allocator_flag() noexcept { return true; }

AllocatorHandle global_allocator_handle(bool flag, std::optional<std::string_view> value) noexcept {
  if (!flag) return handle_for(thread_caching_backend());
  AllocatorChoice choice = choose_allocator(value);
  if (choice.tracking) {
    TrackingAllocator::set_up();
    return handle_for(process_tracking_allocator(choice.backend));
  }
  return handle_for(backend_of(choice.backend));
}

void select_global_allocator(AllocatorHandle* slot) noexcept {
  *slot = global_allocator_handle(allocator_flag(), allocator_variable());
}

}  // namespace vorn::alloc
