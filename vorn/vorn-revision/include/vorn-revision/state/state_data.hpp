#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "vorn-error-set/address.hpp"

namespace vorn::revision {

// Little-endian field access in a fixed record image.
inline std::uint32_t load_u32(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
inline std::uint64_t load_u64(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
inline void store_u32(std::uint8_t* p, std::uint32_t v) { std::memcpy(p, &v, 4); }
inline void store_u64(std::uint8_t* p, std::uint64_t v) { std::memcpy(p, &v, 8); }
inline error_set::Hash load_hash(const std::uint8_t* p) {
  error_set::Hash h;
  std::memcpy(h.bytes.data(), p, 32);
  return h;
}
inline void store_hash(std::uint8_t* p, const error_set::Hash& h) {
  std::memcpy(p, h.bytes.data(), 32);
}

// The root record of a revision state: 320 bytes, stored whole as one content whose hash
// is the revision's signature. Offsets in bytes:
//   0 magic, 4 version (2 written; 1 and 2 read), 8 flags, 12..24 carried, 24 revision
//   number, 32 parent signature, 64 other parent (the staged state, or a merge's second
//   parent), 96 tree, 128 revision metadata, 160 link list, 192 link-merge state,
//   224..320 carried. Hashes are the hash half of an all-zero-context address; all zero is
//   none.
struct StateData {
  static constexpr std::size_t kSize = 320;
  static constexpr std::uint32_t kMagic = 0xD37A208E;
  static constexpr std::uint32_t kVersion = 2;

  static constexpr std::size_t kMagicAt = 0;
  static constexpr std::size_t kVersionAt = 4;
  static constexpr std::size_t kFlagsAt = 8;
  static constexpr std::size_t kRevisionNumberAt = 24;
  static constexpr std::size_t kParentAt = 32;
  static constexpr std::size_t kOtherParentAt = 64;
  static constexpr std::size_t kTreeAt = 96;
  static constexpr std::size_t kMetadataAt = 128;
  static constexpr std::size_t kLinkListAt = 160;
  static constexpr std::size_t kLinkMergeAt = 192;

  // Flag bits. Bit 0 lives in memory only; bits 1 to 4 are stored.
  static constexpr std::uint32_t kModified = 0x1;
  static constexpr std::uint32_t kConflicts = 0x2;
  static constexpr std::uint32_t kOtherParentSet = 0x4;
  static constexpr std::uint32_t kCherryPick = 0x8;
  static constexpr std::uint32_t kRevert = 0x10;
  static constexpr std::uint32_t kStoredFlags = 0x1E;

  std::array<std::uint8_t, kSize> bytes{};

  std::uint32_t magic() const { return load_u32(&bytes[kMagicAt]); }
  std::uint32_t version() const { return load_u32(&bytes[kVersionAt]); }
  std::uint32_t flags() const { return load_u32(&bytes[kFlagsAt]); }
  void set_flags(std::uint32_t f) { store_u32(&bytes[kFlagsAt], f); }
  std::uint64_t revision_number() const { return load_u64(&bytes[kRevisionNumberAt]); }
  void set_revision_number(std::uint64_t n) { store_u64(&bytes[kRevisionNumberAt], n); }

  error_set::Hash hash_at(std::size_t at) const { return load_hash(&bytes[at]); }
  void set_hash_at(std::size_t at, const error_set::Hash& h) { store_hash(&bytes[at], h); }
  error_set::Hash parent() const { return hash_at(kParentAt); }
  // A new parent makes the state modified.
  void set_parent_signature(const error_set::Hash& h);
  // The staged state, or a merge's second parent; flag bit 2 is set exactly while it is
  // not all zero. Clearing it keeps only the conflict, cherry-pick and revert bits (a state
  // without a merge parent is no merge in progress); either way the state is modified.
  error_set::Hash other_parent() const { return hash_at(kOtherParentAt); }
  void set_other_parent(const error_set::Hash& h);
  error_set::Hash tree() const { return hash_at(kTreeAt); }
  error_set::Hash metadata() const { return hash_at(kMetadataAt); }
  error_set::Hash link_list() const { return hash_at(kLinkListAt); }
  error_set::Hash link_merge_state() const { return hash_at(kLinkMergeAt); }

  // The image as it is stored: magic and current version set, in-memory flag bits cleared.
  StateData stored_form() const;
};

}  // namespace vorn::revision
