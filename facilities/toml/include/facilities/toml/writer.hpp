#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace facilities::toml {

// The small TOML writer of the configuration files: keys come out exactly in the order they
// are written, strings as basic strings with escapes, and tables as headers. The caller
// writes the plain keys of a table before its sub-tables, as TOML requires.
class TomlWriter {
 public:
  void string(std::string_view key, std::string_view value);
  void boolean(std::string_view key, bool value);
  void integer(std::string_view key, std::uint64_t value);
  // Lines another writer made for the current table, each ending in a newline.
  void raw(std::string_view lines) { out_ += lines; }
  // `key = []`.
  void empty_array(std::string_view key);
  // `[a.b]` (or `[[a.b]]` for an element of an array of tables), preceded by a blank line
  // unless it is the first line of the text.
  void table(std::initializer_list<std::string_view> path);
  void array_table(std::initializer_list<std::string_view> path);

  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void key(std::string_view key);
  void header(std::initializer_list<std::string_view> path, bool array);
  std::string out_;
};

// A key as TOML writes it: bare when it is made of ASCII letters, digits, '-' and '_',
// else a quoted basic string.
std::string toml_key(std::string_view key);
// A basic string with quotes; '"', '\\' and control characters escaped.
std::string toml_string(std::string_view value);

}  // namespace facilities::toml
