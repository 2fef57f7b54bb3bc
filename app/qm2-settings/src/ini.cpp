/*
 * Keeps an INI file as a list of lines, and edits touch just the lines they concern. Lookups,
 * updates and removals go through find_entry, which relies on header_name and parse_entry to
 * classify a line, so they agree on what counts as an entry. An update runs as read, edit in
 * memory, render, then write to a temporary file that is renamed into place. Failures come back as
 * IniError values, except in the lenient read, which turns them into an empty document.
 */
#include "qm2-settings/ini.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <random>
#include <sstream>

#include "facilities/text/utf8_lossy.hpp"
#include "facilities/text/white_space.hpp"

namespace qm2::settings {

namespace fs = std::filesystem;

namespace {

using facilities::text::trim_white_space;
using facilities::text::trim_white_space_end;
using facilities::text::trim_white_space_start;
std::string_view trim(std::string_view s) { return trim_white_space(s); }
std::string_view trim_start(std::string_view s) { return trim_white_space_start(s); }
std::string_view trim_end(std::string_view s) { return trim_white_space_end(s); }

// Folds A to Z only; other bytes, including those of accented letters, must match exactly.
bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Blanks inside the brackets are dropped, so "[ git ]" names "git". The closing bracket must be
// the last non-blank character: "[git] ; note" is not a header.
std::optional<std::string_view> header_name(std::string_view text) {
  std::string_view t = trim(text);
  if (t.size() < 2 || t.front() != '[' || t.back() != ']') return std::nullopt;
  return trim(t.substr(1, t.size() - 2));
}

// The views point into the parsed line, so an Entry is valid only until that line's text changes.
struct Entry {
  std::string_view key;  // trimmed
  std::string_view value;
  std::string_view comment;  // including the blanks before the marker; may be empty
};

// Splits at the first equals sign: "a = b ; c" gives key "a", value "b" and comment " ; c". Blank
// lines, comment lines, lines starting with a bracket and lines without a key give none.
std::optional<Entry> parse_entry(std::string_view text) {
  if (header_name(text)) return std::nullopt;
  std::string_view lead = trim_start(text);
  if (lead.empty() || lead[0] == '#' || lead[0] == ';' || lead[0] == '[') return std::nullopt;
  auto eq = text.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  std::string_view key = trim(text.substr(0, eq));
  if (key.empty()) return std::nullopt;
  std::string_view raw = trim_start(text.substr(eq + 1));
  // A marker starts a comment only after a blank, so "b;c" stays whole. Starting at 1 keeps raw[i
  // - 1] in range and leaves a leading marker as part of the value.
  for (std::size_t i = 1; i < raw.size(); ++i) {
    if ((raw[i] == ';' || raw[i] == '#') && (raw[i - 1] == ' ' || raw[i - 1] == '\t')) {
      std::size_t j = i;
      while (j > 0 && (raw[j - 1] == ' ' || raw[j - 1] == '\t')) --j;
      return Entry{key, raw.substr(0, j), raw.substr(j)};
    }
  }
  return Entry{key, trim_end(raw), {}};
}

// Index of the entry line, or npos.
std::size_t find_entry(const IniDocument& doc, std::string_view section, std::string_view key) {
  bool inside = false;
  for (std::size_t i = 0; i < doc.lines.size(); ++i) {
    const std::string& t = doc.lines[i].text;
    if (auto h = header_name(t)) {
      // The next header ends the search, so a later section with the same name is not looked at.
      if (inside) return std::string::npos;
      inside = ascii_iequal(*h, section);
      continue;
    }
    if (!inside) continue;
    if (auto e = parse_entry(t); e && ascii_iequal(e->key, key)) return i;
  }
  return std::string::npos;
}

bool has_line_break(std::string_view s) {
  return s.find_first_of("\r\n") != std::string_view::npos;
}

IniError io_error(std::error_code ec, std::string what) {
  return IniError{IniError::Kind::Io, ec, std::move(what) + ": " + ec.message()};
}

std::expected<std::string, std::error_code> read_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::system_category()));
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // The error is saved before close, which may overwrite errno.
      std::error_code ec(errno, std::system_category());
      ::close(fd);
      return std::unexpected(ec);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace

