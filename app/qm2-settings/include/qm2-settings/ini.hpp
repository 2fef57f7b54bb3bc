#pragma once

// INI text files that people also edit by hand: read into lines, look up, set or remove
// single keys, and write back with every untouched line exactly as it was.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace qm2::settings {

struct IniError {
  enum class Kind {
    Io,            // reading or writing the file failed: `code`
    InvalidInput,  // a section, key or value holds a line break, which would inject lines
  };
  Kind kind = Kind::Io;
  std::error_code code;
  std::string message;
};

struct IniLine {
  std::string text;    // without its terminator
  std::string ending;  // "\n", "\r\n", or "" for a final line without one
};

struct IniDocument {
  std::vector<IniLine> lines;
  std::string default_ending = "\n";  // given to added lines and to an unterminated last line
};

IniDocument ini_parse(std::string_view text);
// Any failure (missing, unreadable, not UTF-8) gives the empty document.
IniDocument ini_read_lenient(const std::filesystem::path& path);
// Only a missing file gives the empty document; every other failure (not UTF-8 included) is
// returned, and the caller writes nothing.
std::expected<IniDocument, IniError> ini_read_for_update(const std::filesystem::path& path);

// The value of the first entry of `key` in the first section named `section` (both compared
// ASCII-case-insensitively), inline comment removed and trimmed; none when absent.
std::optional<std::string> ini_get(const IniDocument& doc, std::string_view section,
                                   std::string_view key);
// Sets the key, keeping the line's key spelling, inline comment and ending; adds the entry
// (and the section) when missing. Error InvalidInput when section, key or value holds CR or
// LF or is not valid UTF-8; the document is then unchanged.
std::expected<void, IniError> ini_set(IniDocument& doc, std::string_view section,
                                      std::string_view key, std::string_view value);
// Removes every entry of the key in the first section of that name.
void ini_remove(IniDocument& doc, std::string_view section, std::string_view key);
std::string ini_render(const IniDocument& doc);
// Writes the rendered text through a temporary file in the same folder, renamed over `path`
// (never truncated in place). An empty document creates no file where none exists.
std::expected<void, IniError> ini_write(const IniDocument& doc, const std::filesystem::path& path);

}  // namespace qm2::settings
