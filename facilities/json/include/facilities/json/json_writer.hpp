#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace facilities::json {

// Why a value could not be written as JSON.
struct JsonWriteError {
  std::string message;
  const std::string& to_string() const { return message; }
};

// A compact JSON writer with exact output: no white space, members in the order written,
// strings with the usual escapes (quote, backslash, \b \f \n \r \t, other control characters
// as \u00xx in lower case) and every other character as its UTF-8 bytes, numbers in decimal.
// The caller writes a well-formed structure (keys only inside objects, one value per key).
// Not thread-safe.
class JsonWriter {
 public:
  explicit JsonWriter(std::size_t reserve = 128) { out_.reserve(reserve); }

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  // Writes a member name; the next call writes its value.
  void key(std::string_view name);
  // The same for a name fixed in code that needs no escape (letters, digits, '_'): record
  // rows write every member name through it, so the names skip the escape scan.
  void plain_key(std::string_view name);
  // Fails, writing nothing, when `text` is not valid UTF-8.
  std::expected<void, JsonWriteError> string(std::string_view text);
  void number(std::uint64_t value);
  void number(std::int64_t value);
  void boolean(bool value);
  void null();

  // Empties the writer for a new document, keeping its storage.
  void clear() {
    out_.clear();
    has_items_.clear();
    after_key_ = false;
  }

  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void before_value();
  void append_escaped(std::string_view text);

  std::string out_;
  // One entry per open object or array: whether a member or element was written yet (0 or
  // 1). A string, so that the usual shallow documents keep it inline without an allocation.
  std::string has_items_;
  bool after_key_ = false;
};

}  // namespace facilities::json