IniDocument ini_parse(std::string_view text) {
  IniDocument doc;
  if (text.empty()) return doc;
  std::size_t start = 0;
  for (;;) {
    auto nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      // Text after the last newline becomes a line with an empty ending; a file that ends in a
      // newline gets no extra line.
      if (start < text.size()) doc.lines.push_back({std::string(text.substr(start)), ""});
      break;
    }
    std::string_view piece = text.substr(start, nl - start);
    if (!piece.empty() && piece.back() == '\r') {
      doc.lines.push_back({std::string(piece.substr(0, piece.size() - 1)), "\r\n"});
    } else {
      doc.lines.push_back({std::string(piece), "\n"});
    }
    start = nl + 1;
  }
  // The first line decides the ending for added lines, even if later lines differ.
  if (!doc.lines.empty() && doc.lines.front().ending == "\r\n") doc.default_ending = "\r\n";
  return doc;
}

IniDocument ini_read_lenient(const fs::path& path) {
  auto text = read_file(path);
  if (!text || !facilities::text::is_valid_utf8(*text)) return IniDocument{};
  return ini_parse(*text);
}

std::expected<IniDocument, IniError> ini_read_for_update(const fs::path& path) {
  auto text = read_file(path);
  if (!text) {
    if (text.error() == std::errc::no_such_file_or_directory) return IniDocument{};
    return std::unexpected(io_error(text.error(), "cannot read " + path.string()));
  }
  if (!facilities::text::is_valid_utf8(*text)) {
    return std::unexpected(IniError{IniError::Kind::Io,
                                    std::make_error_code(std::errc::illegal_byte_sequence),
                                    "stream did not contain valid UTF-8"});
  }
  return ini_parse(*text);
}

std::optional<std::string> ini_get(const IniDocument& doc, std::string_view section,
                                   std::string_view key) {
  std::size_t i = find_entry(doc, section, key);
  if (i == std::string::npos) return std::nullopt;
  // The entry can be dereferenced unchecked because find_entry returns only lines that parse_entry
  // accepted.
  return std::string(trim(parse_entry(doc.lines[i].text)->value));
}

std::expected<void, IniError> ini_set(IniDocument& doc, std::string_view section,
                                      std::string_view key, std::string_view value) {
  if (has_line_break(section) || has_line_break(key) || has_line_break(value)) {
    return std::unexpected(IniError{IniError::Kind::InvalidInput,
                                    std::make_error_code(std::errc::invalid_argument),
                                    "a settings section, key or value cannot hold a line break"});
  }
  // The file is read back only as UTF-8: one stray byte would make every later read of it
  // empty and every later update fail.
  if (!facilities::text::is_valid_utf8(section) || !facilities::text::is_valid_utf8(key) ||
      !facilities::text::is_valid_utf8(value)) {
    return std::unexpected(IniError{IniError::Kind::InvalidInput,
                                    std::make_error_code(std::errc::illegal_byte_sequence),
                                    "a settings section, key or value must be valid UTF-8"});
  }
  if (std::size_t i = find_entry(doc, section, key); i != std::string::npos) {
    // The views in e refer to the text being replaced, so the new string is built in full before
    // it is assigned. Setting 2 on "Port=1 ; x" gives "Port = 2 ; x".
    Entry e = *parse_entry(doc.lines[i].text);
    doc.lines[i].text = std::string(e.key) + " = " + std::string(value) + std::string(e.comment);
    return {};
  }
  const std::string entry = std::string(key) + " = " + std::string(value);
  // The first header of the section, then the last non-blank line up to the next header.
  std::size_t header = std::string::npos;
  for (std::size_t i = 0; i < doc.lines.size(); ++i) {
    if (auto h = header_name(doc.lines[i].text); h && ascii_iequal(*h, section)) {
      header = i;
      break;
    }
  }
  if (header != std::string::npos) {
    // The new entry goes after the section's last non-blank line, so blank lines before the next
    // header stay there. For "[a]", "x = 1", "", "[b]" the anchor is 1 and the entry is inserted
    // at index 2.
    std::size_t anchor = header;
    for (std::size_t i = header + 1; i < doc.lines.size(); ++i) {
      if (header_name(doc.lines[i].text)) break;
      if (!trim(doc.lines[i].text).empty()) anchor = i;
    }
    doc.lines.insert(doc.lines.begin() + static_cast<std::ptrdiff_t>(anchor + 1),
                     IniLine{entry, doc.default_ending});
    return {};
  }
  // A blank line separates the new section from earlier text; an empty document starts directly
  // with the header.
  if (!doc.lines.empty()) doc.lines.push_back({"", doc.default_ending});
  doc.lines.push_back({"[" + std::string(section) + "]", doc.default_ending});
  doc.lines.push_back({entry, doc.default_ending});
  return {};
}

