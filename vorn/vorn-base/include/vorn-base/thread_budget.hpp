#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace vorn::base {

// The four thread shares of the library, in this order.
struct ThreadBudget {
  std::uint64_t workers = 0;   // worker threads of the main runtime
  std::uint64_t blocking = 0;  // the main runtime's blocking threads plus one
  std::uint64_t net = 0;       // worker threads of the net runtime
  std::uint64_t io = 0;        // threads of the syscall pool

  std::uint64_t sum() const { return workers + blocking + net + io; }
  friend bool operator==(const ThreadBudget&, const ThreadBudget&) = default;
};

// A thread count from a variable's value (nullopt: unset or not valid UTF-8). Not given when
// empty, a lone sign, anything but decimal digits after one optional leading "+", beyond 64
// bits, or 0. Never reports anything.
std::optional<std::uint64_t> parse_thread_count(std::optional<std::string_view> value);

// parse_thread_count on the environment variable `name`.
std::optional<std::uint64_t> env_thread_count(const char* name);

// The unlimited budget: workers = hardware threads (at least 2), blocking = 3, io = the
// syscall pool size (at least 2), net = `net_threads` when given, else 2.
ThreadBudget thread_budget_from(std::uint64_t hardware_threads, std::uint64_t io_pool_size,
                                std::optional<std::uint64_t> net_threads);

// Scales `budget` down to `limit` (nullopt: no limit). A budget whose sum is within the limit
// is returned unchanged. Otherwise each share becomes share * limit / sum, raised to 2 when
// below 3; then the largest share above 2 (the later one on a tie) is cut while the total is
// above the limit, or the shares with the largest remainders (later on a tie) gain one while
// it is below. No share drops below 2, so the result may stay above a very small limit.
ThreadBudget fit_thread_budget(const ThreadBudget& budget, std::optional<std::uint64_t> limit);

// thread_budget_from on this machine: processor_count(), io_pool_size() and
// VORN_NET_THREADS.
ThreadBudget thread_budget();

}  // namespace vorn::base
