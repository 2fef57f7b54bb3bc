#pragma once

#include <expected>
#include <source_location>
#include <string>
#include <string_view>

#include "vorn-error-set/error_sets.hpp"
#include "vorn-error-set/with_context.hpp"

// What the clone's tree writers share: their log target and how they raise and wrap errors.
namespace vorn::revision::tree_walk {

// Not named kTarget: a unity batch renames that name per file, and this header is read once.
inline constexpr std::string_view kLogTarget = "vorn_revision::repository::clone";
using Void = std::expected<void, error_set::RealizeError>;

template <class E>
error_set::RealizeError wrap(E error, std::string message,
                             std::source_location site = std::source_location::current()) {
  return error_set::with_context<error_set::RealizeError>(
             std::expected<void, E>(std::unexpected(std::move(error))), message, site)
      .error();
}

inline error_set::RealizeError failure(
    std::string message, std::source_location site = std::source_location::current()) {
  return error_set::RealizeError::from_string(std::move(message), site);
}

}  // namespace vorn::revision::tree_walk
