#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace vorn::io {

// Helpers for examining the prefix of a file as io_open_with_prefix returns it.

// The bytes as UTF-8 text. FF FE starts UTF-16 little-endian and FE FF big-endian (a
// trailing odd byte is dropped, an unpaired surrogate becomes U+FFFD); a leading EF BB BF
// is dropped; everything else is UTF-8, with ill-formed sequences replaced by U+FFFD.
std::string decode_text_with_bom(std::span<const std::uint8_t> bytes);

// True when a line (split at '\n', one trailing '\r' removed) starts with "<<<<<<< ",
// "||||||| " or ">>>>>>> ". A line of seven '=' is not counted.
bool contains_conflict_markers(std::string_view text);

enum class MarkerLine { NotText, Marker, Ordinary };

// Classifies one line's bytes (one trailing '\r' removed): NotText when they are not valid
// UTF-8, else Marker or Ordinary by the rule of contains_conflict_markers.
MarkerLine classify_marker_line(std::span<const std::uint8_t> line);

}  // namespace vorn::io
