#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qm2::git::detail {

// Unicode White_Space.
bool is_unicode_space(char32_t c);
// The text without leading and trailing Unicode white space (valid UTF-8 expected; an
// undecodable byte counts as not white).
std::string_view trim_unicode_space(std::string_view text);
// True when the text holds nothing besides Unicode white space.
inline bool is_blank(std::string_view text) { return trim_unicode_space(text).empty(); }

// Splits at "\n", removing one "\r" before each line end; a final empty piece is dropped.
std::vector<std::string_view> split_lines(std::string_view text);

// Cuts at `sep` into at most `max` pieces, the last holding the rest.
std::vector<std::string_view> split_max(std::string_view s, char sep, std::size_t max);

}  // namespace qm2::git::detail
