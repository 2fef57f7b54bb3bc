#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "facilities/runtime/rw_lock.hpp"
#include "vorn-error-set/error_sets.hpp"
#include "vorn-revision/node/node_block.hpp"

namespace vorn::revision {

using error_set::NodeNameError;

// Limits of a block's name data and of one name.
inline constexpr std::uint64_t kNodeNameMaxSize = 4'194'304;
inline constexpr std::uint64_t kMaxNodeNameLen = 1000;

// The case-insensitive hash of a node name: XXH3-64 (seed 0) of its lower-case form. Names of
// at most 64 ASCII bytes are lowered on the stack; anything else takes the full Unicode
// lower-case mapping. Two names hash alike exactly when their lower-case forms are equal.
std::uint64_t name_hash_lowercase(std::string_view name);
inline std::uint64_t name_hash_lowercase(std::span<const std::uint8_t> name) {
  return name_hash_lowercase(
      std::string_view(reinterpret_cast<const char*>(name.data()), name.size()));
}

// Refuses ".." and names that start with a 0 byte or hold "/" or "\" ("invalid node name: ").
std::expected<void, NodeNameError> check_node_name(std::string_view name);

// The name of `slot` of a locked block: checked for range, UTF-8 and check_node_name. The view
// lives as long as the block's lock is held and the name data unchanged.
std::expected<std::string_view, NodeNameError> block_node_name(const NodeBlockData& block,
                                                               std::uint32_t slot);

// Stores a name for a slot whose old name is at [old_offset, old_offset + old_length): in place
// when it fits and the old name is not the tail, else appended (header flag 0x4 set). Returns
// (offset, length).
std::expected<std::pair<std::uint32_t, std::uint32_t>, NodeNameError> store_node_name(
    NodeBlockData& block, std::string_view name, std::uint32_t old_offset,
    std::uint32_t old_length);

// The read-only, state-wide name table of the oldest node format: an open-addressing table of
// (u64 key, u64 offset) entries over a data buffer of (u32 length, bytes) records.
struct ExternalNameTableData {
  std::vector<std::uint8_t> entries;
  std::vector<std::uint8_t> data;
};
class ExternalNameTable {
 public:
  ExternalNameTable();  // the empty table: 3,943 empty entries, no data
  ExternalNameTable(std::vector<std::uint8_t> entries, std::vector<std::uint8_t> data);
  // The name under `key`, or "" when absent, out of range or not UTF-8.
  std::string lookup(std::uint64_t key) const;

 private:
  facilities::runtime::RwLock<ExternalNameTableData> lock_;
};

inline constexpr std::size_t kExternalNameHeaderSize = 104;
inline constexpr std::uint64_t kExternalNameEntriesLimit = 419'144'368;
inline constexpr std::uint64_t kExternalNameDataLimit = 268'435'456;
inline constexpr std::uint64_t kEmptyExternalNameCapacity = 3'943;

}  // namespace vorn::revision
