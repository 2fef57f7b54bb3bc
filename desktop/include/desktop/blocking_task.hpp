#pragma once

#include <expected>
#include <string>
#include <type_traits>
#include <utility>

#include <facilities/runtime/join_error.hpp>
#include <facilities/runtime/spawn.hpp>
#include <qm2-vcs/joined.hpp>

namespace desktop {

// How a command reports a blocking task that gave no value.
using qm2::vcs::join_failure_text;

// Runs `fn` on the blocking pool and waits for its value; the error is join_failure_text.
template <class F>
std::expected<std::invoke_result_t<F>, std::string> run_blocking(F&& fn) {
  auto handle = facilities::runtime::spawn_blocking(std::forward<F>(fn));
  auto joined = handle.join();
  if (!joined) return std::unexpected(join_failure_text(joined.error()));
  return std::move(*joined);
}

}  // namespace desktop
