#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <new>

#include "heap_layout.hpp"

namespace vorn::alloc::detail {

constinit Heap empty_heap{};
constinit thread_local Heap* current_heap = &empty_heap;
constinit std::size_t allocator_page_size = 4096;
constinit std::uint32_t committed_free_limit[kPageTypeCount] = {16, 8, 4, 2};
constinit std::atomic<std::uint64_t> committed_free_bytes{0};
constinit std::atomic<bool> over_free_budget{false};

namespace {

constexpr std::uint32_t kNotInitialised = 0;
constexpr std::uint32_t kInitialising = 1;
constexpr std::uint32_t kInitialised = 2;

constinit std::atomic<std::uint32_t> init_state{kNotInitialised};
constinit pthread_key_t exit_key{};
// Atomic: a detached thread's exit reads it while the process's finalize may clear it.
constinit std::atomic<bool> exit_key_valid{false};
// Marks the thread that ran the set-up, which keeps its heap at exit. A thread-local flag
// rather than a stored thread identity: a later thread may reuse that identity.
constinit thread_local bool initialising_thread = false;

// Guards the heap queue, the released and spare lists and the chunk-mapping flag; held
// for list operations only, never across a map or commit.
constinit std::atomic<std::uintptr_t> heap_lock{0};
constinit Heap* heap_queue = nullptr;
constinit Heap* released_heaps = nullptr;
constinit Heap* spare_heaps = nullptr;
constinit bool chunk_mapping = false;
constinit std::atomic<std::uint32_t> heap_id_counter{1};

void lock_heaps() noexcept {
  std::uintptr_t self = current_thread_identity();
  std::uint32_t attempts = 0;
  std::uintptr_t expected = 0;
  while (!heap_lock.compare_exchange_weak(expected, self, std::memory_order_acquire,
                                          std::memory_order_relaxed)) {
    expected = 0;
    back_off(attempts);
  }
}

void unlock_heaps() noexcept { heap_lock.store(0, std::memory_order_release); }

// Maps and carves a chunk of heap records; returns the first, the rest become spares.
// Called without the heap lock, with the chunk-mapping flag set by the caller.
Heap* map_heap_chunk() noexcept {
  std::size_t page = allocator_page_size;
  std::size_t chunk = (kHeapRecordSize + page - 1) / page * page;
  std::uint32_t map_offset = 0;
  std::uint64_t mapped_size = 0;
  void* memory = memory_ops.map(chunk, 0, &map_offset, &mapped_size);
  if (memory != nullptr && !memory_ops.commit(memory, chunk)) {
    memory_ops.unmap(memory, map_offset, mapped_size);
    memory = nullptr;
  }
  if (memory == nullptr) return nullptr;
  std::size_t count = chunk / kHeapRecordSize;
  Heap* records[64];
  if (count > 64) count = 64;
  for (std::size_t i = 0; i < count; ++i) {
    records[i] = new (static_cast<std::byte*>(memory) + i * kHeapRecordSize) Heap{};
    records[i]->id = heap_id_counter.fetch_add(1, std::memory_order_relaxed) + 1;
  }
  records[0]->map_offset = map_offset;
  records[0]->mapped_size = mapped_size;
  lock_heaps();
  for (std::size_t i = count; i-- > 1;) {
    records[i]->next = spare_heaps;
    spare_heaps = records[i];
  }
  chunk_mapping = false;
  return records[0];
}

// Returns a heap record owned by the calling thread, or null. Thread heaps reuse released
// records first so that a new thread inherits the pages of one that ended.
Heap* acquire_heap_record(bool for_thread) noexcept {
  lock_heaps();
  Heap* heap = nullptr;
  bool released = false;
  // Counted across the passes: a thread waiting for another's chunk must come to yield,
  // not spin on the heap lock for as long as the mapping takes.
  std::uint32_t waits = 0;
  for (;;) {
    if (for_thread && released_heaps != nullptr) {
      heap = released_heaps;
      released_heaps = heap->next;
      released = true;
      break;
    }
    if (spare_heaps != nullptr) {
      heap = spare_heaps;
      spare_heaps = heap->next;
      break;
    }
    if (!chunk_mapping) {
      chunk_mapping = true;
      unlock_heaps();
      heap = map_heap_chunk();
      if (heap == nullptr) {
        lock_heaps();
        chunk_mapping = false;
        unlock_heaps();
        return nullptr;
      }
      break;  // map_heap_chunk returns holding the lock
    }
    unlock_heaps();
    back_off(waits);
    lock_heaps();
  }
  heap->prev = nullptr;
  heap->next = heap_queue;
  if (heap_queue != nullptr) heap_queue->prev = heap;
  heap_queue = heap;
  unlock_heaps();
  std::uintptr_t self = current_thread_identity();
  if (released) {
    // A thread freeing into the handed-back heap may hold it for a moment; wait for it.
    std::uint32_t attempts = 0;
    std::uintptr_t expected = kReleasedOwner;
    while (!heap->owner.compare_exchange_weak(expected, self, std::memory_order_seq_cst)) {
      expected = kReleasedOwner;
      back_off(attempts);
    }
  } else {
    heap->owner.store(self, std::memory_order_release);
  }
  return heap;
}

// The heap goes back with everything that can be returned to its pages returned, so pages
// whose blocks all came back are free instead of waiting for a thread to take the record
// again; its free pages go back to the system, since the next thread to take the record
// may be long in coming and will have a working set of its own.
void hand_back(Heap* heap) noexcept {
  claim_gate_enter(true);
  heap->owner.store(kReclaimingOwner, std::memory_order_seq_cst);
  tidy_heap(heap);
  decommit_free_pages(heap);
  for (std::uint32_t& extra : heap->retain_extra) extra = 0;
  lock_heaps();
  if (heap->prev != nullptr) {
    heap->prev->next = heap->next;
  } else if (heap_queue == heap) {
    heap_queue = heap->next;
  }
  if (heap->next != nullptr) heap->next->prev = heap->prev;
  heap->prev = nullptr;
  heap->next = released_heaps;
  released_heaps = heap;
  unlock_heaps();
  heap->owner.store(kReleasedOwner, std::memory_order_seq_cst);
  // Frees that came in while the heap was being tidied waited in its lists.
  reclaim_released(heap);
  claim_gate_leave();
}

void thread_exit_callback(void* value) {
  if (value == nullptr) return;
  if (initialising_thread) return;
  thread_finalize();
}

// The claim gate closes first: a hand-back in progress holds a claim and still needs the heap
// lock to finish.
void before_fork() {
  claim_gate_close();
  lock_heaps();
  huge_cache_lock();
}

void after_fork() {
  huge_cache_unlock();
  unlock_heaps();
  claim_gate_open();
}

// A chunk that another thread was mapping at the fork never arrives in the child.
void after_fork_in_child() {
  chunk_mapping = false;
  huge_cache_unlock();
  unlock_heaps();
  claim_gate_reset_in_child();
}

void initialise_once() noexcept {
  for (;;) {
    std::uint32_t state = init_state.load(std::memory_order_acquire);
    if (state == kInitialised) return;
    if (state == kInitialising) {
      sched_yield();
      continue;
    }
    if (!init_state.compare_exchange_weak(state, kInitialising, std::memory_order_acquire,
                                          std::memory_order_relaxed)) {
      continue;
    }
    long page = sysconf(_SC_PAGESIZE);
    allocator_page_size = page > 0 ? static_cast<std::size_t>(page) : 4096;
    for (std::uint32_t type = 0; type < kPageTypeCount; ++type) {
      committed_free_limit[type] =
          allocator_page_size >= kPageSizes[type] ? UINT32_MAX : kCommittedFreeLimit[type];
    }
    exit_key_valid.store(pthread_key_create(&exit_key, thread_exit_callback) == 0,
                         std::memory_order_release);
    static bool fork_hooks = pthread_atfork(before_fork, after_fork, after_fork_in_child) == 0;
    (void)fork_hooks;
    initialising_thread = true;
    init_state.store(kInitialised, std::memory_order_release);
    return;
  }
}

}  // namespace

Heap* bind_thread_heap() noexcept {
  allocator_initialize();
  return current_heap;
}

}  // namespace vorn::alloc::detail

