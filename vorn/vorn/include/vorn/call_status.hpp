#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorn-error-set/traced_error.hpp"

namespace vorn {

// One trace location of a failed call, oldest first.
struct CallLocation {
  std::string file;
  std::uint32_t line = 0;
  std::uint32_t column = 0;
  std::optional<std::string> message;
  friend bool operator==(const CallLocation&, const CallLocation&) = default;
};

// The final status of a call: code 0 without message or trace on success; else the error
// kind's code (4294967295 for the traced kind), its display text and its trace.
struct CallStatus {
  std::uint32_t code = 0;
  std::optional<std::string> message;
  std::vector<CallLocation> trace;
};
CallStatus call_status_of(const error_set::TracedError& error);

// The library's version text, shown in "Executing command: " lines.
std::string_view library_version();

// Debug rendering of a text field: quoted, with escapes, invalid UTF-8 replaced.
std::string debug_text(std::string_view text);
// A list of text fields the same way: "[", the texts, separated by ", ", "]".
std::string debug_text_list(const std::vector<std::string>& texts);
// Plain rendering of a text field, as the branch records show theirs: the characters
// without quotes or escapes, invalid UTF-8 replaced; a list of them as debug_text_list.
std::string plain_text(std::string_view text);
std::string plain_text_list(const std::vector<std::string>& texts);

}  // namespace vorn
