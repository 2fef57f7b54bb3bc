#include "facilities/text/random_text.hpp"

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
  std::array<std::uint8_t, 32> pool{};
  std::size_t used = pool.size();
  while (out.size() < length) {
    if (used == pool.size()) {
      detail::fill_random(pool.data(), pool.size());
      used = 0;
    }
    // Six bits give 0..63; 62 and 63 are drawn again so every character is equally likely.
    const unsigned value = pool[used++] >> 2;
    if (value < kAlphabet.size()) out.push_back(kAlphabet[value]);
  }
  return out;
}

}  // namespace facilities::text
