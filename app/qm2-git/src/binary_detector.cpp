/*
 * Decides whether content counts as text or binary, and gives text back as UTF-8 for a preview.
 * decode_file_text judges a whole buffer; FileTextScanner takes the same bytes piece by piece and
 * carries half-read characters from one feed to the next until finish gives the verdict. Both ask
 * the extension first, then look for a UTF-16 mark, a NUL in the head and strict UTF-8.
 * is_binary_at needs only the name and the head of a file on disk.
 */
#include "qm2-git/binary_detector.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "facilities/text/lowercase.hpp"
#include "facilities/text/utf8_lossy.hpp"
#include "qm2-file-metadata/binary_extensions.hpp"

namespace qm2::git {
namespace {

std::optional<std::string> lower_extension(const std::filesystem::path& path) {
  auto ext = path_extension(path);
  if (!ext) return std::nullopt;
  return facilities::text::unicode_lowercase(*ext);
}

bool zero_in_head(std::string_view bytes) {
  return bytes.substr(0, kBinaryHeadBytes).find('\0') != std::string_view::npos;
}

// Expects a Unicode scalar value: decode_utf16 keeps lone surrogates away, nothing here does. Each
// further byte carries six bits, so U+20AC becomes E2 82 AC.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// Strict UTF-16 after the mark; nothing on an unpaired surrogate.
std::optional<std::string> decode_utf16(std::string_view bytes, bool little) {
  std::string out;
  // The caller must have seen the two-byte mark: with fewer than two bytes the subtraction would
  // wrap. The division would silently drop an odd last byte, so decode_file_text passes even
  // lengths only.
  const std::size_t units = (bytes.size() - 2) / 2;
  auto unit = [&](std::size_t i) -> char16_t {
    const auto a = static_cast<unsigned char>(bytes[2 + 2 * i]);
    const auto b = static_cast<unsigned char>(bytes[3 + 2 * i]);
    return static_cast<char16_t>(little ? (a | (b << 8)) : ((a << 8) | b));
  };
  for (std::size_t i = 0; i < units; ++i) {
    const char16_t u = unit(i);
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 1 >= units) return std::nullopt;
      const char16_t low = unit(i + 1);
      if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
      // Each half of the pair gives ten bits: D83D DE00 is 0x10000 + (0x3D << 10) + 0x200 =
      // U+1F600.
      append_utf8(out, 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (low - 0xDC00));
      ++i;
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      return std::nullopt;
    } else {
      append_utf8(out, u);
    }
  }
  return out;
}

bool has_utf16_mark(std::string_view b) {
  return b.size() >= 2 &&
         ((b[0] == '\xFF' && b[1] == '\xFE') || (b[0] == '\xFE' && b[1] == '\xFF'));
}

}  // namespace

std::optional<std::string> path_extension(const std::filesystem::path& path) {
  return name_extension(path.filename().native());
}

// The part after the last dot: "a.tar.gz" gives "gz", "name." an empty extension, ".bashrc" none.
// ".." needs its own test because its last dot is not at position 0.
std::optional<std::string> name_extension(std::string_view name) {
  if (name.empty() || name == "..") return std::nullopt;
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  std::string ext(name.substr(dot + 1));
  if (!facilities::text::is_valid_utf8(ext)) return std::nullopt;
  return ext;
}

bool is_binary_extension(const std::filesystem::path& path) {
  return is_binary_name(path.filename().native());
}

bool is_binary_name(std::string_view name) {
  auto ext = name_extension(name);
  if (!ext) return false;
  const std::string lower = facilities::text::unicode_lowercase(*ext);
  // "spine" counts as binary here on top of the shared list; looks_binary asks the shared list
  // alone.
  return file_metadata::is_binary_extension(lower) || lower == "spine";
}

bool looks_binary(const std::filesystem::path& path, std::string_view bytes) {
  const auto ext = lower_extension(path);
  return (ext && file_metadata::is_binary_extension(*ext)) || zero_in_head(bytes);
}

// The mark is tested before the NUL search because UTF-16 text holds a zero byte for every ASCII
// character and would otherwise be taken for binary.
bool is_binary_file(const std::filesystem::path& path, std::string_view bytes) {
  if (is_binary_extension(path)) return true;
  if (has_utf16_mark(bytes)) return false;
  return looks_binary(path, bytes);
}

