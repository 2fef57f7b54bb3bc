#pragma once

#include <array>
#include <cstdint>

#include <vorn-base/vorn_array.hpp>
#include <vorn-base/vorn_text.hpp>

namespace vorn::base {

// The kind of a metadata value, a one-byte tag whose values are its wire indexes.
enum class VornMetadataKind : std::uint8_t {
  Address = 0,
  Boolean = 1,
  Binary = 2,
  Context = 3,
  Hash = 4,
  Numeric = 5,
  String = 6,
  // A Binary value's copy (vorn_metadata_value_copy): a byte block of its own, like Binary.
  Copied = 255,
};

// A tagged metadata value of the interface records. Only a String (an interface text,
// length + 1 bytes) and a Binary (a plain byte block of exactly its length) own a block; the
// other kinds hold their data in place.
struct VornMetadataValue {
  VornMetadataKind kind = VornMetadataKind::Boolean;
  union {
    std::array<std::uint8_t, 48> address;  // 32-byte hash, then 16-byte context
    bool boolean;
    VornBytes binary;
    std::array<std::uint8_t, 16> context;
    std::array<std::uint8_t, 32> hash;
    std::uint64_t numeric;
    VornText string;
  };

  VornMetadataValue() : address{} {}
};

// One metadata entry of an interface list: its key text and its value.
struct VornMetadataEntry {
  VornText key;
  VornMetadataValue value;
};

// Frees the block a value owns (by its kind) and leaves it the empty value of that kind.
inline void vorn_metadata_value_release(VornMetadataValue& value) noexcept {
  if (value.kind == VornMetadataKind::String) {
    vorn_text_release(value.string);
  } else if (value.kind == VornMetadataKind::Binary || value.kind == VornMetadataKind::Copied) {
    vorn_bytes_release(value.binary);
  }
}

// A copy that owns its own blocks: a String by the text rule (its NUL kept), a byte block
// (Binary, or an earlier copy) byte for byte without a NUL and marked Copied; the kinds that
// hold their data in place are copied as they are.
inline VornMetadataValue vorn_metadata_value_copy(const VornMetadataValue& value) {
  VornMetadataValue copy = value;
  if (value.kind == VornMetadataKind::String) {
    copy.string = vorn_text_from(value.string.view());
  } else if (value.kind == VornMetadataKind::Binary || value.kind == VornMetadataKind::Copied) {
    copy.binary = vorn_bytes_from(value.binary.data, value.binary.len);
    copy.kind = VornMetadataKind::Copied;
  }
  return copy;
}

template <>
struct VornElementRelease<VornMetadataEntry> {
  static void release(VornMetadataEntry& entry) noexcept {
    vorn_text_release(entry.key);
    vorn_metadata_value_release(entry.value);
  }
};

}  // namespace vorn::base
