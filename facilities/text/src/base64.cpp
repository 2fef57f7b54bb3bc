/*
 * Converts bytes to base64 text and back, in the standard or URL-safe alphabet, with or without
 * padding. One encoder and one decoder take both choices as arguments, and the shorter overloads
 * call them with fixed ones. Encoding cuts three bytes into four 6-bit indexes; decoding looks
 * each character up in a table and shifts its six bits through an accumulator. The decoder is
 * strict about length, padding, alphabet and left-over bits, so for given choices a byte string
 * has just one accepted text.
 */
#include "facilities/text/base64.hpp"

#include <array>

namespace facilities::text {

namespace {

constexpr std::string_view kStandard =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlSafe =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr std::int8_t kInvalid = -1;

// Inverts an alphabet into a table with an entry for each byte value, so the decoder can index it
// with a byte unchecked. Bytes outside the alphabet, '=' among them, stay kInvalid.
constexpr std::array<std::int8_t, 256> make_table(std::string_view alphabet) {
  std::array<std::int8_t, 256> table{};
  table.fill(kInvalid);
  for (std::size_t i = 0; i < alphabet.size(); ++i) {
    table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  }
  return table;
}

constexpr auto kStandardTable = make_table(kStandard);
constexpr auto kUrlSafeTable = make_table(kUrlSafe);

TextError error(TextErrorKind kind, std::size_t position, std::string message) {
  return TextError{kind, position, std::move(message)};
}

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes, Base64Alphabet alphabet,
                          Base64Padding padding) {
  const std::string_view chars = alphabet == Base64Alphabet::Standard ? kStandard : kUrlSafe;
  std::string out;
  // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters, exact with padding and
  // an upper bound without.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) |
                      std::uint32_t{bytes[i + 2]};
    out.push_back(chars[(v >> 18) & 63]);
    out.push_back(chars[(v >> 12) & 63]);
    out.push_back(chars[(v >> 6) & 63]);
    out.push_back(chars[v & 63]);
  }
  const std::size_t rest = bytes.size() - i;
  // One byte left over fills two characters; the low four bits of the second are zero, which the
  // decoder checks for.
  if (rest == 1) {
    std::uint32_t v = std::uint32_t{bytes[i]} << 16;
    out.push_back(chars[(v >> 18) & 63]);
    out.push_back(chars[(v >> 12) & 63]);
    if (padding == Base64Padding::Padded) out.append("==");
  } else if (rest == 2) {
    std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8);
    out.push_back(chars[(v >> 18) & 63]);
    out.push_back(chars[(v >> 12) & 63]);
    out.push_back(chars[(v >> 6) & 63]);
    if (padding == Base64Padding::Padded) out.push_back('=');
  }
  return out;
}

std::expected<std::vector<std::uint8_t>, TextError> base64_decode(std::string_view text,
                                                                  Base64Alphabet alphabet,
                                                                  Base64Padding padding) {
  const auto& table = alphabet == Base64Alphabet::Standard ? kStandardTable : kUrlSafeTable;

  std::size_t data_len = text.size();
  if (padding == Base64Padding::Padded) {
    if (text.size() % 4 != 0) {
      return std::unexpected(error(TextErrorKind::InvalidLength, text.size(),
                                   "base64 text length is not a multiple of 4"));
    }
    // At most two '=' come off. In "A===" the third stays as data and the loop reports it at index
    // 1.
    if (data_len > 0 && text[data_len - 1] == '=') --data_len;
    if (data_len > 0 && text[data_len - 1] == '=') --data_len;
  }
  // A single character left after whole groups carries 6 bits, too few for a byte. Padded text
  // cannot get here, having lost at most two characters from a multiple of four.
  if (data_len % 4 == 1) {
    return std::unexpected(
        error(TextErrorKind::InvalidLength, text.size(), "base64 text has an impossible length"));
  }

  std::vector<std::uint8_t> out;
  out.reserve(data_len / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < data_len; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    const std::int8_t v = table[c];
    if (v == kInvalid) {
      if (c == '=') {
        return std::unexpected(error(TextErrorKind::InvalidPadding, i,
                                     padding == Base64Padding::Padded
                                         ? "misplaced base64 padding"
                                         : "unexpected base64 padding"));
      }
      return std::unexpected(error(TextErrorKind::InvalidCharacter, i, "invalid base64 character"));
    }
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
      // Keeps just the bits not yet written, so after the loop acc holds nothing but the left-over
      // bits.
      acc &= (1u << bits) - 1;
    }
  }
  // "TQ==" decodes to 77 with four zero bits left; "TR==" would give the same byte with 1 left and
  // is rejected.
  if (acc != 0) {
    return std::unexpected(error(TextErrorKind::InvalidPadding, data_len - 1,
                                 "base64 text has non-zero trailing bits"));
  }
  return out;
}

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  return base64_encode(bytes, Base64Alphabet::Standard, Base64Padding::Padded);
}

std::expected<std::vector<std::uint8_t>, TextError> base64_decode(std::string_view text) {
  return base64_decode(text, Base64Alphabet::Standard, Base64Padding::Padded);
}

std::string base64url_encode(std::span<const std::uint8_t> bytes) {
  return base64_encode(bytes, Base64Alphabet::UrlSafe, Base64Padding::Unpadded);
}

std::expected<std::vector<std::uint8_t>, TextError> base64url_decode(std::string_view text) {
  return base64_decode(text, Base64Alphabet::UrlSafe, Base64Padding::Unpadded);
}

}  // namespace facilities::text
