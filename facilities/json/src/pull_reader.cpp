/*
 * Reads JSON text in place, piece by piece, as its caller asks for it. The caller peeks past
 * whitespace, calls the read method that fits the byte found, and walks an array or object by
 * asking for the next element or key until the answer is false, then ends the container. These
 * calls share one cursor into the text, a count of open containers and a scratch buffer for
 * strings with escapes. A failure comes back as a value with a byte offset, which text() turns
 * into a line and column.
 */
#include "facilities/json/pull_reader.hpp"

#include <charconv>
#include <cstdint>

#include "byte_words.hpp"

namespace facilities::json {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Splits the code point into groups of six bits from the low end, with the length marked in the
// lead byte: U+00E9 becomes C3 A9. Surrogates are not checked here; the caller must have joined or
// refused them.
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

// Whether none of the eight bytes at `p` ends a plain run of a string: no '"', no '\\', none
// below 0x20 and none from 0x80.
bool word_is_plain(const char* p) {
  const std::uint64_t w = detail::load_word(p);
  return ((w & detail::kByteHighs) | detail::quote_escape_or_control(w)) == 0;
}

// The length of the well-formed UTF-8 sequence at `p` (lead byte >= 0x80), or 0.
std::size_t utf8_sequence(const unsigned char* p, std::size_t left) {
  const unsigned char c = p[0];
  std::size_t n = 0;
  std::uint32_t min = 0;
  std::uint32_t cp = 0;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2, min = 0x80, cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3, min = 0x800, cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4, min = 0x10000, cp = c & 0x07;
  } else {
    return 0;
  }
  if (left < n) return 0;
  for (std::size_t i = 1; i < n; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (p[i] & 0x3F);
  }
  // `min` refuses a code point spelled with more bytes than it needs: E0 80 80 has the right shape
  // but gives 0, below 0x800. The other tests refuse F4 90 80 80, which gives 0x110000, and ED A0
  // 80, which gives the surrogate 0xD800.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

}  // namespace

std::string describe_string(std::string_view text) {
  std::string out = "string \"";
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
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
      case '\0':
        out += "\\0";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
          static constexpr char kHex[] = "0123456789abcdef";
          out += "\\u{";
          if (static_cast<unsigned char>(c) >= 0x10) out.push_back(kHex[(c >> 4) & 0xF]);
          out.push_back(kHex[c & 0xF]);
          out += "}";
        } else {
          out.push_back(c);
        }
    }
  }
  out += "\"";
  return out;
}

std::string describe_float(double value) {
  // In fixed form the largest double takes 309 digits and the smallest ones under 330 characters,
  // so any value fits.
  char buffer[400];
  auto r = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  std::string digits(buffer, r.ptr);
  if (digits.find('.') == std::string::npos && digits.find("inf") == std::string::npos &&
      digits.find("nan") == std::string::npos)
    digits += ".0";
  return "floating point `" + digits + "`";
}

std::string describe_number(const JsonNumber& number) {
  switch (number.kind) {
    case JsonNumber::Kind::Unsigned:
      return "integer `" + std::to_string(number.unsigned_value) + "`";
    case JsonNumber::Kind::Negative:
      return "integer `" + std::to_string(number.negative_value) + "`";
    case JsonNumber::Kind::Float:
      break;
  }
  return describe_float(number.float_value);
}

PullReader::PullReader(std::string_view text, int max_depth, int depth)
    : text_(text), max_depth_(max_depth), depth_(depth) {}

// Moves the cursor past whitespace but not past the byte returned. The methods that read strings,
// numbers and literals skip nothing themselves, so a peek must come first.
std::optional<char> PullReader::peek() {
  while (pos_ < text_.size() && is_space(text_[pos_])) ++pos_;
  if (pos_ == text_.size()) return std::nullopt;
  return text_[pos_];
}