void ini_remove(IniDocument& doc, std::string_view section, std::string_view key) {
  // Erasing shifts the later indexes, so each round searches afresh until no entry is left.
  for (;;) {
    std::size_t i = find_entry(doc, section, key);
    if (i == std::string::npos) return;
    doc.lines.erase(doc.lines.begin() + static_cast<std::ptrdiff_t>(i));
  }
}

std::string ini_render(const IniDocument& doc) {
  std::string out;
  for (const IniLine& l : doc.lines) {
    out += l.text;
    // Giving an unterminated line an ending keeps lines added after it from running into it.
    out += l.ending.empty() ? doc.default_ending : l.ending;
  }
  return out;
}

std::expected<void, IniError> ini_write(const IniDocument& doc, const fs::path& path) {
  const std::string text = ini_render(doc);
  std::error_code ec;
  // symlink_status does not follow links, so a dangling link counts as existing. An empty document
  // still replaces a file that is there.
  if (text.empty() && !fs::exists(fs::symlink_status(path, ec))) return {};
  if (path.has_parent_path()) {
    fs::create_directories(path.parent_path(), ec);
    if (ec) return std::unexpected(io_error(ec, "cannot create " + path.parent_path().string()));
  }
  // The process id and a random number make the temporary name distinct between writers, and
  // O_EXCL makes a clash fail instead of overwriting another file. Staying in the target's folder
  // lets rename work within one file system.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  fs::path tmp = path;
  tmp += ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(rng());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0)
    return std::unexpected(
        io_error(std::error_code(errno, std::system_category()), "cannot write " + path.string()));
  // Takes the error by value, so the cleanup calls cannot change it through errno.
  auto fail = [&](std::error_code e) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return std::unexpected(io_error(e, "cannot write " + path.string()));
  };
  std::size_t done = 0;
  // write may accept fewer bytes than asked, so the loop continues from the count done so far.
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(std::error_code(errno, std::system_category()));
    }
    done += static_cast<std::size_t>(n);
  }
  // The contents are flushed before the rename, so the final name does not come to refer to data
  // still unwritten.
  if (::fsync(fd) != 0) return fail(std::error_code(errno, std::system_category()));
  // A failed close is handled apart from fail, which would close the descriptor a second time.
  if (::close(fd) != 0) {
    std::error_code e(errno, std::system_category());
    ::unlink(tmp.c_str());
    return std::unexpected(io_error(e, "cannot write " + path.string()));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    std::error_code e(errno, std::system_category());
    ::unlink(tmp.c_str());
    return std::unexpected(io_error(e, "cannot replace " + path.string()));
  }
  return {};
}

}  // namespace qm2::settings
