#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <optional>
#include <span>
#include <type_traits>
#include <vector>

#include "facilities/runtime/task_set.hpp"
#include "facilities/runtime/thread_pool.hpp"

namespace facilities::runtime {

// Applies `fn` to every item, on at most `workers` threads at once (the calling thread and
// tasks of `pool`), and returns the results in the order of the items. Each item is taken
// exactly once; `fn` must be safe to run concurrently with itself and must not throw. The
// calling thread works through the items itself, so a pool that has no thread to spare only
// makes it slower. Blocking.
template <class T, class F>
auto parallel_map(std::span<const T> items, F fn, std::size_t workers, PoolHandle pool)
    -> std::vector<std::invoke_result_t<F&, const T&>> {
  using R = std::invoke_result_t<F&, const T&>;
  std::vector<std::optional<R>> slots(items.size());
  std::atomic<std::size_t> next{0};
  auto work = [&]() -> bool {
    for (std::size_t i = next.fetch_add(1); i < items.size(); i = next.fetch_add(1))
      slots[i].emplace(fn(items[i]));
    return true;
  };
  const std::size_t helpers =
      std::min(std::max<std::size_t>(workers, 1), items.size()) - (items.empty() ? 0 : 1);
  {
    TaskSet<bool> set(std::move(pool));
    for (std::size_t i = 0; i < helpers; ++i) set.spawn(work);
    work();
    while (set.join_next()) {
    }
  }
  // A helper that never ran left its share to the others: every slot is filled by now.
  std::vector<R> out;
  out.reserve(slots.size());
  for (auto& slot : slots) out.push_back(std::move(*slot));
  return out;
}

template <class T, class F>
auto parallel_map(const std::vector<T>& items, F fn, std::size_t workers)
    -> std::vector<std::invoke_result_t<F&, const T&>> {
  return parallel_map(std::span<const T>(items), std::move(fn), workers, blocking_pool());
}

}  // namespace facilities::runtime