JsonError PullReader::peek_error(std::string message) const {
  // The byte at fault has been seen but not consumed, so the offset is put one past it: in `[1,]`
  // the bracket at index 3 gives offset 4. At the end of the text there is no such byte and the
  // offset stays.
  return {std::move(message), pos_ < text_.size() ? pos_ + 1 : pos_, true};
}

JsonError PullReader::place(JsonError error) const {
  // A place set earlier wins, so an error handed up keeps the position where it arose.
  if (!error.placed) {
    error.offset = pos_;
    error.placed = true;
  }
  return error;
}

// Counts newlines from the start of the text, so the cost grows with the offset. The column counts
// bytes, not characters, since the last newline. In "[\n1,\n]" the bad bracket has offset 6 and
// the last newline stands at 4, which gives column 1.
JsonPosition PullReader::position_of(std::size_t offset) const {
  JsonPosition p;
  std::size_t line_start = 0;
  const std::size_t end = offset < text_.size() ? offset : text_.size();
  for (std::size_t i = 0; i < end; ++i) {
    if (text_[i] == '\n') {
      ++p.line;
      line_start = i + 1;
    }
  }
  p.column = end - line_start;
  return p;
}

std::string PullReader::text(const JsonError& error) const {
  const JsonPosition p = position_of(error.offset);
  return error.message + " at line " + std::to_string(p.line) + " column " +
         std::to_string(p.column);
}

std::expected<void, JsonError> PullReader::enter() {
  // Tested before counting, so a refused container leaves the depth as it was. Each success needs
  // a matching leave() when the container closes.
  if (depth_ >= max_depth_) return std::unexpected(error("recursion limit exceeded"));
  ++depth_;
  return {};
}

// Expects the cursor just past the backslash and appends the decoded bytes to `scratch_`. A byte
// is consumed before it is judged, so an error's offset takes in the bad one.
std::expected<void, JsonError> PullReader::read_escape() {
  if (pos_ >= text_.size()) return std::unexpected(error("EOF while parsing a string"));
  const char c = text_[pos_++];
  switch (c) {
    case '"':
      scratch_.push_back('"');
      return {};
    case '\\':
      scratch_.push_back('\\');
      return {};
    case '/':
      scratch_.push_back('/');
      return {};
    case 'b':
      scratch_.push_back('\b');
      return {};
    case 'f':
      scratch_.push_back('\f');
      return {};
    case 'n':
      scratch_.push_back('\n');
      return {};
    case 'r':
      scratch_.push_back('\r');
      return {};
    case 't':
      scratch_.push_back('\t');
      return {};
    case 'u':
      break;
    default:
      return std::unexpected(error("invalid escape"));
  }
  auto hex4 = [&]() -> std::expected<std::uint32_t, JsonError> {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      if (pos_ >= text_.size()) return std::unexpected(error("EOF while parsing a string"));
      const int d = hex_value(text_[pos_++]);
      if (d < 0) return std::unexpected(error("invalid escape"));
      v = (v << 4) | static_cast<std::uint32_t>(d);
    }
    return v;
  };
  auto first = hex4();
  if (!first) return std::unexpected(first.error());
  std::uint32_t cp = *first;
  if (cp >= 0xDC00 && cp <= 0xDFFF)
    return std::unexpected(error("lone leading surrogate in hex escape"));
  if (cp >= 0xD800 && cp <= 0xDBFF) {
    if (pos_ + 1 >= text_.size() || text_[pos_] != '\\' || text_[pos_ + 1] != 'u') {
      if (pos_ < text_.size()) ++pos_;
      return std::unexpected(error("unexpected end of hex escape"));
    }
    pos_ += 2;
    auto second = hex4();
    if (!second) return std::unexpected(second.error());
    if (*second < 0xDC00 || *second > 0xDFFF)
      return std::unexpected(error("lone leading surrogate in hex escape"));
    // Each half carries ten bits: for D83D and DE00, 0x3D << 10 plus 0x200 is 0xF600, and adding
    // 0x10000 gives U+1F600.
    cp = 0x10000 + ((cp - 0xD800) << 10) + (*second - 0xDC00);
  }
  append_utf8(scratch_, cp);
  return {};
}

