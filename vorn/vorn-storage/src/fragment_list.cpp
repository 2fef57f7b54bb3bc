/*
 * Encodes and checks lists that cut content into consecutive chunks, where an entry is a 32-byte
 * hash followed by the 8-byte content offset at which its chunk starts. An entry stores no length,
 * so entry_window derives one from the next offset, and find_overlapping_entries uses those
 * windows to pick the entries a byte range touches. check_sublist and check_leaf_entry take such a
 * window and test what the entry leads to against it. Failures come back as StorageError values,
 * and the functions share no state.
 */
#include "vorn-storage/fragment_list.hpp"

#include <algorithm>
#include <new>
#include <string>

namespace vorn::storage {

namespace {
bool entry_hash_zero(const FragmentListEntry& e) {
  for (std::uint8_t b : e.hash) {
    if (b != 0) return false;
  }
  return true;
}
std::string num(std::uint64_t v) { return std::to_string(v); }
}  // namespace

// The caller provides room for i + 1 entries, since no bound is checked here. The offset goes in
// with the host's byte order, and memcpy lets an entry start at an address not aligned for a u64.
void write_list_entry(std::uint8_t* list, std::size_t i, const Hash& hash, std::uint64_t offset) {
  std::uint8_t* e = list + i * kListEntrySize;
  std::memcpy(e, hash.bytes.data(), 32);
  std::memcpy(e + 32, &offset, 8);
}

// Bytes already on an 8-byte boundary, or empty, are handed back without a copy; others move to
// new storage that the returned IoBytes owns.
IoBytes align_payload(IoBytes payload) {
  if (payload.empty() || reinterpret_cast<std::uintptr_t>(payload.data()) % 8 == 0) {
    return payload;
  }
  const std::size_t n = payload.size();
  // Memory from the aligned operator new must be freed by the delete that takes the same
  // alignment, hence the custom deleter.
  std::shared_ptr<std::uint8_t[]> storage(
      static_cast<std::uint8_t*>(::operator new (n, std::align_val_t{8})),
      [](std::uint8_t* p) { ::operator delete (p, std::align_val_t{8}); });
  std::memcpy(storage.get(), payload.data(), n);
  return IoBytes::adopt(std::move(storage), n);
}

// Windows are half-open, and the last entry ends at list_end. With offsets 0 and 100 and a
// list_end of 150, entry 1 gets [100, 150). The index must be below list.size().
std::expected<Window, StorageError> entry_window(const FragmentListView& list, std::size_t i,
                                                 std::uint64_t list_end) {
  const std::uint64_t start = list.offset(i);
  const std::uint64_t end = i + 1 < list.size() ? list.offset(i + 1) : list_end;
  if (end < start) {
    return std::unexpected(StorageError::from_message(
        "fragment list offset_content is not strictly increasing inside content window"));
  }
  if (end == start) {
    return std::unexpected(StorageError::from_message("fragment list chunk has zero size"));
  }
  return Window{start, end};
}

std::expected<Overlap, StorageError> find_overlapping_entries(const FragmentListView& list,
                                                              std::uint64_t list_end,
                                                              std::uint64_t range_start,
                                                              std::uint64_t range_end) {
  Overlap out;
  // The walk does not stop after the last overlap, so a bad offset anywhere in the list fails the
  // call even when the range lies elsewhere.
  for (std::size_t i = 0; i < list.size(); ++i) {
    auto w = entry_window(list, i, list_end);
    if (!w) return std::unexpected(std::move(w.error()));
    // Touching ends do not overlap: for range [10, 15), window [0, 10) gives 10 < 10 and is left
    // out, while [10, 20) gives 10 < 15 and is taken. An empty range matches nothing.
    if (std::max(w->start, range_start) < std::min(w->end, range_end)) {
      if (!out.found) out.first = i;
      out.found = true;
      out.last_plus_one = i + 1;
    }
  }
  return out;
}

std::expected<void, StorageError> check_sublist(const FragmentListView& parent,
                                                std::size_t parent_index,
                                                const FragmentListView& sublist, std::uint64_t c,
                                                Window w) {
  if (entry_hash_zero(parent[parent_index])) {
    return std::unexpected(StorageError::from_string("fragment list entry at content offset " +
                                                     num(w.start) + " has a zero hash"));
  }
  // This has to come before the read of offset(0) below, which needs an entry to exist.
  if (sublist.empty()) {
    return std::unexpected(
        StorageError::from_string("fragment sublist at offset " + num(w.start) + " is empty"));
  }
  if (c == 0) {
    return std::unexpected(StorageError::from_string("fragment sublist at offset " + num(w.start) +
                                                     " expands to zero bytes"));
  }
  const std::uint64_t s0 = sublist.offset(0);
  if (s0 != parent.offset(parent_index)) {
    return std::unexpected(StorageError::from_string("fragment sublist starts at " + num(s0) +
                                                     " but its parent entry places it at " +
                                                     num(parent.offset(parent_index))));
  }
  std::uint64_t end = 0;
  if (__builtin_add_overflow(s0, c, &end)) {
    return std::unexpected(
        StorageError::from_message("fragment sublist offset + content size overflows u64"));
  }
  // The sublist must fill its parent's window exactly. For window [100, 250) a sublist starting at
  // 100 with c = 150 ends at 250 and passes; c = 120 ends at 220 and is refused.
  if (end != w.end) {
    return std::unexpected(StorageError::from_string(
        "fragment sublist at content offset " + num(w.start) + " expands to " + num(c) +
        " bytes but its parent's list gives it " + num(w.end - w.start)));
  }
  return {};
}

std::expected<void, StorageError> check_leaf_entry(const FragmentListView& list, std::size_t i,
                                                   Window w) {
  const std::uint64_t size = w.end - w.start;
  if (size > kFragmentSizeThreshold) {
    return std::unexpected(StorageError::from_string("fragment list chunk size " + num(size) +
                                                     " exceeds FRAGMENT_SIZE_THRESHOLD " +
                                                     num(kFragmentSizeThreshold)));
  }
  if (entry_hash_zero(list[i])) {
    return std::unexpected(StorageError::from_string("fragment list entry " + num(i) +
                                                     " at content offset " + num(w.start) +
                                                     " has a zero hash"));
  }
  return {};
}

}  // namespace vorn::storage
