#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "facilities/text/text_error.hpp"

namespace facilities::text {

// The two alphabets of RFC 4648: Standard uses "+" and "/" for the values 62 and 63,
// UrlSafe uses "-" and "_".
enum class Base64Alphabet { Standard, UrlSafe };

// Padded text always has a length that is a multiple of four, filled up with "=";
// unpadded text simply stops after the last significant character.
enum class Base64Padding { Padded, Unpadded };

// Encodes `bytes` with the given alphabet and padding. Never fails; thread-safe.
std::string base64_encode(std::span<const std::uint8_t> bytes, Base64Alphabet alphabet,
                          Base64Padding padding);

// Decodes text that must be in exactly the given alphabet and padding form; decoding is
// strict so that every byte string has exactly one accepted text:
// - a character outside the alphabet (including whitespace and line breaks, and the other
//   alphabet's two characters) gives InvalidCharacter at its position;
// - Padded: the length must be a multiple of four (InvalidLength) and "=" may appear only
//   as the one or two final characters that complete the last group (InvalidPadding);
// - Unpadded: any "=" gives InvalidPadding; a length of 4n+1 is impossible (InvalidLength);
// - the unused low bits of the last character must be zero (InvalidPadding), so a text
//   with stray bits is rejected rather than silently altered.
// The empty text decodes to no bytes. Thread-safe.
std::expected<std::vector<std::uint8_t>, TextError> base64_decode(std::string_view text,
                                                                  Base64Alphabet alphabet,
                                                                  Base64Padding padding);

// Standard alphabet with "=" padding: the common form for stored and transmitted blobs.
std::string base64_encode(std::span<const std::uint8_t> bytes);
// Standard alphabet, padding required (see the strict rules above).
std::expected<std::vector<std::uint8_t>, TextError> base64_decode(std::string_view text);

// URL-safe alphabet without padding (the form of JSON Web Token parts).
std::string base64url_encode(std::span<const std::uint8_t> bytes);
// URL-safe alphabet; unpadded text only, any "=" is rejected.
std::expected<std::vector<std::uint8_t>, TextError> base64url_decode(std::string_view text);

}  // namespace facilities::text