// Expects the cursor on the opening quote. Without escapes the result is a view into the text and
// nothing is copied; otherwise it is a view of `scratch_`, which the next string with an escape
// overwrites, so a caller must copy what it wants to keep.
std::expected<std::string_view, JsonError> PullReader::read_string() {
  ++pos_;  // the opening quote
  const std::size_t start = pos_;
  bool escaped = false;
  for (;;) {
    // Runs of plain bytes are taken at once, eight at a time while a whole word is plain.
    std::size_t run = pos_;
    while (run + 8 <= text_.size() && word_is_plain(text_.data() + run)) run += 8;
    while (run < text_.size()) {
      const unsigned char c = static_cast<unsigned char>(text_[run]);
      if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
      ++run;
    }
    if (escaped) scratch_.append(text_.data() + pos_, run - pos_);
    pos_ = run;
    if (pos_ >= text_.size()) return std::unexpected(error("EOF while parsing a string"));
    const unsigned char c = static_cast<unsigned char>(text_[pos_]);
    if (c == '"') {
      ++pos_;
      if (!escaped) return text_.substr(start, pos_ - 1 - start);
      return std::string_view(scratch_);
    }
    if (c == '\\') {
      if (!escaped) {
        // The first escape moves what was read so far into `scratch_`, replacing what an earlier
        // string left there. From here on each run, escape and sequence is appended as the cursor
        // passes it.
        scratch_.assign(text_.data() + start, pos_ - start);
        escaped = true;
      }
      ++pos_;
      if (auto r = read_escape(); !r) return std::unexpected(r.error());
      continue;
    }
    if (c < 0x20) {
      ++pos_;
      return std::unexpected(
          error("control character (\\u0000-\\u001F) found while parsing a string"));
    }
    // Checked even when nothing is copied, so a string that is returned is valid UTF-8 either way.
    const std::size_t n = utf8_sequence(reinterpret_cast<const unsigned char*>(text_.data()) + pos_,
                                        text_.size() - pos_);
    if (n == 0) {
      ++pos_;
      return std::unexpected(error("invalid unicode code point"));
    }
    if (escaped) scratch_.append(text_.data() + pos_, n);
    pos_ += n;
  }
}