std::optional<std::string> read_file_head(const std::filesystem::path& p, std::size_t limit) {
  // Looked at before the open too: even a non-blocking open of a FIFO counts as its reader.
  struct stat before {};
  if (::lstat(p.c_str(), &before) != 0 || !S_ISREG(before.st_mode)) return std::nullopt;
  // The entry can change after the lstat: O_NOFOLLOW then refuses a link, and O_NONBLOCK keeps the
  // open from waiting on a FIFO.
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  // Asks again on the descriptor, which can no longer be swapped for something else.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  std::string out(limit, '\0');
  std::size_t got = 0;
  // A read may return fewer bytes than asked, so it repeats until the limit or the end. An error
  // other than EINTR also stops it, and the bytes read so far are returned.
  while (got < limit) {
    const auto n = ::read(fd, out.data() + got, limit - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  out.resize(got);
  return out;
}

namespace {

// Up to `limit` bytes of the text the link at `p` holds; none when `p` is no link.
std::optional<std::string> read_link_text(const std::filesystem::path& p, std::size_t limit) {
  std::string out(limit, '\0');
  // readlink adds no terminator and cuts a longer text at the buffer size, so the returned count
  // alone gives the length.
  const auto n = ::readlink(p.c_str(), out.data(), out.size());
  if (n < 0) return std::nullopt;
  out.resize(static_cast<std::size_t>(n));
  return out;
}

}  // namespace

// The name and the file are separate: the extension comes from `name`, the bytes from `file`. What
// is neither a readable regular file nor a link counts as not binary unless its name says
// otherwise.
bool is_binary_at(const std::filesystem::path& file, std::string_view name) {
  if (is_binary_name(name)) return true;
  auto head = read_file_head(file, kBinaryHeadBytes);
  // A link is committed as the text it holds: that text is judged, as a read of the link at a
  // revision judges it, never the file it leads to.
  if (!head) head = read_link_text(file, kBinaryHeadBytes);
  if (!head) return false;
  return is_binary_file(std::filesystem::path(std::string(name)), *head);
}

FileText decode_file_text(const std::filesystem::path& path, std::string bytes) {
  const std::uint64_t size = bytes.size();
  if (is_binary_extension(path)) return {std::nullopt, size, true};
  std::optional<std::string> text;
  // UTF-16 that has an odd length, an unpaired surrogate or a NUL character leaves `text` empty
  // and falls through to the tests below. There it ends as binary, since FF and FE never occur in
  // UTF-8.
  if (has_utf16_mark(bytes) && bytes.size() % 2 == 0) {
    auto decoded = decode_utf16(bytes, bytes[0] == '\xFF');
    if (decoded && decoded->find('\0') == std::string::npos) text = std::move(decoded);
  }
  if (!text) {
    if (looks_binary(path, bytes)) return {std::nullopt, size, true};
    if (!facilities::text::is_valid_utf8(bytes)) return {std::nullopt, size, true};
    text = std::move(bytes);
  }
  // The limit applies to the raw bytes, not the decoded text. A larger file is still reported as
  // text, with its size but no content.
  if (size > TEXT_PREVIEW_LIMIT) text.reset();
  return {std::move(text), size, false};
}

FileTextScanner::FileTextScanner(std::filesystem::path path) : path_(std::move(path)) {}

// A state machine over single bytes: utf8_need_ counts the continuation bytes still due, and
// utf8_low_ to utf8_high_ is the range the next one must lie in. E0 80 fails because E0 raises the
// lower bound to A0.
void FileTextScanner::feed_utf8(unsigned char b) {
  if (utf8_need_ == 0) {
    if (b < 0x80) return;
    utf8_low_ = 0x80;
    utf8_high_ = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      utf8_need_ = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
      utf8_need_ = 2;
      if (b == 0xE0) utf8_low_ = 0xA0;   // no overlong forms
      if (b == 0xED) utf8_high_ = 0x9F;  // no surrogates
    } else if (b >= 0xF0 && b <= 0xF4) {
      utf8_need_ = 3;
      if (b == 0xF0) utf8_low_ = 0x90;
      if (b == 0xF4) utf8_high_ = 0x8F;  // nothing above U+10FFFF
    } else {
      utf8_ok_ = false;
    }
    return;
  }
  if (b < utf8_low_ || b > utf8_high_) {
    utf8_ok_ = false;
    return;
  }
  // Only the first continuation byte has a narrowed range; later ones take 80 to BF.
  utf8_low_ = 0x80;
  utf8_high_ = 0xBF;
  --utf8_need_;
}

// Joins two bytes to a unit, keeping the first in utf16_half_ when a piece ends between them. A
// high surrogate must be followed by a low one; a zero unit rules text out, as the NUL search in
// decode_file_text does.
void FileTextScanner::feed_utf16(unsigned char b) {
  if (!utf16_half_) {
    utf16_half_ = b;
    return;
  }
  const unsigned a = *utf16_half_;
  utf16_half_.reset();
  const char16_t u = static_cast<char16_t>(utf16_little_ ? (a | (b << 8)) : ((a << 8) | b));
  if (utf16_high_pending_) {
    utf16_high_pending_ = false;
    if (u < 0xDC00 || u > 0xDFFF) utf16_ok_ = false;
    return;
  }
  if (u >= 0xD800 && u <= 0xDBFF)
    utf16_high_pending_ = true;
  else if ((u >= 0xDC00 && u <= 0xDFFF) || u == 0)
    utf16_ok_ = false;
}

void FileTextScanner::feed(std::string_view bytes) {
  // Keeps at most one byte more than the limit, so a stream within the limit is held whole for
  // finish, while memory stays bounded for a longer one. The test also keeps the subtraction from
  // wrapping.
  if (kept_.size() <= TEXT_PREVIEW_LIMIT)
    kept_.append(bytes.substr(0, TEXT_PREVIEW_LIMIT + 1 - kept_.size()));
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  // The head: the mark and the NUL test, byte by byte.
  for (; i < n && size_ < 8192; ++i, ++size_) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    if (size_ < 2) {
      mark_[size_] = b;
      // Only the second byte settles whether there is a mark and which byte order it gives; the
      // mark itself is not fed to feed_utf16.
      if (size_ == 1) {
        utf16_little_ = mark_[0] == 0xFF && mark_[1] == 0xFE;
        utf16_ok_ = utf16_little_ || (mark_[0] == 0xFE && mark_[1] == 0xFF);
      }
    } else if (utf16_ok_) {
      feed_utf16(b);
    }
    if (b == 0) zero_in_head_ = true;
    if (utf8_ok_) feed_utf8(b);
  }
  if (i == n) return;
  size_ += n - i;
  if (utf16_ok_) {
    for (; i < n; ++i) {
      const auto b = static_cast<unsigned char>(bytes[i]);
      feed_utf16(b);
      if (utf8_ok_) feed_utf8(b);
    }
    return;
  }
  // Past the head only UTF-8 is left to check; runs of ASCII pass 32, then eight bytes at a
  // time.
  while (i < n && utf8_ok_) {
    // Blocks may be skipped only between characters: inside an unfinished sequence an ASCII byte
    // is an error that feed_utf8 has to see.
    if (utf8_need_ == 0) {
      while (i + 32 <= n) {
        std::uint64_t words[4];
        std::memcpy(words, bytes.data() + i, 32);
        // The mask picks the top bit of each byte, which is set in every non-ASCII byte. One hit
        // leaves the block to the eight-byte steps and then to feed_utf8.
        if ((words[0] | words[1] | words[2] | words[3]) & 0x8080808080808080ull) break;
        i += 32;
      }
      while (i + 8 <= n) {
        std::uint64_t word;
        std::memcpy(&word, bytes.data() + i, 8);
        if (word & 0x8080808080808080ull) break;
        i += 8;
      }
      if (i == n) break;
    }
    feed_utf8(static_cast<unsigned char>(bytes[i]));
    ++i;
  }
}

