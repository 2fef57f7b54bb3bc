#pragma once

#include <cstdint>
#include <cstring>

namespace facilities::json::detail {

// Eight bytes of text tested at once, for the writer's and the reader's runs of plain bytes.
inline constexpr std::uint64_t kByteOnes = 0x0101010101010101ull;
inline constexpr std::uint64_t kByteHighs = 0x8080808080808080ull;

inline std::uint64_t load_word(const char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

// High bits set where a byte of `w` is below 0x20, a quote or a backslash. The carries of
// the tests can only add false alarms behind a true one, and the below-0x20 test is exact for
// bytes under 0x80.
inline std::uint64_t quote_escape_or_control(std::uint64_t w) {
  const auto zero_in = [](std::uint64_t v) { return (v - kByteOnes) & ~v & kByteHighs; };
  const std::uint64_t control = (w - 0x20 * kByteOnes) & ~w & kByteHighs;
  return control | zero_in(w ^ ('"' * kByteOnes)) | zero_in(w ^ ('\\' * kByteOnes));
}

}  // namespace facilities::json::detail
