#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qm2::git {

// Text files up to this size get their text from decode_file_text.
inline constexpr std::uint64_t TEXT_PREVIEW_LIMIT = 2 * 1024 * 1024;

// The part of the last component after its last dot; none for ".name", "..", a name without a
// dot, or an extension that is not UTF-8. "name." has an empty extension.
std::optional<std::string> path_extension(const std::filesystem::path& path);
// The same of a last component given as its text, for callers that hold no path.
std::optional<std::string> name_extension(std::string_view name);

// True when the lower-cased extension is one of the binary extensions, or "spine".
bool is_binary_extension(const std::filesystem::path& path);
// The same of a last component given as its text.
bool is_binary_name(std::string_view name);
// A binary extension (without "spine"), or a zero byte in the first 8,192 bytes.
bool looks_binary(const std::filesystem::path& path, std::string_view bytes);
// As looks_binary, but a UTF-16 byte-order mark makes a file text (and "spine" binary).
bool is_binary_file(const std::filesystem::path& path, std::string_view bytes);

// How many bytes of a file's start the content checks look at.
inline constexpr std::size_t kBinaryHeadBytes = 8192;
// Up to `limit` bytes from the start of the regular file at `p` (a link is not followed, and
// nothing that is not a regular file is read: opening a FIFO or a device could block); nothing
// when it cannot be read.
std::optional<std::string> read_file_head(const std::filesystem::path& p, std::size_t limit);
// The binary flag of a working-tree entry named `name` whose file is at hand at `file`:
// is_binary_file of its first kBinaryHeadBytes, the same check a file read at a revision gets,
// so that an entry the extension list does not name but whose head holds a zero byte is binary
// too. A link is judged by its own text, which is what a revision holds of it (a read of the
// link at a revision gives the same answer), never by what it leads to. A file that cannot be
// read (a FIFO, a device) is judged by is_binary_name alone.
bool is_binary_at(const std::filesystem::path& file, std::string_view name);

struct FileText {
  std::optional<std::string> text;  // text files within TEXT_PREVIEW_LIMIT only
  std::uint64_t size = 0;
  bool is_binary = false;
  friend bool operator==(const FileText&, const FileText&) = default;
};

// Binary by extension or content, else UTF-16 (with mark, strictly decoded, no U+0000) or
// UTF-8 text; invalid UTF-8 is binary.
FileText decode_file_text(const std::filesystem::path& path, std::string bytes);

// decode_file_text over content that arrives in pieces, holding at most TEXT_PREVIEW_LIMIT + 1
// bytes however long the content is: the NUL test of the head, UTF-8 and UTF-16 are checked
// as the bytes pass, so the answer equals decode_file_text of the whole content.
class FileTextScanner {
 public:
  explicit FileTextScanner(std::filesystem::path path);
  void feed(std::string_view bytes);
  FileText finish() &&;

 private:
  std::filesystem::path path_;
  std::string kept_;
  std::uint64_t size_ = 0;
  bool zero_in_head_ = false;
  // UTF-8: bytes still expected in the current sequence, and the range of the next one.
  bool utf8_ok_ = true;
  int utf8_need_ = 0;
  unsigned char utf8_low_ = 0x80, utf8_high_ = 0xBF;
  // UTF-16 after a mark: the byte of a half unit, a high surrogate waiting for its low one.
  bool utf16_ok_ = false;
  bool utf16_little_ = false;
  std::optional<unsigned char> utf16_half_;
  bool utf16_high_pending_ = false;
  unsigned char mark_[2] = {0, 0};
  void feed_utf8(unsigned char b);
  void feed_utf16(unsigned char b);
};

// The application/* types that hold text.
bool is_text_application_mime(std::string_view mime);

}  // namespace qm2::git
