/*
 * Works out how many threads each pool gets and scales the four numbers down to a limit.
 * thread_budget gathers the processor count, the I/O pool size and VORN_NET_THREADS into an
 * unscaled budget; fitting it to a limit is a separate call. Unusable environment values read as
 * unset.
 */
#include "vorn-base/thread_budget.hpp"

#include <array>
#include <cstdlib>
#include <limits>

#include <facilities/text/utf8_lossy.hpp>

#include "vorn-base/io_pool_size.hpp"
#include "vorn-base/processor_count.hpp"

namespace vorn::base {
namespace {

std::uint64_t at_least_two(std::uint64_t n) { return n < 3 ? 2 : n; }

}  // namespace

// Accepts decimal digits after at most one plus sign: "+8" gives 8, while "++8", " 8", "+" and "0"
// give nothing, as does a number beyond 64 bits.
std::optional<std::uint64_t> parse_thread_count(std::optional<std::string_view> value) {
  if (!value) return std::nullopt;
  std::string_view digits = *value;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (n > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  if (n == 0) return std::nullopt;
  return n;
}

std::optional<std::uint64_t> env_thread_count(const char* name) {
  const char* raw = std::getenv(name);
  if (raw == nullptr || !facilities::text::is_valid_utf8(raw)) return std::nullopt;
  return parse_thread_count(std::string_view(raw));
}

ThreadBudget thread_budget_from(std::uint64_t hardware_threads, std::uint64_t io_pool_size,
                                std::optional<std::uint64_t> net_threads) {
  ThreadBudget b;
  b.workers = at_least_two(hardware_threads);
  b.blocking = 3;
  b.io = at_least_two(io_pool_size);
  // A given net count is not raised to two here: 1 stays 1 unless fit_thread_budget scales it.
  b.net = net_threads.value_or(2);
  return b;
}

// Example: 16 workers, 3 blocking, 2 net and 4 I/O make 25. A limit of 12 gives quotients 7, 1, 0,
// 1, raised to 7, 2, 2, 2; that is 13, so workers drop to 6. Scaled shares never go below 2, so a
// limit under 8 is exceeded.
ThreadBudget fit_thread_budget(const ThreadBudget& budget, std::optional<std::uint64_t> limit) {
  const std::uint64_t sum = budget.sum();
  if (!limit || sum <= *limit) return budget;
  std::array<std::uint64_t, 4> share{budget.workers, budget.blocking, budget.net, budget.io};
  std::array<std::uint64_t, 4> remainder{};
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < share.size(); ++i) {
    // 128-bit product: share * limit may exceed 64 bits for absurd limits.
    const unsigned __int128 product = static_cast<unsigned __int128>(share[i]) * *limit;
    const auto quotient = static_cast<std::uint64_t>(product / sum);
    remainder[i] = static_cast<std::uint64_t>(product % sum);
    share[i] = at_least_two(quotient);
    total += share[i];
  }
  while (total > *limit) {
    std::size_t pick = share.size();
    for (std::size_t i = 0; i < share.size(); ++i) {
      if (share[i] > 2 && (pick == share.size() || share[i] >= share[pick])) pick = i;
    }
    if (pick == share.size()) break;
    --share[pick];
    --total;
  }
  // Leftover threads go to the largest remainders, one each. With the same budget and limit 20 the
  // shares are 12, 2, 2, 3, and workers, with remainder 20, get the missing one.
  while (total < *limit) {
    std::size_t pick = 0;
    for (std::size_t i = 1; i < share.size(); ++i) {
      if (remainder[i] >= remainder[pick]) pick = i;
    }
    if (remainder[pick] == 0) break;
    ++share[pick];
    remainder[pick] = 0;
    ++total;
  }
  // Positional, so the order must match both share and the fields of ThreadBudget.
  return {share[0], share[1], share[2], share[3]};
}

ThreadBudget thread_budget() {
  return thread_budget_from(processor_count(), io_pool_size(),
                            env_thread_count("VORN_NET_THREADS"));
}

}  // namespace vorn::base
