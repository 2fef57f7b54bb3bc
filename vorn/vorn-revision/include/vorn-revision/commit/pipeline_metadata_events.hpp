#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "vorn-revision/metadata_record.hpp"

namespace vorn::revision {

inline constexpr std::string_view kMetadataEvent = "metadata";

// The "metadata" payload of one entry: {key, value: {type, value}}; the type is the value
// kind's name ("address", "boolean", "identifier", "hash", "u64", "text", "bytes"), addresses
// as hash then context in hex, identifiers, hashes and bytes in hex.
std::string metadata_event_payload(const MetadataEntry& entry);

// Sends one "metadata" event per entry of `record` that decodes, in record order; entries
// that do not decode are skipped, never reported. Nothing outside a call.
void emit_metadata_events(std::span<const std::uint8_t> record);

}  // namespace vorn::revision
