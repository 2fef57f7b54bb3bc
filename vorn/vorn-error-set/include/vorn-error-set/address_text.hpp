#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vorn-error-set/address.hpp"

namespace vorn::error_set {

// Why a hash, context or address text did not parse.
struct HexParseError {
  enum class Reason : std::uint8_t { InvalidCharacter, OddLength, InvalidLength };
  Reason reason;
  // For InvalidCharacter: the offending byte and its offset in the piece being decoded.
  char character = 0;
  std::size_t position = 0;

  // "Invalid character 'g' at position 10", "Odd number of digits" or "Invalid string length".
  std::string to_string() const;
  friend bool operator==(const HexParseError&, const HexParseError&) = default;
};

// Appends the 64 lower-case hexadecimal digits of `hash` to `out`. Never fails.
void write_hash_hex(const Hash& hash, std::string& out);
// Appends the 32 lower-case hexadecimal digits of `context` to `out`. Never fails.
void write_context_hex(const Context& context, std::string& out);
// Appends the 97-character text form: hash digits, "-", context digits.
void write_address(const Address& address, std::string& out);

std::string hash_to_text(const Hash& hash);
std::string context_to_text(const Context& context);
std::string address_to_text(const Address& address);

// Parses exactly 64 hexadecimal digits (either case). A text of any other length is
// InvalidLength without looking at its characters; otherwise the first non-digit is
// InvalidCharacter with its position.
std::expected<Hash, HexParseError> parse_hash_hex(std::string_view text);
// The same for exactly 32 digits.
std::expected<Context, HexParseError> parse_context_hex(std::string_view text);
// Parses "<hash>-<context>", or a bare hash, which gets the all-zero context. More than one
// "-" is InvalidLength; the first piece's error wins over the second's.
std::expected<Address, HexParseError> parse_address(std::string_view text);

// A byte field that cannot hold a hash.
struct HashFieldError {
  std::size_t length;  // bytes the field held
  // "hash field holds N bytes, expected at least 32"
  std::string to_string() const;
  friend bool operator==(const HashFieldError&, const HashFieldError&) = default;
};

// Takes a hash from a received byte field: its first 32 bytes (later bytes are ignored).
// A field shorter than 32 bytes is refused with HashFieldError rather than read as the
// all-zero hash, which would silently mean "empty content".
std::expected<Hash, HashFieldError> hash_from_bytes(std::span<const std::uint8_t> field);

// Takes a hash from an optional byte field: its first 32 bytes, or the all-zero hash for a
// field shorter than 32 bytes (absent fields arrive empty). Callers that must tell a
// truncated field from an empty one check the length first.
Hash hash_from_bytes_opt(std::span<const std::uint8_t> field);
// The same for a 16-byte context or identity.
Context context_from_bytes_opt(std::span<const std::uint8_t> field);

}  // namespace vorn::error_set
