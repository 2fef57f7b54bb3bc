#pragma once

#include <expected>
#include <span>
#include <string_view>

#include "vorn-error-set/address.hpp"
#include "vorn-error-set/error_sets.hpp"
#include "vorn-revision/metadata_record.hpp"
#include "vorn-revision/repository.hpp"
#include "vorn-revision/state/revision_state.hpp"

namespace vorn::revision {

// One entry found by key: its value (a view into the record) and its type.
struct MetadataFound {
  std::span<const std::uint8_t> value;
  MetadataValueType type;
};

// The first entry with `key`. No such entry (also in the empty record, and past an entry that
// does not fit the record) is "file not found: metadata key"; an unknown type code is
// "unknown metadata value type".
MetadataResult<MetadataFound> metadata_find_typed(std::span<const std::uint8_t> record,
                                                  std::string_view key);

// Stores a finished revision record at commit: the all-zero hash for the empty record
// (nothing written), "Oversized: metadata size {n} exceeds 1048576 ..." above 1 MiB, write
// failures under "writing metadata".
MetadataResult<error_set::Hash> write_commit_metadata(std::span<const std::uint8_t> record,
                                                      const Repository& repository);

// A caller's metadata value given as text, converted for its type code: 1 an address text
// (hash digits, "-", context digits), 2 true for "1" or any case of "true" (never fails), 3
// 32 hex digits, 4 64 hex digits, 5 an unsigned decimal with an optional "+" (stored as 8
// little-endian bytes), 6 the text itself. A malformed text fails with the parser's text; any
// other code is "Unsupported metadata type".
MetadataResult<MetadataBytes> metadata_value_from_text(std::string_view text, std::uint32_t code);

// Records `hash` as the state's revision metadata and marks the state changed.
void set_instance_metadata_address(const RevisionState& state, const error_set::Hash& hash);

}  // namespace vorn::revision
