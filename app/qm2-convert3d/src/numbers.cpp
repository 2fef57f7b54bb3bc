/*
 * Parses a whole token as a double or a float through one shared template. The sign is cut off
 * first; the rest is compared with the words for infinity and NaN, then checked against a strict
 * decimal grammar, and only then handed to std::from_chars, which ignores the locale.
 */
#include "numbers.hpp"

#include <charconv>
#include <cmath>
#include <limits>

namespace qm2::convert3d {
namespace {

// Only `a` is lowered, so `b` must be given in lower case.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != b[i]) return false;
  }
  return true;
}

// Strips the sign; returns the word's value for inf/nan, nullopt otherwise.
std::optional<double> special_word(std::string_view body, bool negative) {
  if (iequals(body, "inf") || iequals(body, "infinity")) {
    return negative ? -std::numeric_limits<double>::infinity()
                    : std::numeric_limits<double>::infinity();
  }
  if (iequals(body, "nan")) return std::numeric_limits<double>::quiet_NaN();
  return std::nullopt;
}

// Only the plain decimal grammar: from_chars alone would also take "nan(...)" forms.
bool plain_decimal(std::string_view s) {
  std::size_t i = 0;
  // Counts digits on both sides of the dot, so "5." and ".5" pass while "." fails.
  std::size_t digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++exp_digits;
    // An exponent needs a digit: "1e" and "1e+" are refused.
    if (exp_digits == 0) return false;
  }
  return i == s.size();
}

// from_chars takes no leading plus, hence the sign handling here: "-2.5" is parsed as 2.5 and
// negated at the end. Just one sign is removed, so "+-5" fails the grammar check. Parsing straight
// into T rounds once.
template <typename T>
std::optional<T> parse(std::string_view token) {
  bool negative = false;
  std::string_view body = token;
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  if (auto word = special_word(body, negative)) return static_cast<T>(*word);
  if (!plain_decimal(body)) return std::nullopt;
  T value{};
  auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value);
  if (ec == std::errc::result_out_of_range) {
    // Overflow rounds to infinity, underflow to zero, as nearest rounding would.
    double wide = 0;
    // For a float the value may still fit a double, which then shows the direction: "1e-50" reads
    // as a tiny double and becomes zero in the cast.
    auto r = std::from_chars(body.data(), body.data() + body.size(), wide);
    if (r.ec == std::errc::result_out_of_range) {
      bool huge = false;
      for (char c : body) {
        if (c == 'e' || c == 'E') break;
        if (c >= '1' && c <= '9') huge = true;
      }
      // Decide by the exponent sign: a negative exponent underflows.
      auto e = body.find_first_of("eE");
      bool neg_exp = e != std::string_view::npos && e + 1 < body.size() && body[e + 1] == '-';
      // Reached when even a double is out of range: "1e400" has a non-zero digit and no minus in
      // its exponent, so it becomes infinity, while "1e-400" becomes 0.
      wide = (huge && !neg_exp) ? std::numeric_limits<double>::infinity() : 0.0;
    }
    value = static_cast<T>(wide);
  } else if (ec != std::errc() || end != body.data() + body.size()) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

}  // namespace

std::optional<double> parse_number_f64(std::string_view token) { return parse<double>(token); }
std::optional<float> parse_number_f32(std::string_view token) { return parse<float>(token); }

}  // namespace qm2::convert3d
