#include "facilities/json/json_writer.hpp"

#include <cstdint>
#include <cstring>

#include "byte_words.hpp"
#include "facilities/json/lossy_dump.hpp"
#include "facilities/text/utf8_lossy.hpp"

namespace facilities::json {

void JsonWriter::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!has_items_.empty()) {
    if (has_items_.back() != 0) out_ += ',';
    has_items_.back() = 1;
  }
}

void JsonWriter::begin_object() {
  before_value();
  out_ += '{';
  has_items_.push_back(0);
}

void JsonWriter::end_object() {
  out_ += '}';
  has_items_.pop_back();
}

void JsonWriter::begin_array() {
  before_value();
  out_ += '[';
  has_items_.push_back(0);
}

void JsonWriter::end_array() {
  out_ += ']';
  has_items_.pop_back();
}

void JsonWriter::key(std::string_view name) {
  if (has_items_.back() != 0) out_ += ',';
  has_items_.back() = 1;
  out_ += '"';
  append_escaped(name);
  out_ += "\":";
  after_key_ = true;
}

void JsonWriter::plain_key(std::string_view name) {
  const bool comma = has_items_.back() != 0;
  has_items_.back() = 1;
  const std::size_t at = out_.size();
  out_.resize_and_overwrite(at + name.size() + 4, [&](char* p, std::size_t) {
    p += at;
    if (comma) *p++ = ',';
    *p++ = '"';
    std::memcpy(p, name.data(), name.size());
    p += name.size();
    *p++ = '"';
    *p++ = ':';
    return at + name.size() + 3 + (comma ? 1 : 0);
  });
  after_key_ = true;
}

namespace {

// Whether one of the eight bytes at `p` may be a control character, a quote, a backslash or at
// or above 0x7F (false alarms only behind a true one).
bool may_need_escape(const char* p) {
  const std::uint64_t w = detail::load_word(p);
  const std::uint64_t high = (w | (w + detail::kByteOnes)) & detail::kByteHighs;
  return (detail::quote_escape_or_control(w) | high) != 0;
}

// Appends `text` with the escapes of the class comment. A byte at or above 0x7F is copied as
// it is, unless `ascii_only`: the first such byte then ends the writing with false (the caller
// cuts what was appended). `*high` tells whether a byte at or above 0x80 was copied.
bool append_escaped_text(std::string& out, std::string_view text, bool ascii_only, bool* high) {
  static constexpr char kDigits[] = "0123456789abcdef";
  // Runs that need no escape (nearly every name) go in one copy each.
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Eight bytes at a time while none of them can need attention.
    while (i + 8 <= text.size() && !may_need_escape(text.data() + i)) i += 8;
    if (i >= text.size()) break;
    const char c = text[i];
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x20 && u < 0x7f && c != '"' && c != '\\') continue;
    if (u >= 0x7f) {
      if (ascii_only) return false;
      if (u >= 0x80) *high = true;
      continue;
    }
    out.append(text.data() + run, i - run);
    run = i + 1;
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
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += "\\u00";
        out += kDigits[u >> 4];
        out += kDigits[u & 0xf];
    }
  }
  out.append(text.data() + run, text.size() - run);
  return true;
}

}  // namespace

namespace detail {

bool append_plain_quoted(std::string& out, std::string_view text, bool ascii_only) {
  const auto start = out.size();
  out += '"';
  bool high = false;
  if (!append_escaped_text(out, text, ascii_only, &high) ||
      (high && !facilities::text::is_valid_utf8(text))) {
    out.resize(start);
    return false;
  }
  out += '"';
  return true;
}

}  // namespace detail

void JsonWriter::append_escaped(std::string_view text) {
  bool high = false;
  (void)append_escaped_text(out_, text, false, &high);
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
  detail::append_integer(out_, value);
}

void JsonWriter::number(std::int64_t value) {
  before_value();
  detail::append_integer(out_, value);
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