// Expects the cursor on a minus sign or a digit, as the first byte is looked at without a bounds
// check.
std::expected<JsonNumber, JsonError> PullReader::read_number() {
  const std::size_t start = pos_;
  JsonNumber number;
  const bool negative = text_[pos_] == '-';
  if (negative) ++pos_;
  if (pos_ >= text_.size()) return std::unexpected(error("EOF while parsing a value"));
  if (!is_digit(text_[pos_])) {
    ++pos_;
    return std::unexpected(error("invalid number"));
  }
  bool overflow = false;
  std::uint64_t value = 0;
  if (text_[pos_] == '0') {
    ++pos_;
    if (pos_ < text_.size() && is_digit(text_[pos_])) {
      ++pos_;
      return std::unexpected(error("invalid number"));
    }
  } else {
    while (pos_ < text_.size() && is_digit(text_[pos_])) {
      const std::uint64_t d = static_cast<std::uint64_t>(text_[pos_] - '0');
      // Tests before multiplying whether value * 10 + d would pass UINT64_MAX: after
      // 1844674407370955161 a last digit 5 still fits and 6 does not. Overflow is no error;
      // scanning goes on and the number is read as a double.
      if (value > (UINT64_MAX - d) / 10) overflow = true;
      value = value * 10 + d;
      ++pos_;
    }
  }
  bool is_float = overflow;
  if (pos_ < text_.size() && text_[pos_] == '.') {
    ++pos_;
    if (pos_ >= text_.size()) return std::unexpected(error("EOF while parsing a value"));
    if (!is_digit(text_[pos_])) {
      ++pos_;
      return std::unexpected(error("invalid number"));
    }
    while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
    is_float = true;
  }
  if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    ++pos_;
    if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (pos_ >= text_.size()) return std::unexpected(error("EOF while parsing a value"));
    if (!is_digit(text_[pos_])) {
      ++pos_;
      return std::unexpected(error("invalid number"));
    }
    while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
    is_float = true;
  }
  if (!is_float) {
    if (!negative) {
      number.kind = JsonNumber::Kind::Unsigned;
      number.unsigned_value = value;
      return number;
    }
    // -0 goes on to the float path, which keeps its sign, and so does anything below -2^63. For
    // exactly 2^63 the unsigned 0 - value is 2^63 again, and the cast gives INT64_MIN.
    if (value != 0 && value <= std::uint64_t{1} << 63) {
      number.kind = JsonNumber::Kind::Negative;
      number.negative_value = static_cast<std::int64_t>(0 - value);
      return number;
    }
  }
  double d = 0;
  const char* first = text_.data() + start;
  auto r = std::from_chars(first, text_.data() + pos_, d);
  if (r.ec == std::errc::result_out_of_range) {
    // Underflow reads as zero; overflow is refused.
    bool tiny = false;
    const std::string_view digits(first, static_cast<std::size_t>(text_.data() + pos_ - first));
    // The result code is the same in both directions, so the sign of the exponent decides: 1e-400
    // reads as zero and 1e400 is refused.
    const auto e = digits.find_first_of("eE");
    if (e != std::string_view::npos && e + 1 < digits.size() && digits[e + 1] == '-') tiny = true;
    if (!tiny) return std::unexpected(error("number out of range"));
    d = negative ? -0.0 : 0.0;
  }
  number.kind = JsonNumber::Kind::Float;
  number.float_value = d;
  return number;
}

std::expected<void, JsonError> PullReader::read_literal(std::string_view word) {
  // The caller has matched the first byte already. What follows the word is not looked at: `nullx`
  // passes here, and the x is left for the next peek to find.
  ++pos_;
  for (std::size_t i = 1; i < word.size(); ++i) {
    if (pos_ >= text_.size()) return std::unexpected(error("EOF while parsing a value"));
    if (text_[pos_++] != word[i]) return std::unexpected(error("expected ident"));
  }
  return {};
}

// `first` belongs to the caller, starts true for each array and is cleared once an element is
// found; it tells whether a comma is due. On false the closing bracket is left for end_array to
// consume.
std::expected<bool, JsonError> PullReader::has_next_element(bool& first) {
  auto c = peek();
  if (!c) return std::unexpected(peek_error("EOF while parsing a list"));
  if (*c == ']') return false;
  if (first) {
    first = false;
    return true;
  }
  if (*c != ',') return std::unexpected(peek_error("expected `,` or `]`"));
  bump();
  c = peek();
  if (!c) return std::unexpected(peek_error("EOF while parsing a value"));
  if (*c == ']') return std::unexpected(peek_error("trailing comma"));
  return true;
}

// Succeeds only when no element is left, so a caller that stops early gets an error here. After a
// comma it looks one byte further, to tell a trailing comma from another element.
std::expected<void, JsonError> PullReader::end_array() {
  auto c = peek();
  if (!c) return std::unexpected(peek_error("EOF while parsing a list"));
  if (*c == ']') {
    bump();
    leave();
    return {};
  }
  if (*c == ',') {
    bump();
    c = peek();
    if (c && *c == ']') return std::unexpected(peek_error("trailing comma"));
  }
  return std::unexpected(peek_error("trailing characters"));
}

