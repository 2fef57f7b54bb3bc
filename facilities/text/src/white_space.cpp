/*
 * Recognises Unicode white space directly in UTF-8 bytes and trims it from either end of a view,
 * without copying. Both trims rely on one matcher that returns the character's byte length, or 0
 * for no match.
 */
#include "facilities/text/white_space.hpp"

namespace facilities::text {

std::size_t white_space_at(std::string_view s, std::size_t i) {
  // Ends the loop in the start trim once the whole text has been consumed.
  if (i >= s.size()) return 0;
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const std::size_t n = s.size() - i;
  const unsigned char c = b(i);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  // U+0085 and U+00A0; the length test keeps a cut-off sequence from being read past the end.
  if (c == 0xC2 && n >= 2 && (b(i + 1) == 0x85 || b(i + 1) == 0xA0)) return 2;
  if (n >= 3) {
    const unsigned char c1 = b(i + 1), c2 = b(i + 2);
    if (c == 0xE1 && c1 == 0x9A && c2 == 0x80) return 3;
    if (c == 0xE2 && c1 == 0x80 &&
        ((c2 >= 0x80 && c2 <= 0x8A) || c2 == 0xA8 || c2 == 0xA9 || c2 == 0xAF))
      return 3;
    if (c == 0xE2 && c1 == 0x81 && c2 == 0x9F) return 3;
    if (c == 0xE3 && c1 == 0x80 && c2 == 0x80) return 3;
  }
  return 0;
}

std::string_view trim_white_space_start(std::string_view s) {
  std::size_t i = 0;
  while (std::size_t n = white_space_at(s, i)) i += n;
  return s.substr(i);
}

std::string_view trim_white_space_end(std::string_view s) {
  for (;;) {
    bool cut = false;
    // A white space character takes 1 to 3 bytes; try each length that would end at the end.
    for (std::size_t len = 1; len <= 3 && len <= s.size(); ++len) {
      // The match must reach exactly to the end: in "a b" the last two bytes start with a space of
      // length 1, not 2, so nothing is cut.
      if (white_space_at(s, s.size() - len) == len) {
        s.remove_suffix(len);
        cut = true;
        break;
      }
    }
    if (!cut) return s;
  }
}

}  // namespace facilities::text
