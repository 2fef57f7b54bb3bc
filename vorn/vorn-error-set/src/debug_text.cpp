#include "vorn-error-set/debug_text.hpp"

namespace vorn::error_set {

namespace {

// "\u{<hex>}" with no leading zeros, as the Debug form writes a control character.
void append_code_escape(std::string& out, unsigned code) {
  static constexpr char kDigits[] = "0123456789abcdef";
  out += "\\u{";
  if (code >= 0x10) out += kDigits[code >> 4];
  out += kDigits[code & 0xf];
  out += '}';
}

// Escapes one byte of a Debug text; `quote` is the delimiter that needs a backslash.
void append_escaped(std::string& out, char c, char quote) {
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
    append_code_escape(out, u);
  } else {
    out += c;
  }
}

// The C1 controls U+0080..U+009F: in UTF-8, 0xC2 followed by 0x80..0x9F.
bool is_c1_control(unsigned char lead, unsigned char next) {
  return lead == 0xc2 && next >= 0x80 && next <= 0x9f;
}

}  // namespace

void append_debug_string(std::string& out, std::string_view text) {
  out += '"';
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto lead = static_cast<unsigned char>(text[i]);
    if (i + 1 < text.size() && is_c1_control(lead, static_cast<unsigned char>(text[i + 1]))) {
      append_code_escape(out, static_cast<unsigned char>(text[++i]));
      continue;
    }
    append_escaped(out, text[i], '"');
  }
  out += '"';
}

void append_debug_char(std::string& out, char c) {
  out += '\'';
  auto u = static_cast<unsigned char>(c);
  if (u >= 0x80 && u <= 0x9f) {
    append_code_escape(out, u);  // a C1 control
  } else if (u >= 0x80) {
    // U+00A0..U+00FF as UTF-8.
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
