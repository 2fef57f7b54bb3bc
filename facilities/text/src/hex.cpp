#include "facilities/text/hex.hpp"

namespace facilities::text {

namespace {

constexpr char kDigits[] = "0123456789abcdef";

int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::expected<void, TextError> decode_pairs(std::string_view text, std::uint8_t* out) {
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int hi = digit_value(text[i]);
    if (hi < 0) {
      return std::unexpected(TextError{TextErrorKind::InvalidCharacter, i, "invalid hex digit"});
    }
    int lo = digit_value(text[i + 1]);
    if (lo < 0) {
      return std::unexpected(
          TextError{TextErrorKind::InvalidCharacter, i + 1, "invalid hex digit"});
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

std::expected<void, TextError> hex_decode_into(std::string_view text, std::span<std::uint8_t> out) {
  if (text.size() != out.size() * 2) {
    return std::unexpected(TextError{TextErrorKind::InvalidLength, text.size(),
                                     "hex text length must be " + std::to_string(out.size() * 2)});
  }
  return decode_pairs(text, out.data());
}

}  // namespace facilities::text
