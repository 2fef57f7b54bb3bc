#pragma once

#include <string>
#include <string_view>

namespace vorn::error_set {

// Appends `text` in Debug form: in double quotes, with quote, backslash and control
// characters escaped (\n, \r, \t, \0, else \u{..}: U+0000..U+001F, U+007F and the C1 controls
// U+0080..U+009F); other bytes unchanged.
void append_debug_string(std::string& out, std::string_view text);

// Appends the byte `c`, taken as the character with that number, in single quotes and
// escaped the same way (a single quote is escaped, a double quote is not).
void append_debug_char(std::string& out, char c);

// Appends `text` with every line after the first indented by four spaces: how a nested value
// is laid out inside the alternate (pretty) Debug form.
void append_indented(std::string& out, std::string_view text);

}  // namespace vorn::error_set
