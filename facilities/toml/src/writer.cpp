/*
 * Builds TOML text by appending to one string. Each value method writes a whole line through
 * key(), and both table methods go through header(), so quoting is decided in toml_key and
 * toml_string alone. Nothing checks for repeated keys or for the order of keys and tables.
 */
#include "facilities/toml/writer.hpp"

#include <cstdio>

namespace facilities::toml {

std::string toml_key(std::string_view key) {
  // An empty key cannot be bare, so it starts as false and comes out as a pair of quotes.
  bool bare = !key.empty();
  for (char c : key) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok) {
      bare = false;
      break;
    }
  }
  return bare ? std::string(key) : toml_string(key);
}

std::string toml_string(std::string_view value) {
  std::string out;
  out.reserve(value.size() + 2);
  out += '"';
  for (char ch : value) {
    // Unsigned, so that UTF-8 bytes from 0x80 up are not taken for negative values below 0x20;
    // they pass through unchanged.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04X", c);
          out += buf;
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

void TomlWriter::key(std::string_view k) {
  out_ += toml_key(k);
  out_ += " = ";
}

void TomlWriter::string(std::string_view k, std::string_view value) {
  key(k);
  out_ += toml_string(value);
  out_ += '\n';
}

void TomlWriter::boolean(std::string_view k, bool value) {
  key(k);
  out_ += value ? "true" : "false";
  out_ += '\n';
}

void TomlWriter::integer(std::string_view k, std::uint64_t value) {
  key(k);
  out_ += std::to_string(value);
  out_ += '\n';
}

void TomlWriter::empty_array(std::string_view k) {
  key(k);
  out_ += "[]\n";
}

void TomlWriter::header(std::initializer_list<std::string_view> path, bool array) {
  // Sets the header off with a blank line, except at the very start of the text.
  if (!out_.empty()) out_ += '\n';
  out_ += array ? "[[" : "[";
  bool first = true;
  for (std::string_view part : path) {
    if (!first) out_ += '.';
    first = false;
    // Each part is quoted by itself, so the parts a and "b c" give [a."b c"] and a dot inside a
    // name does not split it.
    out_ += toml_key(part);
  }
  out_ += array ? "]]\n" : "]\n";
}

void TomlWriter::table(std::initializer_list<std::string_view> path) { header(path, false); }
void TomlWriter::array_table(std::initializer_list<std::string_view> path) { header(path, true); }

}  // namespace facilities::toml
