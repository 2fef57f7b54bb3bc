#include "vorn-error-set/debug_text.hpp"

namespace vorn::error_set {

namespace {

// Escapes one byte of a Debug text; `quote` is the delimiter that needs a backslash.
void append_escaped(std::string& out, char c, char quote) {
  static constexpr char kDigits[] = "0123456789abcdef";
  auto u = static_cast<unsigned char>(c);
  if (c == quote || c == '\\') {
    out += '\\';
    out += c;
    return;
  }
  switch (c) {
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\0':
      out += "\\0";
      return;
    default:
      break;
  }
  if (u < 0x20 || u == 0x7f) {
    out += "\\u{";
    if (u >= 0x10) out += kDigits[u >> 4];
    out += kDigits[u & 0xf];
    out += '}';
  } else {
    out += c;
  }
}

}  // namespace

void append_debug_string(std::string& out, std::string_view text) {
  out += '"';
  for (char c : text) append_escaped(out, c, '"');
  out += '"';
}

void append_debug_char(std::string& out, char c) {
  out += '\'';
  auto u = static_cast<unsigned char>(c);
  if (u >= 0x80) {
    // U+0080..U+00FF as UTF-8.
    out += static_cast<char>(0xc0 | (u >> 6));
    out += static_cast<char>(0x80 | (u & 0x3f));
  } else {
    append_escaped(out, c, '\'');
  }
  out += '\'';
}

void append_indented(std::string& out, std::string_view text) {
  std::size_t start = 0;
  while (true) {
    auto nl = text.find('\n', start);
    out.append(text.substr(start, nl == std::string_view::npos ? nl : nl - start));
    if (nl == std::string_view::npos) break;
    out += '\n';
    start = nl + 1;
    if (start < text.size()) out += "    ";
  }
}

}  // namespace vorn::error_set
