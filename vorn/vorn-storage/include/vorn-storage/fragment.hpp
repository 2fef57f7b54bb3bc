#pragma once

#include <cstdint>

#include "vorn-error-set/address.hpp"
#include "vorn-io/io_bytes.hpp"

namespace vorn::storage {

using error_set::Address;
using error_set::Context;
using error_set::Hash;
using io::IoBytes;

// The 16-byte storage partition that goes with every store operation.
using Partition = error_set::Context;

// The largest payload or content of one fragment, the largest chunk.
inline constexpr std::uint64_t kFragmentSizeThreshold = 262144;

// Bits of Fragment::flags.
inline constexpr std::uint32_t kFlagFragmented = 0x1;
inline constexpr std::uint32_t kFlagLz4 = 0x2;
inline constexpr std::uint32_t kFlagTessel = 0x4;
inline constexpr std::uint32_t kFlagZstd = 0x8;
inline constexpr std::uint32_t kCompressedMask = 0xFE;
inline constexpr std::uint32_t kFlagKeepLocal = 0x10000;
inline constexpr std::uint32_t kFlagOptionA = 0x20000;
inline constexpr std::uint32_t kFlagRemote = 0x40000;
inline constexpr std::uint32_t kFlagStoredLocally = 0x100000;
// The bits decoding keeps.
inline constexpr std::uint32_t kDecodeKeepMask = 0x3F0301;
// The bits a fragment the remote does not hold is stored with (bit 18 and the unused ones
// cleared).
inline constexpr std::uint32_t kNotRemoteMask = 0x3B03FF;

// The 16-byte header that travels with every stored payload.
struct Fragment {
  std::uint32_t flags = 0;
  std::uint32_t size_payload = 0;
  std::uint64_t size_content = 0;

  bool fragmented() const { return (flags & kFlagFragmented) != 0; }
  bool compressed() const { return (flags & kCompressedMask) != 0; }
  friend bool operator==(const Fragment&, const Fragment&) = default;
};

// A fragment in memory: its header and its payload (size_payload bytes).
struct LoadedFragment {
  Fragment header;
  IoBytes payload;
};

inline bool is_zero_hash(const Hash& hash) {
  for (std::uint8_t b : hash.bytes) {
    if (b != 0) return false;
  }
  return true;
}
inline bool is_zero_context(const Context& c) {
  for (std::uint8_t b : c.bytes) {
    if (b != 0) return false;
  }
  return true;
}

// Bytewise order over the 48 bytes, hash first.
bool address_less(const Address& a, const Address& b);

}  // namespace vorn::storage
