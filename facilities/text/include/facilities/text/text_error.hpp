#pragma once

#include <cstddef>
#include <string>

namespace facilities::text {

// What was wrong with a text that failed to parse or decode.
enum class TextErrorKind {
  InvalidCharacter,  // a character outside the accepted alphabet
  InvalidLength,     // the text has a length the format cannot have
  InvalidPadding,    // padding missing, misplaced or carrying non-zero bits
  OutOfRange,        // a field parsed but its value is outside the allowed range
  InvalidFormat,     // the structure (separators, field layout) does not match
};

// An error value from the text decoders. `position` is the byte offset in the input at
// which the problem was found (the input length when the problem is the length itself);
// `message` is a short human-readable description.
struct TextError {
  TextErrorKind kind;
  std::size_t position;
  std::string message;
};

}  // namespace facilities::text
