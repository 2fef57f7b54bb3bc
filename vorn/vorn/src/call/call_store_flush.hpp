#pragma once

#include <expected>
#include <type_traits>
#include <utility>

#include "vorn-error-set/error_set.hpp"
#include "vorn-revision/repository/store_flush.hpp"

namespace vorn {

// The closing step of a call that changes its repository: the stores reach the disk before
// the call reports done, and a failed flush fails a call that had succeeded. The body's own
// failure stays the call's error (its changes are still flushed).
template <class E>
std::expected<void, E> end_with_store_flush(std::expected<void, E> done,
                                            const revision::Repository& repository, bool sync) {
  auto flushed = revision::flush_call_stores(repository, sync);
  if (!done || flushed) return done;
  if constexpr (std::is_same_v<E, error_set::TracedError>) {
    return std::unexpected(std::move(static_cast<error_set::TracedError&>(flushed.error())));
  } else {
    return std::unexpected(error_set::convert<E>(std::move(flushed.error())));
  }
}

}  // namespace vorn
