/*
 * Converts hashes, contexts and addresses to hex text and back, and reads hashes and contexts from
 * raw byte fields. An address is written as the hash digits, a dash and the context digits, and
 * the parser splits at that dash and hands each half to the parser for its size. Hex decoding goes
 * through one fixed-size helper, which turns decoder failures into HexParseError. The byte-field
 * readers come in a form that reports a short field and forms that fall back to a default value.
 */
#include "vorn-error-set/address_text.hpp"

#include <cstring>

#include "facilities/text/hex.hpp"
#include "vorn-error-set/debug_text.hpp"

namespace vorn::error_set {

namespace text = facilities::text;

namespace {

// Decodes exactly N bytes. The length is checked first, so 63 digits for a 32-byte hash give
// InvalidLength, not OddLength.
template <std::size_t N>
std::expected<std::array<std::uint8_t, N>, HexParseError> parse_fixed(std::string_view digits) {
  std::array<std::uint8_t, N> out{};
  if (digits.size() != 2 * N) {
    return std::unexpected(HexParseError{HexParseError::Reason::InvalidLength});
  }
  auto decoded = text::hex_decode_into(digits, out);
  if (!decoded) {
    // The position test guards the index into digits below; a failure without a usable position is
    // reported as InvalidLength.
    if (decoded.error().kind == text::TextErrorKind::InvalidCharacter &&
        decoded.error().position < digits.size()) {
      return std::unexpected(HexParseError{HexParseError::Reason::InvalidCharacter,
                                           digits[decoded.error().position],
                                           decoded.error().position});
    }
    return std::unexpected(HexParseError{HexParseError::Reason::InvalidLength});
  }
  return out;
}

}  // namespace

std::string HexParseError::to_string() const {
  switch (reason) {
    case Reason::InvalidCharacter: {
      std::string out = "Invalid character ";
      // The character is quoted and escaped, as in: Invalid character 'g' at position 5.
      append_debug_char(out, character);
      out += " at position ";
      out += std::to_string(position);
      return out;
    }
    case Reason::OddLength:
      return "Odd number of digits";
    case Reason::InvalidLength:
      break;
  }
  return "Invalid string length";
}

void write_hash_hex(const Hash& hash, std::string& out) { out += text::hex_encode(hash.bytes); }

void write_context_hex(const Context& context, std::string& out) {
  out += text::hex_encode(context.bytes);
}

void write_address(const Address& address, std::string& out) {
  write_hash_hex(address.hash, out);
  out += '-';
  write_context_hex(address.context, out);
}

std::string hash_to_text(const Hash& hash) { return text::hex_encode(hash.bytes); }
std::string context_to_text(const Context& context) { return text::hex_encode(context.bytes); }

std::string address_to_text(const Address& address) {
  std::string out;
  // 64 hash digits, the dash and 32 context digits make 97 characters.
  out.reserve(97);
  write_address(address, out);
  return out;
}

std::expected<Hash, HexParseError> parse_hash_hex(std::string_view text) {
  auto bytes = parse_fixed<32>(text);
  if (!bytes) return std::unexpected(bytes.error());
  return Hash{*bytes};
}

std::expected<Context, HexParseError> parse_context_hex(std::string_view text) {
  auto bytes = parse_fixed<16>(text);
  if (!bytes) return std::unexpected(bytes.error());
  return Context{*bytes};
}

std::expected<Address, HexParseError> parse_address(std::string_view text) {
  auto dash = text.find('-');
  if (dash == std::string_view::npos) {
    // Without a dash the whole text must be a hash, and the context stays at its default.
    auto hash = parse_hash_hex(text);
    if (!hash) return std::unexpected(hash.error());
    return Address{*hash, Context{}};
  }
  std::string_view second = text.substr(dash + 1);
  // A second dash is refused before either half is decoded, so it yields InvalidLength even when
  // the hash half also holds a bad character.
  if (second.find('-') != std::string_view::npos) {
    return std::unexpected(HexParseError{HexParseError::Reason::InvalidLength});
  }
  auto hash = parse_hash_hex(text.substr(0, dash));
  if (!hash) return std::unexpected(hash.error());
  // An error position counts from the start of this half: a bad first context digit is reported at
  // position 0.
  auto context = parse_context_hex(second);
  if (!context) return std::unexpected(context.error());
  return Address{*hash, *context};
}

std::string HashFieldError::to_string() const {
  return "hash field holds " + std::to_string(length) + " bytes, expected at least 32";
}

std::expected<Hash, HashFieldError> hash_from_bytes(std::span<const std::uint8_t> field) {
  // A longer field is accepted and its first 32 bytes are used.
  if (field.size() < 32) return std::unexpected(HashFieldError{field.size()});
  Hash hash;
  std::memcpy(hash.bytes.data(), field.data(), 32);
  return hash;
}

Hash hash_from_bytes_opt(std::span<const std::uint8_t> field) {
  Hash hash;
  // A short field is not reported: the caller gets the default Hash and cannot tell why.
  if (field.size() >= hash.bytes.size()) std::memcpy(hash.bytes.data(), field.data(), 32);
  return hash;
}

Context context_from_bytes_opt(std::span<const std::uint8_t> field) {
  Context context;
  if (field.size() >= context.bytes.size()) std::memcpy(context.bytes.data(), field.data(), 16);
  return context;
}

}  // namespace vorn::error_set
