#pragma once

#include <expected>
#include <string>
#include <type_traits>
#include <utility>

#include <facilities/runtime/join_error.hpp>
#include <facilities/runtime/spawn.hpp>

namespace desktop {

// How a command reports a blocking task that gave no value: "task panicked: <what>" or the
// runtime's reason for a cancelled task.
inline std::string join_failure_text(const facilities::runtime::JoinError& error) {
  if (error.is_panicked()) return "task panicked: " + error.message;
  return error.message;
}

// Runs `fn` on the blocking pool and waits for its value; the error is join_failure_text.
template <class F>
std::expected<std::invoke_result_t<F>, std::string> run_blocking(F&& fn) {
  auto handle = facilities::runtime::spawn_blocking(std::forward<F>(fn));
  auto joined = handle.join();
  if (!joined) return std::unexpected(join_failure_text(joined.error()));
  return std::move(*joined);
}

}  // namespace desktop
