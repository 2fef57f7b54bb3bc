/*
 * Turns raw file bytes into UTF-8 text and recognizes the lines that a merge conflict leaves in a
 * file. Decoding picks its path from the byte order mark: UTF-16 is re-encoded unit by unit,
 * anything else goes through the lossy UTF-8 conversion. The conflict checks share one prefix
 * test, applied either to a whole text or to a single raw line. No state is kept between calls.
 */
#include "vorn-io/text_prefix.hpp"

#include <facilities/text/utf8_lossy.hpp>

namespace vorn::io {

namespace {

// Does not check cp: surrogates must be replaced by the caller, as decode_utf16 does. 0x20AC takes
// the three-byte branch and becomes E2 82 AC.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string decode_utf16(std::span<const std::uint8_t> bytes, bool little_endian) {
  std::string out;
  // Rounds down, so an odd last byte is ignored.
  const std::size_t units = bytes.size() / 2;
  auto unit = [&](std::size_t i) -> std::uint32_t {
    std::uint8_t a = bytes[2 * i], b = bytes[2 * i + 1];
    return little_endian ? (a | (b << 8)) : ((a << 8) | b);
  };
  for (std::size_t i = 0; i < units; ++i) {
    std::uint32_t u = unit(i);
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units) {
      std::uint32_t low = unit(i + 1);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        // Each half carries 10 bits above the base 0x10000: D83D DE00 gives 0x10000 + 0xF400 +
        // 0x200 = 0x1F600. The extra increment skips the low half just used.
        append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
        ++i;
        continue;
      }
    }
    // Only unpaired surrogates get here. The unit after a lone high one is not consumed and is
    // decoded on its own turn.
    if (u >= 0xD800 && u <= 0xDFFF) u = 0xFFFD;
    append_utf8(out, u);
  }
  return out;
}

// The trailing space is part of the match, so seven marker characters alone do not count, nor does
// a separator line of equals signs.
bool is_marker(std::string_view line) {
  if (line.size() < 8) return false;
  std::string_view head = line.substr(0, 8);
  return head == "<<<<<<< " || head == "||||||| " || head == ">>>>>>> ";
}

std::string_view without_cr(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

}  // namespace

std::string decode_text_with_bom(std::span<const std::uint8_t> bytes) {
  if (bytes.size() >= 2 && bytes[0] == 0xFF && bytes[1] == 0xFE)
    return decode_utf16(bytes.subspan(2), true);
  if (bytes.size() >= 2 && bytes[0] == 0xFE && bytes[1] == 0xFF)
    return decode_utf16(bytes.subspan(2), false);
  if (bytes.size() >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF)
    bytes = bytes.subspan(3);
  return facilities::text::utf8_lossy(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

bool contains_conflict_markers(std::string_view text) {
  while (true) {
    std::size_t nl = text.find('\n');
    // On the last line nl is npos and substr takes all the remaining text.
    if (is_marker(without_cr(text.substr(0, nl)))) return true;
    if (nl == std::string_view::npos) return false;
    text.remove_prefix(nl + 1);
  }
}

MarkerLine classify_marker_line(std::span<const std::uint8_t> line) {
  std::string_view text =
      without_cr(std::string_view(reinterpret_cast<const char*>(line.data()), line.size()));
  // Tested first, so a line that starts like a marker but holds invalid UTF-8 is NotText.
  if (!facilities::text::is_valid_utf8(text)) return MarkerLine::NotText;
  return is_marker(text) ? MarkerLine::Marker : MarkerLine::Ordinary;
}

}  // namespace vorn::io
