#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vorn::base {

// The size of the I/O layer's syscall pool is decided here, below the thread budget that
// takes its share from it, so the budget is the same whichever layers a program links.

// The largest ceiling VORN_IO_POOL_THREADS may ask for.
inline constexpr std::uint64_t kMaxIoPoolThreads = 128;

// The pool ceiling from a VORN_IO_POOL_THREADS value (nullopt: unset or not UTF-8) and the
// hardware thread count (0: unknown). A bad value yields the default and sets `diagnostic`
// to the line to print ("vorn-io: ...; using the default pool size instead").
std::uint64_t io_pool_size_from(std::optional<std::string_view> value, unsigned hardware_threads,
                                std::string* diagnostic);

// The default ceiling: twice the hardware threads, at most 16; 4 when unknown.
std::uint64_t default_io_pool_size(unsigned hardware_threads);

// io_pool_size_from on the process environment; prints the diagnostic line to stderr.
std::uint64_t io_pool_size();

// Fixes the process pool's ceiling before the pool exists (the runtime set-up does this with
// its share of the thread budget). Values below 1 count as 1. Returns false when a ceiling
// was already set; the first value stays. Thread-safe.
bool set_io_pool_ceiling(std::uint64_t threads);

// The ceiling fixed by set_io_pool_ceiling, if any. Thread-safe.
std::optional<std::uint64_t> io_pool_ceiling();

}  // namespace vorn::base
