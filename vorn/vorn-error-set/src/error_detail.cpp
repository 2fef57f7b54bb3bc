/*
 * Flattens a TracedError into the VornErrorDetail record, with code, message and trace entries,
 * and releases such a record again.
 */
#include "vorn-error-set/error_detail.hpp"

#include <string>

namespace vorn::error_set {

void release_error_detail(VornErrorDetail& detail) noexcept {
  base::vorn_text_release(detail.message);
  detail.trace_locations.drop();
  detail.error_code = 0;
}

VornErrorDetail error_detail_from_error(TracedError&& error) {
  // Moving into a local ends the error's life on return, so the caller's value is left moved-from.
  TracedError owned = std::move(error);
  VornErrorDetail detail;
  detail.error_code = owned.code();
  detail.message = base::vorn_text_from(owned.to_string());
  detail.trace_locations = entries_to_ffi(owned.trace().locations());
  return detail;
}

base::VornArray<VornTraceLocation> entries_to_ffi(std::span<const Location> locations) {
  auto out = base::VornArray<VornTraceLocation>::create(locations.size());
  for (std::size_t i = 0; i < locations.size(); ++i) {
    VornTraceLocation& entry = out.data[i];
    entry.name = base::vorn_text_from(locations[i].file);
    entry.line = locations[i].line;
    entry.column = locations[i].column;
    // An entry without a context keeps the message that create() gave it.
    if (locations[i].context) entry.message = base::vorn_text_from(locations[i].context.view());
  }
  return out;
}

}  // namespace vorn::error_set
