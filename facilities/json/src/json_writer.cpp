#include "facilities/json/json_writer.hpp"

#include <charconv>

#include "facilities/text/utf8_lossy.hpp"

namespace facilities::json {

void JsonWriter::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!has_items_.empty()) {
    if (has_items_.back()) out_ += ',';
    has_items_.back() = true;
  }
}

void JsonWriter::begin_object() {
  before_value();
  out_ += '{';
  has_items_.push_back(false);
}

void JsonWriter::end_object() {
  out_ += '}';
  has_items_.pop_back();
}

void JsonWriter::begin_array() {
  before_value();
  out_ += '[';
  has_items_.push_back(false);
}

void JsonWriter::end_array() {
  out_ += ']';
  has_items_.pop_back();
}

void JsonWriter::key(std::string_view name) {
  if (has_items_.back()) out_ += ',';
  has_items_.back() = true;
  out_ += '"';
  append_escaped(name);
  out_ += "\":";
  after_key_ = true;
}

void JsonWriter::append_escaped(std::string_view text) {
  static constexpr char kDigits[] = "0123456789abcdef";
  // Runs that need no escape (nearly every name) go in one copy each.
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x20 && c != '"' && c != '\\') continue;
    out_.append(text.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"':
        out_ += "\\\"";
        break;
      case '\\':
        out_ += "\\\\";
        break;
      case '\b':
        out_ += "\\b";
        break;
      case '\f':
        out_ += "\\f";
        break;
      case '\n':
        out_ += "\\n";
        break;
      case '\r':
        out_ += "\\r";
        break;
      case '\t':
        out_ += "\\t";
        break;
      default:
        out_ += "\\u00";
        out_ += kDigits[u >> 4];
        out_ += kDigits[u & 0xf];
    }
  }
  out_.append(text.data() + run, text.size() - run);
}

std::expected<void, JsonWriteError> JsonWriter::string(std::string_view text) {
  if (!facilities::text::is_valid_utf8(text)) {
    return std::unexpected(JsonWriteError{"text is not valid UTF-8"});
  }
  before_value();
  out_ += '"';
  append_escaped(text);
  out_ += '"';
  return {};
}

void JsonWriter::number(std::uint64_t value) {
  before_value();
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out_.append(digits, end);
}

void JsonWriter::number(std::int64_t value) {
  before_value();
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out_.append(digits, end);
}

void JsonWriter::boolean(bool value) {
  before_value();
  out_ += value ? "true" : "false";
}

void JsonWriter::null() {
  before_value();
  out_ += "null";
}

}  // namespace facilities::json
