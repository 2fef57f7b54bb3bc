#pragma once

#include <array>
#include <cstdint>

namespace vorn::error_set {

// A 32-byte BLAKE3 content hash. The all-zero hash stands for empty content.
struct Hash {
  std::array<std::uint8_t, 32> bytes{};
  friend constexpr bool operator==(const Hash&, const Hash&) = default;
};

// The 16-byte context that scopes a hash to the data it addresses (also used for 16-byte
// identities, which share its text form).
struct Context {
  std::array<std::uint8_t, 16> bytes{};
  friend constexpr bool operator==(const Context&, const Context&) = default;
};

// The content address of stored data: 48 bytes, the hash followed by the context.
struct Address {
  Hash hash;
  Context context;
  friend constexpr bool operator==(const Address&, const Address&) = default;
};

}  // namespace vorn::error_set
