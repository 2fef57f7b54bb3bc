#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "vorn-revision/metadata_record.hpp"

namespace vorn::revision {

inline constexpr std::string_view kMetadataEvent = "metadata";

// The "metadata" payload of one entry: {"key": ..., "value": {"tagName": ..., "data": ...}},
// the value as a tagged metadata value: "address" (its text form), "boolean", "context" (an
// identifier in hex), "hash" (hex), "numeric", "string", "binary" (padded base64).
std::string metadata_event_payload(const MetadataEntry& entry);

// Sends one "metadata" event per entry of `record` that decodes, in record order; entries
// that do not decode are skipped, never reported. Nothing outside a call.
void emit_metadata_events(std::span<const std::uint8_t> record);

}  // namespace vorn::revision
