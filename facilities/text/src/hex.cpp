/*
 * Converts bytes to lowercase hex text and hex text of either case back to bytes. Both decoders
 * settle the length first, because the shared pair loop reads two characters at a time and writes
 * through a bare pointer with no bounds check of its own. A bad digit comes back as an error
 * carrying its offset in the text.
 */
#include "facilities/text/hex.hpp"

#include <array>
#include <cstdint>

namespace facilities::text {

namespace {

constexpr char kDigits[] = "0123456789abcdef";

// Each byte's digit value, -1 for a byte that is not a hex digit: one load a digit, no
// branches (hashes in event streams are decoded by the hundred thousand).
constexpr std::array<std::int8_t, 256> kDigitValue = [] {
  std::array<std::int8_t, 256> t{};
  t.fill(-1);
  for (int c = '0'; c <= '9'; ++c) t[c] = static_cast<std::int8_t>(c - '0');
  for (int c = 'a'; c <= 'f'; ++c) t[c] = static_cast<std::int8_t>(c - 'a' + 10);
  for (int c = 'A'; c <= 'F'; ++c) t[c] = static_cast<std::int8_t>(c - 'A' + 10);
  return t;
}();

// The cast keeps bytes from 0x80 up from becoming negative indexes where char is signed.
int digit_value(char c) { return kDigitValue[static_cast<unsigned char>(c)]; }

std::expected<void, TextError> decode_pairs(std::string_view text, std::uint8_t* out) {
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = digit_value(text[i]);
    const int lo = digit_value(text[i + 1]);
    // -1 has its sign bit set, so the OR is negative when either digit is bad; for "4g" hi is 4,
    // lo is -1 and the reported offset is i + 1.
    if ((hi | lo) < 0) {
      const std::size_t at = hi < 0 ? i : i + 1;
      return std::unexpected(TextError{TextErrorKind::InvalidCharacter, at, "invalid hex digit"});
    }
    out[i / 2] = static_cast<std::uint8_t>((hi << 4) | lo);
  }
  return {};
}

}  // namespace

std::string hex_encode(std::span<const std::uint8_t> bytes) {
  std::string out(bytes.size() * 2, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0x0f];
  }
  return out;
}

std::expected<std::vector<std::uint8_t>, TextError> hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) {
    return std::unexpected(
        TextError{TextErrorKind::InvalidLength, text.size(), "hex text has an odd length"});
  }
  std::vector<std::uint8_t> out(text.size() / 2);
  if (auto r = decode_pairs(text, out.data()); !r) return std::unexpected(std::move(r.error()));
  return out;
}

// An odd text length can never equal twice the span's size, so it is refused here too. After a bad
// digit the bytes decoded before it stay in `out`.
std::expected<void, TextError> hex_decode_into(std::string_view text, std::span<std::uint8_t> out) {
  if (text.size() != out.size() * 2) {
    return std::unexpected(TextError{TextErrorKind::InvalidLength, text.size(),
                                     "hex text length must be " + std::to_string(out.size() * 2)});
  }
  return decode_pairs(text, out.data());
}

}  // namespace facilities::text
