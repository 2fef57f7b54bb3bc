#pragma once

// Reads an emitted event's payload back through its record's row, as a caller of the service
// does: "" when it decodes (or its variant has no row yet), else what failed.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "vorn/event/codec.hpp"
#include "vorn/event/envelope.hpp"

namespace vorn::testing_events {

inline std::string undecodable(std::string_view name, std::string_view payload) {
  auto index = event::event_index(name);
  if (!index) return "an event outside the variant table: " + std::string(name);
  const event::RecordRow* row = event::event_row(*index);
  if (row == nullptr) return {};
  std::vector<std::max_align_t> storage((row->size + sizeof(std::max_align_t) - 1) /
                                        sizeof(std::max_align_t));
  auto decoded = event::decode_record_text(payload, *row, storage.data());
  if (!decoded) {
    return std::string(name) + " " + std::string(payload) +
           " does not decode: " + decoded.error().message;
  }
  event::release_by_row(*row, storage.data());
  return {};
}

}  // namespace vorn::testing_events
