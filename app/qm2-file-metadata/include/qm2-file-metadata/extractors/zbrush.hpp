#pragma once

#include "qm2-file-metadata/extractors/shell_thumbnail.hpp"

namespace qm2::file_metadata {

// The preview dimension stored as a float at `offset`: an integral 1..4096, else none.
std::optional<std::uint32_t> read_zbrush_dimension(std::span<const std::uint8_t> bytes,
                                                   std::size_t offset);

// The colour preview ZBrush stores in its files (run-length coded RGB planes), else the
// desktop thumbnailers' picture. Thumbnail only.
class ZBrushExtractor final : public core::Extractor {
 public:
  explicit ZBrushExtractor(ShellThumbnailOptions shell = {}) : shell_(std::move(shell)) {}
  std::vector<std::string> extensions() const override {
    return {"zbr", "ztl", "zpr", "zmo", "zmt"};
  }
  core::ExtractResult<core::Extraction> extract(std::span<const std::uint8_t> bytes,
                                                std::uint32_t max_size, std::string_view extension,
                                                std::string_view path) const override;

 private:
  ShellThumbnailOptions shell_;
};

}  // namespace qm2::file_metadata
