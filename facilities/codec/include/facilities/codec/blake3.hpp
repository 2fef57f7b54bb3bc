#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include <blake3.h>

namespace facilities::codec {

inline constexpr std::size_t kBlake3OutLen = 32;
inline constexpr std::size_t kBlake3KeyLen = 32;

using Blake3Hash = std::array<std::uint8_t, kBlake3OutLen>;
using Blake3Key = std::array<std::uint8_t, kBlake3KeyLen>;

// The BLAKE3 hash (default 32-byte output) of `data`. Thread-safe.
Blake3Hash blake3(std::span<const std::uint8_t> data);

// The keyed BLAKE3 hash of `data` (a MAC under a 32-byte key). Thread-safe.
Blake3Hash blake3_keyed(const Blake3Key& key, std::span<const std::uint8_t> data);

// Incremental BLAKE3 in one of its three modes. Feeding the input in any split gives the
// same result as hashing it in one piece. finalize() does not consume the state: more input
// may follow and finalize may be called again. A plain value: copy it to fork a hash of a
// common prefix. Not safe for concurrent use of one instance; distinct instances are
// independent.
class Blake3Hasher {
 public:
  // Plain hash mode.
  Blake3Hasher();
  // Keyed hash mode.
  static Blake3Hasher keyed(const Blake3Key& key);
  // Key derivation mode: `context` should be a hard-coded, globally unique, application
  // specific string; the key material is then given through update().
  static Blake3Hasher derive_key(std::string_view context);

  Blake3Hasher& update(std::span<const std::uint8_t> data);
  Blake3Hasher& update(std::string_view data);

  // The default 32-byte output.
  Blake3Hash finalize() const;
  // Fills `out` with the extendable output starting at byte offset `seek`; any length.
  // The first 32 bytes at offset 0 equal finalize().
  void finalize_xof(std::span<std::uint8_t> out, std::uint64_t seek = 0) const;

  // Back to the state right after construction, in the same mode and with the same key.
  void reset();

 private:
  blake3_hasher state_;
};

}  // namespace facilities::codec