namespace vorn::alloc {

using namespace detail;

void allocator_initialize() noexcept {
  initialise_once();
  if (current_heap != &empty_heap) return;
  Heap* heap = acquire_heap_record(true);
  if (heap == nullptr) return;
  current_heap = heap;
  if (exit_key_valid.load(std::memory_order_acquire)) pthread_setspecific(exit_key, heap);
}

void thread_finalize() noexcept {
  Heap* heap = current_heap;
  if (heap == &empty_heap) return;
  hand_back(heap);
  current_heap = &empty_heap;
  if (exit_key_valid.load(std::memory_order_acquire)) pthread_setspecific(exit_key, nullptr);
}

void thread_collect() noexcept {
  // Huge mappings freed and not taken again go back with the first rest after their age
  // limit, not with the next huge free, which a resting process may never make.
  huge_cache_expire();
  Heap* heap = current_heap;
  if (heap == &empty_heap) return;
  tidy_heap(heap);
  decommit_free_pages(heap);
}

void process_rest() noexcept {
  huge_cache_flush();
  thread_collect();
}

void thread_tidy() noexcept {
  Heap* heap = current_heap;
  if (heap == &empty_heap) return;
  tidy_heap(heap);
  give_back_surplus(heap);
}

void allocator_finalize() noexcept {
  thread_finalize();
  huge_cache_flush();
  if (exit_key_valid.exchange(false, std::memory_order_acq_rel)) pthread_key_delete(exit_key);
  lock_heaps();
  chunk_mapping = false;
  unlock_heaps();
  initialising_thread = false;
  init_state.store(kNotInitialised, std::memory_order_release);
}

Heap* heap_acquire() noexcept {
  initialise_once();
  Heap* heap = acquire_heap_record(false);
  if (heap != nullptr) heap->owner.store(0, std::memory_order_release);
  return heap;
}

void heap_release(Heap* heap) noexcept {
  if (heap != nullptr) hand_back(heap);
}

}  // namespace vorn::alloc
