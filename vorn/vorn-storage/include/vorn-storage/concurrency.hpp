#pragma once

#include <cstdint>
#include <expected>
#include <optional>

#include "facilities/runtime/semaphore.hpp"
#include "vorn-error-set/error_sets.hpp"

namespace vorn::storage {

using MemoryPermit = facilities::runtime::SemaphorePermit;

// Permits of the memory budget; one stands for 1 KiB, the budget is 1 GiB.
inline constexpr std::uint32_t kMemoryBudgetPermits = 1048576;

// ceil(bytes / 1024), at least 4, at most the whole budget.
std::uint32_t memory_permit_count(std::uint64_t bytes);

// The process-wide memory budget (made on first use, never closed).
const facilities::runtime::Semaphore& memory_budget();

// Waits (without limit) for the permits of `bytes` from the memory budget.
MemoryPermit acquire_memory(std::uint64_t bytes);

// The permits of `bytes` split off `held` when it still holds enough, else a fresh wait.
MemoryPermit split_or_acquire_memory(std::optional<MemoryPermit>& held, std::uint64_t bytes);

// A piece of a file write: the permits of `bytes` from the budget or the one permit of the
// file's `reserve` semaphore, whichever comes first, so a file write always has one piece in
// flight even while other writes hold the whole budget.
MemoryPermit acquire_store_task_permit(std::uint64_t bytes,
                                       const facilities::runtime::Semaphore& reserve);

// Pieces of background writes in flight across the process: each piece a content write hands
// to a write tracker holds one permit from its cut until its background store has ended.
// The memory budget alone would let a chunker that outruns compression queue a gigabyte
// of pieces, each compressed on a thread of its own; this keeps the queue one piece per core
// deep (at least 8): each file write's own reserve piece comes on top, and a deeper queue only
// kept more store threads, each with memory of its own, waiting for a core.
const facilities::runtime::Semaphore& background_write_window();
std::size_t background_write_window_size();

// One permit of `window`, or the one permit of the write's own `reserve`, whichever comes
// first (polled as acquire_store_task_permit polls).
facilities::runtime::SemaphorePermit acquire_window_or_reserve(
    const facilities::runtime::Semaphore& window, const facilities::runtime::Semaphore& reserve);

// Compressions running at once across the process while no compress task limit is set: one
// per processor. Each holds a zstd context whose workspace is sized for the largest fragment
// (3.5 MiB at the default level), and compressions beyond the processors only wait for a
// core while holding theirs. Never closed.
const facilities::runtime::Semaphore& compression_slots();

// The process-wide file parallel count setting (0 = unset), written by every call's context
// set-up; the limit is made once from the value at its first use (10000 when 0).
void set_file_parallel_count_setting(std::uint64_t count);
const facilities::runtime::Semaphore& file_parallel_limit();
// The limit the semaphore was made with (makes it when needed).
std::uint64_t file_parallel_limit_count();

// The soft open-file limit, raised to the hard one on the first call of the process (1024 when
// it cannot be read; 1,048,576 for no limit). The shares of it that the pack files and the
// working-tree writers take are made from this.
std::uint64_t open_file_limit();

// One permit of the file parallel limit, or "Failed to acquire file limit permit".
std::expected<MemoryPermit, error_set::StorageError> acquire_file_permit();

}  // namespace vorn::storage
