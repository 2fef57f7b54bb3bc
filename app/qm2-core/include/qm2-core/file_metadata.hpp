#pragma once

// The keys under which thumbnails and file metadata are cached, the error every extraction
// reports, and the extractor interface with its registry. Shared by the file-metadata cache,
// its extractors, the worker pool and the commands.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "facilities/text/uuid.hpp"

namespace qm2::core {

using Json = nlohmann::ordered_json;

// What a thumbnail was made from. The text forms travel between the front end, the commands
// and the cache:
//   Version      "ver:" rev "|" path     a revision's file; only `rev` names the content
//   Blob         "blob:" oid              stored content by its object id
//   WorkingCopy  "wc:" stamp ":" path     a file on disk; stamp = size "_" mtime in ms
class ContentRef {
 public:
  enum class Kind : std::uint32_t { Version = 0, Blob = 1, WorkingCopy = 2 };

  // Absent for the null revision id (non-empty and all '0'); an empty id gives a key.
  static std::optional<ContentRef> version(std::string rev, std::string_view path);
  static ContentRef blob(std::string oid);
  static ContentRef working_copy_stamp(std::string stamp, std::string_view path);
  // Stats the file at `file`; absent when its metadata cannot be read.
  static std::optional<ContentRef> working_copy(const std::filesystem::path& file,
                                                std::string_view rel_path);
  // Absent when `text` is not a key (prefixes are exact and lower-case).
  static std::optional<ContentRef> parse(std::string_view text);

  Kind kind() const { return kind_; }
  // The revision id, object id or stamp.
  const std::string& first() const { return first_; }
  // The path of Version and WorkingCopy keys; empty for Blob.
  const std::string& second() const { return second_; }

  std::string text() const;
  // The `content_key` of cached renders: the address for Version and Blob, stamp ":" path
  // for a working-copy file.
  std::string content_key() const;
  // "version" or "workdir".
  std::string_view content_kind() const;
  // The committed address, for Version and Blob keys only.
  std::optional<std::string> committed_address() const;

  friend bool operator==(const ContentRef& a, const ContentRef& b) {
    return a.kind_ == b.kind_ && a.first_ == b.first_ &&
           (a.kind_ == Kind::Blob || a.second_ == b.second_);
  }

 private:
  ContentRef(Kind kind, std::string first, std::string second)
      : kind_(kind), first_(std::move(first)), second_(std::move(second)) {}
  Kind kind_;
  std::string first_;
  std::string second_;
};

using ThumbnailKey = ContentRef;

struct ContentRefHash {
  std::size_t operator()(const ContentRef& c) const;
};

// The compact JSON text of `value`. Texts from outside (file contents, tool output) need not
// be UTF-8: invalid bytes are written as U+FFFD, so this never throws.
std::string json_text(const Json& value);

// The text with every backslash replaced by a slash (invalid UTF-8 replaced by U+FFFD).
std::string path_with_slashes(std::string_view path);
std::string path_with_slashes(const std::filesystem::path& path);
inline std::string path_with_slashes(const std::string& path) {
  return path_with_slashes(std::string_view(path));
}
inline std::string path_with_slashes(const char* path) {
  return path_with_slashes(std::string_view(path));
}

// Stamp of a working-copy key: size "_" modification time in whole ms (0 before 1970).
std::string working_copy_stamp(std::uint64_t size, std::int64_t mtime_ms);

// Size of picture asked for: Low (256 pixels) or High with its pixel size.
struct Resolution {
  enum class Kind : std::uint8_t { Low, High };
  Kind kind = Kind::Low;
  std::uint32_t size = 0;  // High only

