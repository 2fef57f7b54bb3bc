#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "vorn-error-set/address.hpp"
#include "vorn-error-set/error_sets.hpp"

namespace vorn::revision {

// The parts of a revision reference ("offset" and "signature") as their parsers left them:
// the value, or the parser's error text.
using ParsedOffset = std::expected<std::uint64_t, std::string>;
using ParsedSignature = std::expected<error_set::Hash, std::string>;

// A malformed part is not a parse error for the caller: it is logged ("Malformed revision
// offset {part}: {error}", "Malformed revision signature {part}: {error}" at debug level) and
// becomes RevisionNotFound naming the whole reference, as a missing revision does.
std::expected<std::uint64_t, error_set::RevisionError> revision_offset_or_not_found(
    ParsedOffset parsed, std::string_view part, std::string_view reference);
std::expected<error_set::Hash, error_set::RevisionError> revision_signature_or_not_found(
    ParsedSignature parsed, std::string_view part, std::string_view reference);

// Parsers of the two parts: a decimal unsigned 64-bit number (one leading "+" allowed, no
// sign otherwise); 64 hexadecimal digits.
ParsedOffset parse_revision_offset(std::string_view text);
ParsedSignature parse_revision_signature(std::string_view text);

}  // namespace vorn::revision
