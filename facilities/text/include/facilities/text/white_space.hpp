#pragma once

#include <cstddef>
#include <string_view>

namespace facilities::text {

// Length in bytes of the Unicode White_Space character that starts at `s[i]` (tab to
// carriage return, space, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F,
// U+205F, U+3000, all in UTF-8), or 0 when none starts there.
std::size_t white_space_at(std::string_view s, std::size_t i);

// `s` without Unicode White_Space at its start, its end, or both. Thread-safe.
std::string_view trim_white_space_start(std::string_view s);
std::string_view trim_white_space_end(std::string_view s);
inline std::string_view trim_white_space(std::string_view s) {
  return trim_white_space_end(trim_white_space_start(s));
}

}  // namespace facilities::text