  static Resolution low() { return {}; }
  static Resolution high(std::uint32_t px) { return {Kind::High, px}; }
  bool is_low() const { return kind == Kind::Low; }
  std::uint32_t pixel_size() const { return is_low() ? 256 : size; }
  // "low" or "high_" + size.
  std::string text() const;
  friend bool operator==(const Resolution& a, const Resolution& b) {
    return a.kind == b.kind && (a.is_low() || a.size == b.size);
  }
};

// The file an override belongs to.
struct OverrideTarget {
  std::string rel_path;
  facilities::text::Uuid project;
  std::string project_text() const { return facilities::text::uuid_to_string(project); }
  std::string normalized_path() const { return path_with_slashes(rel_path); }
};

// The error of every extraction. Display texts:
//   UnsupportedFormat  "unsupported format"
//   ExtractorPanicked  "extractor panicked"
//   ExtractorCrashed   "extractor crashed"
//   Failed             "extraction failed: " + message
//   Io                 "io error: " + the I/O error's text
class ExtractError {
 public:
  enum class Kind : std::uint8_t {
    UnsupportedFormat,
    ExtractorPanicked,
    ExtractorCrashed,
    Failed,
    Io
  };

  static ExtractError unsupported() { return ExtractError(Kind::UnsupportedFormat, {}, {}); }
  static ExtractError panicked() { return ExtractError(Kind::ExtractorPanicked, {}, {}); }
  static ExtractError crashed() { return ExtractError(Kind::ExtractorCrashed, {}, {}); }
  static ExtractError failed(std::string message) {
    return ExtractError(Kind::Failed, std::move(message), {});
  }
  // An I/O error by its code; `text` replaces the code's own text when given.
  static ExtractError io(std::error_code code, std::string text = {});
  static ExtractError io_text(std::string text) {
    return io(std::make_error_code(std::errc::io_error), std::move(text));
  }

  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  // The inner I/O error (Io only).
  std::optional<std::error_code> source() const;
  std::string display() const;
  // Variant name, with the payload for Failed and Io: Failed("...") (invalid UTF-8 of the
  // message written as U+FFFD).
  std::string debug() const;

  friend bool operator==(const ExtractError&, const ExtractError&) = default;

 private:
  ExtractError(Kind kind, std::string message, std::error_code code)
      : kind_(kind), message_(std::move(message)), code_(code) {}
  Kind kind_;
  std::string message_;
  std::error_code code_;
};

template <class T>
using ExtractResult = std::expected<T, ExtractError>;

// An encoded thumbnail image.
struct Thumbnail {
  std::vector<std::uint8_t> bytes;
  std::string format;  // extension of the encoding, e.g. "webp"
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct Extraction {
  std::optional<Thumbnail> thumbnail;
  std::optional<Json> metadata;
  // Why no thumbnail came when the metadata was read all the same (its display text).
  std::optional<std::string> error = std::nullopt;
};

// One file-family extractor. Shared by all its extensions and called from many threads at
// once: `extract` must not rely on mutable state of its own.
class Extractor {
 public:
  virtual ~Extractor() = default;
  // Lower-case extensions without the dot.
  virtual std::vector<std::string> extensions() const = 0;
  // `bytes` is the whole file (untrusted), `max_size` the largest side in pixels, `extension`
  // as the caller gave it (any case), `path` the caller's path of the file.
  virtual ExtractResult<Extraction> extract(std::span<const std::uint8_t> bytes,
                                            std::uint32_t max_size, std::string_view extension,
                                            std::string_view path) const = 0;
};

using ExtractorHandle = std::shared_ptr<const Extractor>;
using ExtractorTable = std::unordered_map<std::string, ExtractorHandle>;

// Extension to extractor, one table for thumbnails and one for metadata. Filled at start-up,
// read-only afterwards (then safe for concurrent reads).
class ExtractorRegistry {
 public:
  // Registers every extension of the extractor, lower-cased; a later one replaces an earlier.
  void add_thumbnail(const ExtractorHandle& extractor);
  void add_metadata(const ExtractorHandle& extractor);

  ExtractorHandle thumbnail_extractor_for(std::string_view extension) const;
  ExtractorHandle metadata_extractor_for(std::string_view extension) const;

  const ExtractorTable& thumbnail_table() const { return thumbnail_; }
  const ExtractorTable& metadata_table() const { return metadata_; }

 private:
  ExtractorTable thumbnail_;
  ExtractorTable metadata_;
};

// True when the table has the extension exactly as given (callers lower-case first).
bool has_extension(const ExtractorTable& table, std::string_view extension);

// ASCII lower-casing, for extensions.
std::string ascii_lower(std::string_view text);

}  // namespace qm2::core