FileText FileTextScanner::finish() && {
  // Within the limit kept_ is the complete stream, so the whole-buffer route decides and can
  // return the text. Past it only the verdict and the size come back.
  if (size_ <= TEXT_PREVIEW_LIMIT) return decode_file_text(path_, std::move(kept_));
  if (is_binary_extension(path_)) return {std::nullopt, size_, true};
  // A stream ending in half a unit or after a high surrogate is not complete UTF-16.
  const bool utf16_text = utf16_ok_ && !utf16_half_ && !utf16_high_pending_;
  if (utf16_text) return {std::nullopt, size_, false};
  if (looks_binary(path_, std::string_view(kept_).substr(0, 8192)) || zero_in_head_)
    return {std::nullopt, size_, true};
  // A sequence cut off by the end of the stream leaves utf8_need_ above zero and makes the file
  // binary.
  const bool utf8_text = utf8_ok_ && utf8_need_ == 0;
  return {std::nullopt, size_, !utf8_text};
}

// Compares the whole text exactly: "application/json; charset=utf-8" does not match.
bool is_text_application_mime(std::string_view mime) {
  for (std::string_view t :
       {"application/xml", "application/json", "application/x-sh", "application/x-yaml",
        "application/xhtml+xml", "application/javascript"}) {
    if (mime == t) return true;
  }
  return false;
}

}  // namespace qm2::git
