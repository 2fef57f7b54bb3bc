#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vorn-error-set/address.hpp"
#include "vorn-error-set/error_sets.hpp"

namespace vorn::revision {

// A typed metadata record: "meta" magic, version 1, then entries of key length, value
// length, type code, key and value (all integers little-endian). The empty buffer is the
// record with no entries.
using MetadataBytes = std::vector<std::uint8_t>;

enum class MetadataValueType : std::uint32_t {
  Address = 1,
  Boolean = 2,
  Identifier = 3,
  Hash = 4,
  Unsigned64 = 5,
  Text = 6,
  Bytes = 255,
};

inline constexpr std::uint32_t kMetadataMagic = 0x6D657461;
inline constexpr std::size_t kMetadataLimit = 1048576;

template <class T>
using MetadataResult = std::expected<T, error_set::MetadataError>;

std::expected<MetadataValueType, error_set::MetadataError> metadata_value_type_from_code(
    std::uint32_t code);

// Sets or replaces one entry. An entry replaced by a value of another length moves to the
// end. A refused set leaves the record unchanged; so does a record whose entries do not fit
// its length (the walk never reads past the end).
MetadataResult<void> metadata_blob_set(MetadataBytes& record, std::string_view key,
                                       std::span<const std::uint8_t> value, std::uint32_t type);
inline MetadataResult<void> metadata_set_text(MetadataBytes& record, std::string_view key,
                                              std::string_view text) {
  return metadata_blob_set(record, key,
                           {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()},
                           static_cast<std::uint32_t>(MetadataValueType::Text));
}
MetadataResult<void> metadata_set_u64(MetadataBytes& record, std::string_view key,
                                      std::uint64_t value);

// Checks header and entry bounds: "bad metadata header", "truncated metadata entry",
// "metadata entry overruns the buffer".
MetadataResult<void> validate_metadata_record(std::span<const std::uint8_t> record);

// The value bytes of the first entry with `key` (a view into the record), or "metadata key".
// Stops at the first entry that does not fit the record.
MetadataResult<std::span<const std::uint8_t>> metadata_find_key(
    std::span<const std::uint8_t> record, std::string_view key);

// Value conversions; a value that does not fit is "metadata type mismatch".
MetadataResult<std::string_view> metadata_value_text(std::span<const std::uint8_t> value);
MetadataResult<std::uint64_t> metadata_value_u64(std::span<const std::uint8_t> value);
MetadataResult<std::array<std::uint8_t, 16>> metadata_value_bytes16(
    std::span<const std::uint8_t> value);
MetadataResult<error_set::Hash> metadata_value_hash(std::span<const std::uint8_t> value);
MetadataResult<error_set::Address> metadata_value_address(std::span<const std::uint8_t> value);
MetadataResult<bool> metadata_value_bool(std::span<const std::uint8_t> value);

// Lookup followed by a conversion.
MetadataResult<std::string_view> metadata_get_text(std::span<const std::uint8_t> record,
                                                   std::string_view key);
MetadataResult<std::uint64_t> metadata_get_u64(std::span<const std::uint8_t> record,
                                               std::string_view key);
MetadataResult<std::array<std::uint8_t, 16>> metadata_get_bytes16(
    std::span<const std::uint8_t> record, std::string_view key);
MetadataResult<bool> metadata_get_bool(std::span<const std::uint8_t> record, std::string_view key);

// The typed value of one entry: Address, Boolean, Identifier, Hash, Unsigned64, Text, Bytes.
using MetadataValue =
    std::variant<error_set::Address, bool, std::array<std::uint8_t, 16>, error_set::Hash,
                 std::uint64_t, std::string, std::vector<std::uint8_t>>;
struct MetadataEntry {
  std::string key;
  MetadataValueType type;
  MetadataValue value;
  friend bool operator==(const MetadataEntry&, const MetadataEntry&) = default;
};

// The value of an entry of type code `type`; nothing for an unknown code or a value that
// does not convert for its type.
std::optional<MetadataEntry> metadata_entry_value(std::string_view key, std::uint32_t type,
                                                  std::span<const std::uint8_t> value);
// Every entry that decodes, in record order. Buffers under 20 bytes list nothing; the walk
// stops at the first entry that does not fit and skips entries whose code, UTF-8 key or value
// is bad. The header is not checked (records are validated when read).
std::vector<MetadataEntry> list_metadata_entries(std::span<const std::uint8_t> record);

// Where a record goes when it is written: the immutable store's content write.
using ContentWriter = std::function<std::expected<error_set::Address, error_set::TracedInternal>(
    std::span<const std::uint8_t>)>;

// Writes a record as immutable content. The empty record is not written: its address is the
// all-zero address. A record above 1 MiB is refused.
MetadataResult<error_set::Address> write_metadata_record(std::span<const std::uint8_t> record,
                                                         const ContentWriter& write);

// The fields of a branch's metadata that the lenient reader fills.
struct BranchMetadataFields {
  std::string name;
  std::string category;
  std::string creator;
  std::uint64_t created = 0;
  std::array<std::uint8_t, 16> parent{};
  std::array<std::uint8_t, 32> branch_point{};
  std::vector<error_set::Address> stack;
  // A "stack" entry was there, even one too short to hold a branch point: it then stands for
  // "no parent", and "parent"/"branch-point" are not consulted.
  bool stack_present = false;
};

// Fills what it can read; entries with an unknown type code are skipped and a record cut
// short is read up to its last whole entry. Never fails.
void read_branch_metadata_fields(std::span<const std::uint8_t> record, BranchMetadataFields& out);

// The branch's name: the text of its first "name" entry, which may be empty. A missing entry
// ("metadata key") or one that is not UTF-8 ("metadata type mismatch") fails, under the
// context "reading branch name from metadata".
MetadataResult<std::string> branch_name_from_metadata(std::span<const std::uint8_t> record);
MetadataResult<std::string> branch_creator(std::span<const std::uint8_t> record);
MetadataResult<std::string> branch_category(std::span<const std::uint8_t> record);

}  // namespace vorn::revision
