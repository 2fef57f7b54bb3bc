#pragma once

#include <cstdint>
#include <cstring>
#include <expected>
#include <span>

#include "vorn-error-set/error_sets.hpp"
#include "vorn-storage/fragment.hpp"

namespace vorn::storage {

using error_set::StorageError;

// A fragment list payload is a packed array of these 40-byte entries, nothing else.
inline constexpr std::size_t kListEntrySize = 40;
// The most entries one list fragment holds (262120 bytes).
inline constexpr std::size_t kMaxListEntries = kFragmentSizeThreshold / kListEntrySize;
// Lists nest at most this deep in the in-memory reassembly (depths 0..16).
inline constexpr std::uint64_t kMaxDefragmentDepth = 17;

#pragma pack(push, 1)
struct FragmentListEntry {
  std::uint8_t hash[32];
  std::uint64_t offset_content;  // little-endian on the wire; this is a little-endian host
};
#pragma pack(pop)
static_assert(sizeof(FragmentListEntry) == kListEntrySize);

// The entries of a list payload viewed in place. Bytes after the last whole entry are ignored.
class FragmentListView {
 public:
  FragmentListView() = default;
  explicit FragmentListView(std::span<const std::uint8_t> payload)
      : entries_(reinterpret_cast<const FragmentListEntry*>(payload.data())),
        count_(payload.size() / kListEntrySize) {}

  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  const FragmentListEntry& operator[](std::size_t i) const { return entries_[i]; }
  std::uint64_t offset(std::size_t i) const { return entries_[i].offset_content; }
  std::uint64_t base_offset() const { return count_ == 0 ? 0 : entries_[0].offset_content; }
  Hash hash(std::size_t i) const {
    Hash h;
    std::memcpy(h.bytes.data(), entries_[i].hash, 32);
    return h;
  }
  // The child's address: the entry's hash with the list's own context.
  Address child(std::size_t i, const Context& context) const { return Address{hash(i), context}; }

 private:
  const FragmentListEntry* entries_ = nullptr;
  std::size_t count_ = 0;
};

// Writes entry `i` of a list buffer.
void write_list_entry(std::uint8_t* list, std::size_t i, const Hash& hash, std::uint64_t offset);

// The payload itself when it starts on an 8-byte boundary (or is empty), else an aligned copy.
IoBytes align_payload(IoBytes payload);

struct Window {
  std::uint64_t start;
  std::uint64_t end;
};

// The content window of entry i. REQUIRES: i < list.size().
std::expected<Window, StorageError> entry_window(const FragmentListView& list, std::size_t i,
                                                 std::uint64_t list_end);

struct Overlap {
  bool found = false;
  std::size_t first = 0;
  std::size_t last_plus_one = 0;
};

// The entries overlapping [range_start, range_end) (list coordinates). Every entry's window
// is checked, also those outside the range.
std::expected<Overlap, StorageError> find_overlapping_entries(const FragmentListView& list,
                                                              std::uint64_t list_end,
                                                              std::uint64_t range_start,
                                                              std::uint64_t range_end);

// Checks a loaded sublist against the parent entry that names it.
std::expected<void, StorageError> check_sublist(const FragmentListView& parent,
                                                std::size_t parent_index,
                                                const FragmentListView& sublist,
                                                std::uint64_t sublist_content_size,
                                                Window parent_window);

// The checks every entry of a leaf-level list must pass: its window is at most the fragment
// size threshold and its hash is not all zero.
std::expected<void, StorageError> check_leaf_entry(const FragmentListView& list, std::size_t i,
                                                   Window window);

}  // namespace vorn::storage
