/*
 * Holds the rules for node names: hashing without regard to case, validity, and reading or storing
 * a name in a block's shared name bytes, where a node keeps just an offset and a length. Reading
 * and storing both go through check_node_name, so the same rule applies in each direction.
 * ExternalNameTable is a separate table from 64-bit keys to length-prefixed names, read under a
 * lock, and its lookup answers every failure with an empty string.
 */
#include "vorn-revision/nametable/name_table.hpp"

#include <fmt/format.h>

#include <array>
#include <cstring>

#include "facilities/codec/xxh3.hpp"
#include "facilities/text/lowercase.hpp"
#include "facilities/text/utf8_lossy.hpp"
#include "vorn-error-set/with_context.hpp"

namespace vorn::revision {

namespace {

std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Copies because the offset may be unaligned. The caller must already know that the whole value
// lies inside the buffer.
template <class T>
T load_le(const std::vector<std::uint8_t>& bytes, std::size_t offset) {
  T value;
  std::memcpy(&value, bytes.data() + offset, sizeof(T));
  return value;
}

}  // namespace

std::uint64_t name_hash_lowercase(std::string_view name) {
  // Short ASCII names are lowered on the stack without allocating. "README" and "readme" give the
  // same bytes and so the same hash, 'R' 0x52 becoming 'r' 0x72.
  if (name.size() <= 64) {
    std::array<std::uint8_t, 64> lowered;
    bool non_ascii = false;
    for (std::size_t i = 0; i < name.size(); ++i) {
      auto c = static_cast<std::uint8_t>(name[i]);
      // One byte of 0x80 or above makes the bytewise result unusable, and the name falls through
      // to the Unicode lowering.
      non_ascii |= (c & 0x80) != 0;
      lowered[i] = (c >= 'A' && c <= 'Z') ? static_cast<std::uint8_t>(c + 0x20) : c;
    }
    if (!non_ascii) {
      // Only the first name.size() bytes were written; the rest of the array is uninitialized and
      // must stay out of the hash.
      return facilities::codec::xxh3_64(std::span<const std::uint8_t>(lowered.data(), name.size()));
    }
  }
  std::string lowered = facilities::text::unicode_lowercase(name);
  return facilities::codec::xxh3_64(as_bytes(lowered));
}

// Refuses "..", a leading NUL and either kind of slash. An empty name is accepted.
std::expected<void, NodeNameError> check_node_name(std::string_view name) {
  // Two scans for one byte each: find_first_of over a set looks the set up once per byte.
  if (name == ".." || (!name.empty() && name[0] == '\0') ||
      name.find('/') != std::string_view::npos || name.find('\\') != std::string_view::npos) {
    return std::unexpected(NodeNameError::make(
        error_set::kinds::InvalidArguments{fmt::format("invalid node name: {}", name)}));
  }
  return {};
}

// The returned name views the block's own bytes, so the caller must keep its guard on the block
// for as long as it uses the name.
std::expected<std::string_view, NodeNameError> block_node_name(const NodeBlockData& block,
                                                               std::uint32_t slot) {
  const StateNode& node = block.image->nodes[slot & 511];
  auto names = block.name_bytes();
  // Added in 64 bits so that a large offset and length cannot wrap. Offset 100 with length 20 just
  // fits a 120-byte table.
  if (std::uint64_t{node.name_offset} + node.name_length > names.size()) {
    return std::unexpected(NodeNameError::make(error_set::kinds::InvalidArguments{
        fmt::format("node name offset {} + length {} exceeds name table size {}", node.name_offset,
                    node.name_length, names.size())}));
  }
  std::string_view name(reinterpret_cast<const char*>(names.data()) + node.name_offset,
                        node.name_length);
  if (!facilities::text::is_valid_utf8(name)) {
    return std::unexpected(
        NodeNameError::with_context(error_set::StringError("invalid utf-8 sequence"), "Node name"));
  }
  if (auto ok = check_node_name(name); !ok) return std::unexpected(std::move(ok.error()));
  return name;
}

// Returns the offset and length that the node should hold from now on; the node record itself is
// not changed here.
std::expected<std::pair<std::uint32_t, std::uint32_t>, NodeNameError> store_node_name(
    NodeBlockData& block, std::string_view name, std::uint32_t old_offset,
    std::uint32_t old_length) {
  if (auto ok = check_node_name(name); !ok) return std::unexpected(std::move(ok.error()));
  if (name.size() > kMaxNodeNameLen) {
    return std::unexpected(NodeNameError::make(error_set::kinds::Oversized{fmt::format(
        "node name is {} bytes, exceeds MAX_NODE_NAME_LEN {}", name.size(), kMaxNodeNameLen)}));
  }
  std::uint64_t length = block.names.length();
  // Reuses the old place when the new name fits. With old offset 10, old length 8 and 40 bytes
  // stored, a 6-byte name is written at 10 and {10, 6} is returned. An old name that ends exactly
  // at the end of the store goes on to the append.
  if (name.size() <= old_length && std::uint64_t{old_offset} + old_length < length) {
    if (!name.empty()) std::memcpy(block.names.storage() + old_offset, name.data(), name.size());
    return std::pair{old_offset, static_cast<std::uint32_t>(name.size())};
  }
  // Tested before appending, so a refused name leaves the block as it was.
  if (length + name.size() > kNodeNameMaxSize) {
    return std::unexpected(NodeNameError::make(error_set::kinds::Oversized{
        fmt::format("node name store would grow to {} bytes, exceeds NODE_NAME_MAX_SIZE {}",
                    length + name.size(), kNodeNameMaxSize)}));
  }
  base::node_name_buffer_append(block.names, name);
  block.image->header.flags |= kBlockNamesHaveGarbage;
  // The length read before the append is where the new name begins.
  return std::pair{static_cast<std::uint32_t>(length), static_cast<std::uint32_t>(name.size())};
}

// Entries are 16 bytes, a key and then a data offset. Zero-filled ones have key 0, which lookup
// treats as unused.
ExternalNameTable::ExternalNameTable()
    : lock_(ExternalNameTableData{std::vector<std::uint8_t>(kEmptyExternalNameCapacity * 16), {}}) {
}

ExternalNameTable::ExternalNameTable(std::vector<std::uint8_t> entries,
                                     std::vector<std::uint8_t> data)
    : lock_(ExternalNameTableData{std::move(entries), std::move(data)}) {}

// Probes linearly from key % n, wrapping at the end: with 4 entries and key 10 the order is 2, 3,
// 0, 1. Key 0 marks a free entry, so it can never be found.
std::string ExternalNameTable::lookup(std::uint64_t key) const {
  auto guard = lock_.read();
  const auto& entries = guard->entries;
  const auto& data = guard->data;
  std::uint64_t n = entries.size() / 16;
  if (n == 0) return {};
  std::uint64_t index = key % n;
  // Limiting the probes to n ends the search in a full table that lacks the key.
  for (std::uint64_t looked = 0; looked < n; ++looked) {
    std::uint64_t entry_key = load_le<std::uint64_t>(entries, index * 16);
    if (entry_key == 0) return {};
    if (entry_key == key) {
      std::uint64_t offset = load_le<std::uint64_t>(entries, index * 16 + 8);
      // Room for the 4-byte length is checked before it is read. Comparing by subtraction avoids a
      // sum that could wrap.
      if (offset > data.size() || data.size() - offset < 4) return {};
      std::uint64_t length = load_le<std::uint32_t>(data, offset);
      if (data.size() - offset - 4 < length) return {};
      std::string name(reinterpret_cast<const char*>(data.data()) + offset + 4, length);
      if (!facilities::text::is_valid_utf8(name)) return {};
      return name;
    }
    index = index + 1 == n ? 0 : index + 1;
  }
  return {};
}

}  // namespace vorn::revision
