#pragma once

// The thread-caching allocator. Every thread that allocates gets a heap of its own; the
// owning thread allocates and frees without locks or atomic operations, and blocks freed by
// other threads come back through lock-free lists the owner drains when it next needs
// memory of that kind. Memory is reserved in 256 MiB spans cut into pages of 64 KiB, 1 MiB,
// 4 MiB or 16 MiB; requests above 2 MiB get a mapping of their own.
//
// Blocks are at least 16-byte aligned. None of these calls throws or allocates through
// operator new, so they may serve operator new themselves.

#include <cstddef>
#include <cstdint>

namespace vorn::alloc {

struct Heap;

// Reallocation flags.
inline constexpr unsigned kReallocNoPreserve = 1;  // the old contents need not be kept
inline constexpr unsigned kReallocInPlace = 2;     // succeed only without moving

// Size class of an n-byte request (0..108), or a value above 108 for a huge block.
std::uint32_t size_class_of(std::size_t n) noexcept;

// Bytes in each block of a size class (0..108).
std::size_t class_block_size(std::uint32_t size_class) noexcept;

// A block of at least `size` bytes from the calling thread's heap, 16-byte aligned (zeroed
// for thread_calloc), or null when the operating system refuses memory. Thread-safe.
void* thread_malloc(std::size_t size) noexcept;
void* thread_calloc(std::size_t size) noexcept;

// As thread_malloc/thread_calloc with `alignment` (a power of two). Alignments of 262,144
// and above fail with null and errno set to EINVAL.
void* thread_aligned_alloc(std::size_t alignment, std::size_t size) noexcept;
void* thread_aligned_calloc(std::size_t alignment, std::size_t size) noexcept;

// Resizes `address` (null allocates) to `size` bytes at `alignment`. `old_size` 0 means
// unknown: the usable size from the address is taken. `flags` is a mix of the kRealloc*
// values. Returns the new address, or null with the old block untouched and still owned
// by the caller.
void* thread_aligned_realloc(void* address, std::size_t alignment, std::size_t size,
                             std::size_t old_size, unsigned flags) noexcept;

// Returns any block of this allocator, from any thread. Null is ignored.
void free(void* address) noexcept;

// Bytes usable from `address` (which must come from this allocator) to the end of its block.
std::size_t usable_size(const void* address) noexcept;

// A heap that belongs to no thread, or null. REQUIRES: the caller serialises every call
// on one dedicated heap (including frees of its blocks).
Heap* heap_acquire() noexcept;
void* heap_alloc(Heap* heap, std::size_t alignment, std::size_t size) noexcept;
void* heap_calloc(Heap* heap, std::size_t alignment, std::size_t size) noexcept;
void* heap_realloc(Heap* heap, void* address, std::size_t alignment, std::size_t size,
                   unsigned flags) noexcept;
void heap_free(Heap* heap, void* address) noexcept;
// Hands a dedicated heap back; its pages stay with the record for its next user. Null is
// ignored.
void heap_release(Heap* heap) noexcept;

// Idempotent set-up, run by the slow paths; afterwards the calling thread has a heap of its
// own unless no heap record could be obtained.
void allocator_initialize() noexcept;

// Hands the calling thread's heap back (it runs on its own at thread exit).
void thread_finalize() noexcept;

// For a thread about to wait a while: its heap gives back what it holds for later. Cached
// blocks go back to their pages, blocks other threads freed into its pages are taken back, and
// its free pages are decommitted. The thread keeps its heap.
void thread_collect() noexcept;
// For a process whose work is done for now (a service between its calls): the cache of freed
// huge mappings gives back every mapping it keeps, and the calling thread's heap does as
// thread_collect. What other threads' heaps keep is theirs to give back when they wait.
void process_rest() noexcept;
// For a thread between two pieces of work: as thread_collect, except that its free pages stay
// committed as far as the heap's limits let them, for its next piece; while all heaps together
// keep more committed free pages than the process's budget, only those the heap keeps stay.
void thread_tidy() noexcept;

// Called once by the runtime's shutdown: finalizes the calling thread, unmaps the cached
// huge mappings and resets the set-up so that a later allocation runs it again. Heaps,
// spans and pages stay mapped.
void allocator_finalize() noexcept;

}  // namespace vorn::alloc
