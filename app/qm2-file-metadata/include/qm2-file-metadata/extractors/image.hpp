#pragma once

#include "qm2-core/file_metadata.hpp"

namespace qm2::file_metadata {

// Thumbnails of raster images, turned upright by their EXIF orientation. A named extension
// selects the decoder; an image whose content is of another format fails
// ("image decode error: " + the decoder's text). No metadata.
class ImageExtractor final : public core::Extractor {
 public:
  std::vector<std::string> extensions() const override;
  core::ExtractResult<core::Extraction> extract(std::span<const std::uint8_t> bytes,
                                                std::uint32_t max_size, std::string_view extension,
                                                std::string_view path) const override;
};

}  // namespace qm2::file_metadata
