/*
 * Helpers for settings taken from the environment: reading a variable as UTF-8 text, parsing a
 * decimal count, and writing a line to standard error. An unset variable and one that is not valid
 * UTF-8 both give nullopt.
 */
#include "vorn-base/env_text.hpp"

#include <unistd.h>

#include <cstdlib>

#include <facilities/text/utf8_lossy.hpp>

namespace vorn::base {

std::optional<std::string> read_env_text(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  std::string text(v);
  if (!facilities::text::is_valid_utf8(text)) return std::nullopt;
  return text;
}

std::expected<std::uint64_t, std::string_view> parse_trimmed_count(std::string_view text) {
  auto is_space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  if (text.empty()) return std::unexpected(std::string_view("empty value"));
  // One leading plus is dropped, so "+8" gives 8, while "+" and "++8" are invalid digits.
  if (text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::unexpected(std::string_view("invalid digit"));
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::unexpected(std::string_view("invalid digit"));
  }
  for (char c : text) {
    std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, so the value cannot wrap: after 1844674407370955161 a digit 5
    // still fits and gives UINT64_MAX, a 6 is refused.
    if (value > (UINT64_MAX - digit) / 10)
      return std::unexpected(std::string_view("number too large for 64 bits"));
    value = value * 10 + digit;
  }
  return value;
}

void write_stderr_line(std::string_view line) {
  std::string out(line);
  out.push_back('\n');
  std::size_t off = 0;
  while (off < out.size()) {
    ssize_t n = ::write(STDERR_FILENO, out.data() + off, out.size() - off);
    // A failed write drops the rest of the line.
    if (n <= 0) return;
    off += static_cast<std::size_t>(n);
  }
}

}  // namespace vorn::base
