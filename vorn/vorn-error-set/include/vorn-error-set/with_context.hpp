#pragma once

#include <expected>
#include <source_location>
#include <type_traits>
#include <utility>

#include "vorn-error-set/context_message.hpp"
#include "vorn-error-set/error_set.hpp"

namespace vorn::error_set {

namespace detail {
// The failure path of with_context, kept out of line so that every call site inlines only
// the test of the result.
[[gnu::cold]] TracedError add_context(TracedError&& error, KindMask target,
                                      const ContextMessage& message,
                                      const std::source_location& site);
[[gnu::cold]] TracedError foreign_with_context(SharedSource source, const ContextMessage& message,
                                               const std::source_location& site);
}  // namespace detail

// The call-site wrapper of every fallible call in the library. A success passes through
// untouched: nothing is formatted or allocated. A failure is converted into Target (the
// same kind, payload and trace when Target declares the kind, else Target's Internal
// carrying it; an Internal stays Internal with the same source) and gains one trace entry,
// the call site with `message` as its context.
//
// The incoming error may also be a foreign error (an I/O error, or anything make_source
// accepts): its failure becomes Target's Internal with the foreign value as its source and
// a trace whose single entry is this call site with `message`.
template <ErrorSetType Target, class T, class E>
std::expected<T, Target> with_context(std::expected<T, E>&& result, const ContextMessage& message,
                                      std::source_location site = std::source_location::current()) {
  if (result.has_value()) [[likely]] {
    if constexpr (std::is_void_v<T>) {
      return {};
    } else {
      return std::expected<T, Target>(std::in_place, std::move(*result));
    }
  }
  if constexpr (ErrorSetType<E>) {
    return std::unexpected(Target(
        detail::Adopt{}, detail::add_context(std::move(static_cast<TracedError&>(result.error())),
                                             Target::kinds, message, site)));
  } else {
    return std::unexpected(Target(
        detail::Adopt{},
        detail::foreign_with_context(make_source(std::move(result.error())), message, site)));
  }
}

// The receiving step of a call delegated to the Vorn service: a received record passes
// through; a failure gains one entry with `message` (every call site passes "receiving
// message") and stays a traced Internal with the same source.
template <class T>
std::expected<T, TracedInternal> with_call_context(
    std::expected<T, TracedInternal>&& outcome, const ContextMessage& message,
    std::source_location site = std::source_location::current()) {
  return with_context<TracedInternal>(std::move(outcome), message, site);
}

}  // namespace vorn::error_set
