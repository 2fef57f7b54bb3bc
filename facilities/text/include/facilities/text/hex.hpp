#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "facilities/text/text_error.hpp"

namespace facilities::text {

// Returns the lower-case hexadecimal text of `bytes`, two digits per byte.
// Thread-safe; never fails.
std::string hex_encode(std::span<const std::uint8_t> bytes);

// Decodes hexadecimal text (digits in either case) into bytes.
// Errors: InvalidLength when the text has an odd number of characters (position = length);
// InvalidCharacter at the first character that is not a hex digit.
// Thread-safe.
std::expected<std::vector<std::uint8_t>, TextError> hex_decode(std::string_view text);

// Decodes hexadecimal text into the caller's buffer, which must be exactly filled:
// the text must hold exactly 2 * out.size() digits (InvalidLength otherwise), either case.
// On error the contents of `out` are unspecified. Thread-safe for distinct buffers.
std::expected<void, TextError> hex_decode_into(std::string_view text, std::span<std::uint8_t> out);

}  // namespace facilities::text
