/*
 * Attaches a context message and call site to an error, either one narrowed to the target's kinds
 * or a foreign source wrapped as internal.
 */
#include "vorn-error-set/with_context.hpp"

namespace vorn::error_set::detail {

TracedError add_context(TracedError&& error, KindMask target, const ContextMessage& message,
                        const std::source_location& site) {
  TracedError out = std::move(error);
  // The narrowing comes first, so the location is pushed onto the value being returned.
  out.restrict_to(target);
  out.push_location(Location::at(site, message.make_text()));
  return out;
}

TracedError foreign_with_context(SharedSource source, const ContextMessage& message,
                                 const std::source_location& site) {
  return TracedError::make_internal(std::move(source), Location::at(site, message.make_text()));
}

}  // namespace vorn::error_set::detail
