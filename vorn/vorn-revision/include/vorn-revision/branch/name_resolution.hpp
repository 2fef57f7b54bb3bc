#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "vorn-error-set/error_sets.hpp"

namespace vorn::revision {

// A branch-specifier step's failure under "Invalid branch specifier"; a not-found (the set's
// first kind) becomes FileNotFound naming the specifier. Success passes unchanged.
template <class T, error_set::ErrorSetType From, error_set::ErrorSetType To = From>
std::expected<T, To> map_branch_specifier_error(std::expected<T, From>&& step,
                                                std::string_view specifier) {
  if (step) return std::move(*step);
  if (step.error().kind() == error_set::Kind::NodeNotFound) {
    return std::unexpected(To::make(error_set::kinds::FileNotFound{std::string(specifier)}));
  }
  return std::unexpected(To::with_context(std::move(step.error()), "Invalid branch specifier"));
}

}  // namespace vorn::revision
