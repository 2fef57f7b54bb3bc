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

// Runs `fn(i)` for every i below `count`, on at most `workers` threads at once (the calling
// thread and tasks of `pool`). Each i is taken exactly once, in rising order of taking; `fn`
// must be safe to run concurrently with itself and must not throw. The calling thread works
// through the items itself and, once none is left, waits only for the helpers that are running
// one: a helper the pool has not started yet (its threads busy elsewhere) is cancelled, so a
// busy pool only makes the call slower, never later than the items' own work. Blocking.
template <class F>
void parallel_for(std::size_t count, F fn, std::size_t workers, PoolHandle pool) {
  std::atomic<std::size_t> next{0};
  auto work = [&]() -> bool {
    for (std::size_t i = next.fetch_add(1); i < count; i = next.fetch_add(1)) fn(i);
    return true;
  };
  const std::size_t helpers =
      std::min(std::max<std::size_t>(workers, 1), count) - (count == 0 ? 0 : 1);
  TaskSet<bool> set(std::move(pool));
  for (std::size_t i = 0; i < helpers; ++i) set.spawn(work);
  work();
  set.abort_all();
  while (set.join_next()) {
  }
}

// Applies `fn` to every item as parallel_for does, and returns the results in the order of the
// items.
template <class T, class F>
auto parallel_map(std::span<const T> items, F fn, std::size_t workers, PoolHandle pool)
    -> std::vector<std::invoke_result_t<F&, const T&>> {
  using R = std::invoke_result_t<F&, const T&>;
  std::vector<std::optional<R>> slots(items.size());
  parallel_for(
      items.size(), [&](std::size_t i) { slots[i].emplace(fn(items[i])); }, workers,
      std::move(pool));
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
