#pragma once

#include <expected>
#include <string>
#include <type_traits>
#include <utility>

#include "vorn-error-set/error_set.hpp"

namespace vorn::error_set {

// Whether the running call has already met an error (its records are then not logged
// again). The layer that owns the call context installs the probe; without one every call
// counts as clean. Thread-safe.
using ErrorSeenProbe = bool (*)();
void set_error_seen_probe(ErrorSeenProbe probe);
bool call_has_seen_error();

namespace detail {
// Writes "<replacement>: <step error> | <step error's debug text>" on "vorn_revision::error",
// at level 5 unchecked, or at information level when the filter admits it.
void log_replaced_error(const TracedError& replacement, const TracedError& step_error,
                        bool debug_as_set_value, bool info_level);
}  // namespace detail

// The step's success, or `replacement` in place of its error: a more telling error for the
// caller. The replaced error is logged once (at level 5) unless the call has already met an
// error, then dropped.
template <class T, ErrorSetType E, ErrorSetType R>
std::expected<T, std::remove_cvref_t<R>> replace_error(std::expected<T, E>&& step,
                                                       R&& replacement) {
  if (step.has_value()) {
    if constexpr (std::is_void_v<T>) {
      return {};
    } else {
      return std::move(*step);
    }
  }
  if (!call_has_seen_error()) {
    detail::log_replaced_error(replacement, step.error(), E::id != SetId::Bare, false);
  }
  return std::unexpected(std::forward<R>(replacement));
}

// The same for a step without a value; the record is written at information level, only
// when the log filter admits it.
template <ErrorSetType E, ErrorSetType R>
std::expected<void, std::remove_cvref_t<R>> replace_error_info(std::expected<void, E>&& step,
                                                               R&& replacement) {
  if (step.has_value()) return {};
  if (!call_has_seen_error()) {
    detail::log_replaced_error(replacement, step.error(), E::id != SetId::Bare, true);
  }
  return std::unexpected(std::forward<R>(replacement));
}

}  // namespace vorn::error_set
