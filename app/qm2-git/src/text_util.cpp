/*
 * Helpers that trim text by Unicode white space and split it into lines or fields. The pieces are
 * views into the caller's text, which must outlive them.
 */
#include "text_util.hpp"

namespace qm2::git::detail {
namespace {

// Decodes one code point at `i` (advancing it); 0xFFFFFFFF for a byte that starts nothing.
char32_t decode(std::string_view s, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  // The top bits of the first byte give the length: 110 two, 1110 three, 11110 four. A
  // continuation byte gives 0 and, like a sequence that runs past the end, is passed over as one
  // byte.
  int len = b0 < 0x80 ? 1 : (b0 >> 5) == 6 ? 2 : (b0 >> 4) == 14 ? 3 : (b0 >> 3) == 30 ? 4 : 0;
  if (len == 0 || i + static_cast<std::size_t>(len) > s.size()) {
    ++i;
    return 0xFFFFFFFF;
  }
  // The mask keeps the first byte's own bits, 0x0F for length 3: E2 80 83 gives 0x2003, an em
  // space.
  char32_t c = len == 1 ? b0 : b0 & (0x7F >> len);
  for (int k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += static_cast<std::size_t>(len);
  return c;
}

}  // namespace

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim_unicode_space(std::string_view text) {
  // `first` at text.size() means nothing but white space so far; `last` is one past the last other
  // character. " a b " ends with 1 and 4, giving "a b".
  std::size_t first = text.size();
  std::size_t last = 0;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t start = i;
    if (!is_unicode_space(decode(text, i))) {
      if (first == text.size()) first = start;
      last = i;
    }
  }
  if (first == text.size()) return {};
  return text.substr(first, last - first);
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  // "a\n" gives one line and "" none, while "a\n\nb" keeps its empty middle line.
  while (start < text.size()) {
    auto nl = text.find('\n', start);
    const bool last = nl == std::string_view::npos;
    if (last) nl = text.size();
    auto line = text.substr(start, nl - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    start = nl + 1;
  }
  return lines;
}

std::vector<std::string_view> split_max(std::string_view s, char sep, std::size_t max) {
  std::vector<std::string_view> out;
  // "a b c" cut at spaces with max 2 gives "a" and "b c". A max of 0 or 1 gives the whole text as
  // one piece.
  while (out.size() + 1 < max) {
    const auto at = s.find(sep);
    if (at == std::string_view::npos) break;
    out.push_back(s.substr(0, at));
    s.remove_prefix(at + 1);
  }
  out.push_back(s);
  return out;
}

}  // namespace qm2::git::detail
