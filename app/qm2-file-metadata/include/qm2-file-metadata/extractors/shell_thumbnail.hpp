#pragma once

#include <chrono>
#include <filesystem>
#include <vector>

#include "qm2-core/file_metadata.hpp"

namespace qm2::file_metadata {

// A freedesktop thumbnailer: the MIME types it serves and its Exec line.
struct Thumbnailer {
  std::vector<std::string> mime_types;
  std::string exec;
  std::filesystem::path source;  // the .thumbnailer file
};

// The thumbnailers of $XDG_DATA_HOME and $XDG_DATA_DIRS ("thumbnailers" folders), earlier
// folders first. Unreadable or incomplete entries are skipped.
std::vector<Thumbnailer> find_thumbnailers();

// The Exec line as an argument vector, without a shell: %i input path, %u its file: URI,
// %o output path, %s size, %% a percent sign; double quotes group, backslash escapes.
std::vector<std::string> thumbnailer_argv(std::string_view exec, const std::filesystem::path& input,
                                          const std::filesystem::path& output, std::uint32_t size);

struct ShellThumbnailOptions {
  std::chrono::seconds timeout{30};
  // Where to look; find_thumbnailers() when empty.
  std::optional<std::vector<Thumbnailer>> thumbnailers;
};

// Thumbnails drawn by the desktop's thumbnailers for fonts, documents, HEIF images and the
// like. The file's MIME type comes from its content and name (GIO); the first thumbnailer
// for it runs in a process group of its own and is killed with it at the time-out. Errors:
// "shell thumbnail: no thumbnailer for " + MIME; "shell thumbnail timed out (handler did not
// return)"; "shell thumbnail: " + the thumbnailer's failure.
core::ExtractResult<core::Extraction> shell_thumbnail(std::span<const std::uint8_t> bytes,
                                                      std::uint32_t size,
                                                      std::string_view extension,
                                                      std::string_view path,
                                                      const ShellThumbnailOptions& options = {});

class ShellThumbnailExtractor final : public core::Extractor {
 public:
  explicit ShellThumbnailExtractor(ShellThumbnailOptions options = {})
      : options_(std::move(options)) {}
  std::vector<std::string> extensions() const override {
    return {"ttf",  "otf", "ttc",  "otc", "lnk",  "sldprt", "sldasm", "slddrw", "heic",
            "heif", "doc", "docx", "xls", "xlsx", "ppt",    "pptx",   "pur"};
  }
  core::ExtractResult<core::Extraction> extract(std::span<const std::uint8_t> bytes,
                                                std::uint32_t max_size, std::string_view extension,
                                                std::string_view path) const override {
    return shell_thumbnail(bytes, max_size, extension, path, options_);
  }

 private:
  ShellThumbnailOptions options_;
};

}  // namespace qm2::file_metadata
