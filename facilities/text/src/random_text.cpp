#include "facilities/text/random_text.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string_view>

#include "random_bytes.hpp"

namespace facilities::text {

std::string random_alphanumeric(std::size_t length) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string out;
  out.reserve(length);
  // Drawn in one call for the whole text where it fits: a kernel call per 32 bytes was most of
  // the cost of a long text.
  std::array<std::uint8_t, 256> pool{};
  std::size_t used = pool.size();
  while (out.size() < length) {
    if (used == pool.size()) {
      // A byte a character, and a few more for the values drawn again (2 of 64).
      const std::size_t left = length - out.size();
      const std::size_t want = std::min(pool.size(), left + left / 16 + 8);
      used = pool.size() - want;
      detail::fill_random(pool.data() + used, want);
    }
    // Six bits give 0..63; 62 and 63 are drawn again so every character is equally likely.
    const unsigned value = pool[used++] >> 2;
    if (value < kAlphabet.size()) out.push_back(kAlphabet[value]);
  }
  return out;
}

}  // namespace facilities::text
