#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace facilities::json {

// A failure of reading JSON text: the message and the number of bytes of the text that
// count as read when it happened (the line and column are derived from it). `placed` is
// false for a failure that its maker could not place (a decoder's own verdict on a value);
// the first reader frame that sees it places it where the reader stands.
struct JsonError {
  std::string message;
  std::size_t offset = 0;
  bool placed = false;
};

// One-based line and the column of `offset` bytes read (the bytes of the line read so far;
// 0 before the first byte of a line).
struct JsonPosition {
  std::uint64_t line = 1;
  std::uint64_t column = 0;
};

// A number as the text wrote it: digits without a sign are Unsigned, digits after "-" are
// Negative, a fraction or an exponent is Float; so are minus zero, an unsigned value above
// 2^64 - 1 and a negative one below -2^63.
struct JsonNumber {
  enum class Kind { Unsigned, Negative, Float } kind = Kind::Unsigned;
  std::uint64_t unsigned_value = 0;
  std::int64_t negative_value = 0;
  double float_value = 0;
};

// How a decoder describes a value it refuses: `string "x"`, "integer `5`", "floating point
// `1.5`", "boolean `true`", "unit value", "sequence", "map".
std::string describe_string(std::string_view text);
std::string describe_number(const JsonNumber& number);
std::string describe_float(double value);

// A pull reader over one JSON text: the caller asks for the next token and reads values
// straight from the text, with no tree. White space (space, tab, line feed, carriage
// return) is allowed around every token. Strings are checked for UTF-8 and their escapes
// decoded. At most `max_depth` arrays and objects may be open at once (entering one more
// fails with "recursion limit exceeded"), values skipped unread included. Every failure
// carries its place in the text; text() appends " at line L column C". The text must
// outlive the reader; views returned by read_string() stay valid until the next read.
// Not thread-safe.
class PullReader {
 public:
  static constexpr int kDefaultMaxDepth = 127;

  explicit PullReader(std::string_view text, int max_depth = kDefaultMaxDepth, int depth = 0);

  // Skips white space and returns the next byte without reading it; nothing at the end.
  std::optional<char> peek();
  // Reads the byte that peek() returned.
  void bump() { ++pos_; }
  std::size_t offset() const { return pos_; }
  std::string_view input() const { return text_; }
  int depth() const { return depth_; }

  // A failure placed at the last byte read, or at the byte that peek() returned.
  JsonError error(std::string message) const { return {std::move(message), pos_, true}; }
  JsonError peek_error(std::string message) const;
  // Places an unplaced failure at the last byte read; a placed one stays as it is.
  JsonError place(JsonError error) const;
  JsonPosition position_of(std::size_t offset) const;
  // The message with " at line L column C".
  std::string text(const JsonError& error) const;

  // Call after reading "[" or "{": counts one level ("recursion limit exceeded" beyond the
  // bound). leave() when the container is done.
  std::expected<void, JsonError> enter();
  void leave() { --depth_; }

  // The next string (peek() returned '"'): its decoded UTF-8 bytes.
  std::expected<std::string_view, JsonError> read_string();
  // The next number (peek() returned '-' or a digit).
  std::expected<JsonNumber, JsonError> read_number();
  // Reads the literal `word` ("null", "true", "false") whose first byte peek() returned.
  std::expected<void, JsonError> read_literal(std::string_view word);
  // Reads any value, whatever it holds, and drops it.
  std::expected<void, JsonError> skip_value();
  // Reads any value and returns its bytes as they stand in the text (white space before it
  // not included).
  std::expected<std::string_view, JsonError> capture_value();

  // Inside an array whose "[" was read: whether an element follows (true; `first` tells
  // that none was read yet) or the array ends here (false, "]" not yet read).
  std::expected<bool, JsonError> has_next_element(bool& first);
  // Reads the "]" of an array whose elements were all read; a surplus element is "trailing
  // characters" ("trailing comma" when only "]" follows its comma).
  std::expected<void, JsonError> end_array();
  // Inside an object whose "{" was read: whether a member follows (its key next) or the
  // object ends here ("}" not yet read).
  std::expected<bool, JsonError> has_next_key(bool& first);
  // Reads the ":" after a key.
  std::expected<void, JsonError> read_colon();
  // Reads the "}" of an object whose members were all read.
  std::expected<void, JsonError> end_object();
  // After the last value: only white space may follow ("trailing characters").
  std::expected<void, JsonError> end_of_text();

 private:
  std::expected<void, JsonError> read_escape();
  std::expected<void, JsonError> skip_one();

  std::string_view text_;
  std::size_t pos_ = 0;
  int max_depth_;
  int depth_;
  std::string scratch_;
};

}  // namespace facilities::json
