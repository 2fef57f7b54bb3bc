#include "qm2-core/file_metadata.hpp"

#include <sys/stat.h>

#include <functional>

#include "facilities/json/lossy_dump.hpp"
#include "facilities/text/utf8_lossy.hpp"

namespace qm2::core {

namespace {

bool is_null_revision(std::string_view rev) {
  return !rev.empty() && rev.find_first_not_of('0') == std::string_view::npos;
}

}  // namespace

std::string path_with_slashes(std::string_view path) {
  std::string out = facilities::text::utf8_lossy(path);
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  return out;
}

std::string path_with_slashes(const std::filesystem::path& path) {
  return path_with_slashes(std::string_view(path.native()));
}

std::string working_copy_stamp(std::uint64_t size, std::int64_t mtime_ms) {
  return std::to_string(size) + "_" + std::to_string(mtime_ms < 0 ? 0 : mtime_ms);
}

std::optional<ContentRef> ContentRef::version(std::string rev, std::string_view path) {
  if (is_null_revision(rev)) return std::nullopt;
  return ContentRef(Kind::Version, std::move(rev), path_with_slashes(path));
}

ContentRef ContentRef::blob(std::string oid) { return ContentRef(Kind::Blob, std::move(oid), {}); }

ContentRef ContentRef::working_copy_stamp(std::string stamp, std::string_view path) {
  return ContentRef(Kind::WorkingCopy, std::move(stamp), path_with_slashes(path));
}

std::optional<ContentRef> ContentRef::working_copy(const std::filesystem::path& file,
                                                   std::string_view rel_path) {
  struct stat st;
  if (::stat(file.c_str(), &st) != 0) return std::nullopt;
  std::int64_t ms = 0;
  if (st.st_mtim.tv_sec >= 0)
    ms = std::int64_t{st.st_mtim.tv_sec} * 1000 + st.st_mtim.tv_nsec / 1000000;
  return working_copy_stamp(core::working_copy_stamp(static_cast<std::uint64_t>(st.st_size), ms),
                            rel_path);
}

std::optional<ContentRef> ContentRef::parse(std::string_view text) {
  if (text.starts_with("ver:")) {
    auto rest = text.substr(4);
    auto bar = rest.find('|');
    if (bar == std::string_view::npos) return std::nullopt;
    return ContentRef(Kind::Version, std::string(rest.substr(0, bar)),
                      std::string(rest.substr(bar + 1)));
  }
  if (text.starts_with("blob:")) return ContentRef(Kind::Blob, std::string(text.substr(5)), {});
  if (text.starts_with("wc:")) {
    auto rest = text.substr(3);
    auto colon = rest.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    return ContentRef(Kind::WorkingCopy, std::string(rest.substr(0, colon)),
                      std::string(rest.substr(colon + 1)));
  }
  return std::nullopt;
}

std::string ContentRef::text() const {
  switch (kind_) {
    case Kind::Version:
      return "ver:" + first_ + "|" + second_;
    case Kind::Blob:
      return "blob:" + first_;
    case Kind::WorkingCopy:
      return "wc:" + first_ + ":" + second_;
  }
  return {};
}

std::string ContentRef::content_key() const {
  return kind_ == Kind::WorkingCopy ? first_ + ":" + second_ : first_;
}

std::string_view ContentRef::content_kind() const {
  return kind_ == Kind::WorkingCopy ? "workdir" : "version";
}

std::optional<std::string> ContentRef::committed_address() const {
  if (kind_ == Kind::WorkingCopy) return std::nullopt;
  return first_;
}

std::size_t ContentRefHash::operator()(const ContentRef& c) const {
  std::size_t h = std::hash<std::uint32_t>{}(static_cast<std::uint32_t>(c.kind()));
  h ^= std::hash<std::string>{}(c.first()) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
  if (c.kind() != ContentRef::Kind::Blob) {
    h ^= std::hash<std::string>{}(c.second()) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
  }
  return h;
}

std::string Resolution::text() const { return is_low() ? "low" : "high_" + std::to_string(size); }

ExtractError ExtractError::io(std::error_code code, std::string text) {
  if (text.empty()) text = code.message();
  return ExtractError(Kind::Io, std::move(text), code);
}

std::optional<std::error_code> ExtractError::source() const {
  if (kind_ == Kind::Io) return code_;
  return std::nullopt;
}

std::string ExtractError::display() const {
  switch (kind_) {
    case Kind::UnsupportedFormat:
      return "unsupported format";
    case Kind::ExtractorPanicked:
      return "extractor panicked";
    case Kind::ExtractorCrashed:
      return "extractor crashed";
    case Kind::Failed:
      return "extraction failed: " + message_;
    case Kind::Io:
      return "io error: " + message_;
  }
  return {};
}

std::string json_text(const Json& value) { return facilities::json::dump_lossy(value); }

std::string ExtractError::debug() const {
  switch (kind_) {
    case Kind::UnsupportedFormat:
      return "UnsupportedFormat";
    case Kind::ExtractorPanicked:
      return "ExtractorPanicked";
    case Kind::ExtractorCrashed:
      return "ExtractorCrashed";
    case Kind::Failed:
      return "Failed(" + json_text(Json(message_)) + ")";
    case Kind::Io:
      return "Io(" + json_text(Json(message_)) + ")";
  }
  return {};
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

void ExtractorRegistry::add_thumbnail(const ExtractorHandle& extractor) {
  for (const auto& ext : extractor->extensions()) thumbnail_[ascii_lower(ext)] = extractor;
}

void ExtractorRegistry::add_metadata(const ExtractorHandle& extractor) {
  for (const auto& ext : extractor->extensions()) metadata_[ascii_lower(ext)] = extractor;
}

ExtractorHandle ExtractorRegistry::thumbnail_extractor_for(std::string_view extension) const {
  auto it = thumbnail_.find(ascii_lower(extension));
  return it == thumbnail_.end() ? nullptr : it->second;
}

ExtractorHandle ExtractorRegistry::metadata_extractor_for(std::string_view extension) const {
  auto it = metadata_.find(ascii_lower(extension));
  return it == metadata_.end() ? nullptr : it->second;
}

bool has_extension(const ExtractorTable& table, std::string_view extension) {
  return table.contains(std::string(extension));
}

}  // namespace qm2::core
