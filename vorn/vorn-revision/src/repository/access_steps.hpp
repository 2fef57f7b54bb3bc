#pragma once

// Small helpers the repository operations share: a step's error under its context message,
// a state address with a zero context, and log lines formatted only when admitted.
#include <expected>
#include <source_location>
#include <string>
#include <string_view>

#include "vorn-base/log.hpp"
#include "vorn-error-set/address_text.hpp"
#include "vorn-error-set/with_context.hpp"
#include "vorn-revision/repository.hpp"

namespace vorn::revision::access_steps {

template <class T, class E>
RepositoryResult<T> wrap(std::expected<T, E> r, const char* context,
                         std::source_location site = std::source_location::current()) {
  return error_set::with_context<error_set::RepositoryError>(std::move(r), context, site);
}

inline error_set::Address at(const error_set::Hash& h) {
  error_set::Address a;
  a.hash = h;
  return a;
}

inline std::string hex(const error_set::Hash& h) { return error_set::hash_to_text(h); }

inline void log_at(std::uint32_t level, std::string_view target, const std::string& message) {
  if (base::log_level_enabled(level)) base::vorn_log(level, target, message);
}

}  // namespace vorn::revision::access_steps