// On true the cursor stands on the key's opening quote, so read_string and then read_colon can
// follow at once.
std::expected<bool, JsonError> PullReader::has_next_key(bool& first) {
  auto c = peek();
  if (!c) return std::unexpected(peek_error("EOF while parsing an object"));
  if (*c == '}') return false;
  if (first) {
    first = false;
    if (*c != '"') return std::unexpected(peek_error("key must be a string"));
    return true;
  }
  if (*c != ',') return std::unexpected(peek_error("expected `,` or `}`"));
  bump();
  c = peek();
  if (!c) return std::unexpected(peek_error("EOF while parsing a value"));
  if (*c == '"') return true;
  if (*c == '}') return std::unexpected(peek_error("trailing comma"));
  return std::unexpected(peek_error("key must be a string"));
}

std::expected<void, JsonError> PullReader::read_colon() {
  auto c = peek();
  if (!c) return std::unexpected(peek_error("EOF while parsing an object"));
  if (*c != ':') return std::unexpected(peek_error("expected `:`"));
  bump();
  return {};
}

std::expected<void, JsonError> PullReader::end_object() {
  auto c = peek();
  if (!c) return std::unexpected(peek_error("EOF while parsing an object"));
  if (*c == '}') {
    bump();
    leave();
    return {};
  }
  if (*c == ',') return std::unexpected(peek_error("trailing comma"));
  return std::unexpected(peek_error("trailing characters"));
}

std::expected<void, JsonError> PullReader::end_of_text() {
  if (peek()) return std::unexpected(peek_error("trailing characters"));
  return {};
}

// One scalar, or the opening of a container (counted; the caller walks its contents).
std::expected<void, JsonError> PullReader::skip_one() {
  auto c = peek();
  if (!c) return std::unexpected(peek_error("EOF while parsing a value"));
  switch (*c) {
    case 'n':
      return read_literal("null");
    case 't':
      return read_literal("true");
    case 'f':
      return read_literal("false");
    case '"': {
      auto s = read_string();
      if (!s) return std::unexpected(s.error());
      return {};
    }
    case '[':
    case '{':
      // The bracket is consumed before the depth test, so the error's offset lies just past the
      // container that was one too many.
      bump();
      return enter();
    default:
      if (*c == '-' || is_digit(*c)) {
        auto n = read_number();
        if (!n) return std::unexpected(n.error());
        return {};
      }
      return std::unexpected(peek_error("expected value"));
  }
}

std::expected<void, JsonError> PullReader::skip_value() {
  // An explicit stack of open containers: true for an object. The depth bound keeps it small.
  std::string open;
  bool first = true;
  for (;;) {
    if (auto c = peek(); c && (*c == '[' || *c == '{')) open.push_back(*c == '{' ? '{' : '[');
    if (auto r = skip_one(); !r) return r;
    // The last byte consumed tells what skip_one did: a scalar ends in a quote, a letter or a
    // digit, so a bracket or brace here means a container was opened.
    if (!open.empty() && (text_[pos_ - 1] == '[' || text_[pos_ - 1] == '{')) {
      first = true;
    } else if (open.empty()) {
      return {};
    }
    // Move on to the next value to skip, closing every container that ends here.
    for (;;) {
      if (open.back() == '[') {
        auto more = has_next_element(first);
        if (!more) return std::unexpected(more.error());
        if (*more) break;
        bump();
        leave();
      } else {
        auto more = has_next_key(first);
        if (!more) return std::unexpected(more.error());
        if (*more) {
          if (auto k = read_string(); !k) return std::unexpected(k.error());
          if (auto r = read_colon(); !r) return r;
          break;
        }
        bump();
        leave();
      }
      open.pop_back();
      // The closed container was itself a member of the one around it, so a comma or the end must
      // follow there. In `[[],1]` the flag is true inside the inner array and false again from
      // here, and the comma before 1 is accepted.
      first = false;
      if (open.empty()) return {};
    }
  }
}

std::expected<std::string_view, JsonError> PullReader::capture_value() {
  // Passes leading whitespace, so that the view starts at the value itself. Empty text is left for
  // skip_value to report.
  peek();
  const std::size_t start = pos_;
  if (auto r = skip_value(); !r) return std::unexpected(r.error());
  return text_.substr(start, pos_ - start);
}

}  // namespace facilities::json
