#pragma once

#include "qm2-file-metadata/extractors/shell_thumbnail.hpp"

namespace qm2::file_metadata {

// The last complete PNG stream inside a design tool's file (found by its signature and IEND
// chunk), else the desktop thumbnailers' picture. Thumbnail only.
class EmbeddedPngExtractor final : public core::Extractor {
 public:
  explicit EmbeddedPngExtractor(ShellThumbnailOptions shell = {}) : shell_(std::move(shell)) {}
  std::vector<std::string> extensions() const override {
    return {"afdesign", "afphoto", "afpub", "af", "fig", "orbx", "xd", "sbsar"};
  }
  core::ExtractResult<core::Extraction> extract(std::span<const std::uint8_t> bytes,
                                                std::uint32_t max_size, std::string_view extension,
                                                std::string_view path) const override;

 private:
  ShellThumbnailOptions shell_;
};

// The preview a FreeCAD project (a ZIP archive) carries under thumbnails/, else the desktop
// thumbnailers' picture; "no FreeCAD thumbnail: " + the reason when both fail.
class FreeCadExtractor final : public core::Extractor {
 public:
  explicit FreeCadExtractor(ShellThumbnailOptions shell = {}) : shell_(std::move(shell)) {}
  std::vector<std::string> extensions() const override { return {"fcstd", "fcstd1"}; }
  core::ExtractResult<core::Extraction> extract(std::span<const std::uint8_t> bytes,
                                                std::uint32_t max_size, std::string_view extension,
                                                std::string_view path) const override;

 private:
  ShellThumbnailOptions shell_;
};

}  // namespace qm2::file_metadata
