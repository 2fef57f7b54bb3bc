#pragma once

#include <utility>

#include "facilities/runtime/spawn.hpp"

namespace vorn::revision {

// Runs `first` as a task beside `second` on the calling thread and returns both results; a
// task that ended abnormally gives `fallback`.
template <class T, class F, class G>
std::pair<T, T> side_by_side(F&& first, G&& second, T fallback = T{}) {
  auto handle =
      facilities::runtime::spawn(facilities::runtime::blocking_pool(), std::forward<F>(first));
  T other = std::forward<G>(second)();
  auto joined = handle.join();
  return {joined ? std::move(*joined) : std::move(fallback), std::move(other)};
}

}  // namespace vorn::revision
