#pragma once

#include "qm2-core/file_metadata.hpp"

namespace qm2::file_metadata {

// The preview picture CAD programs store in DWG drawings (PNG first, then BMP), found through
// the header's image seeker. No metadata.
class DwgExtractor final : public core::Extractor {
 public:
  std::vector<std::string> extensions() const override { return {"dwg"}; }
  core::ExtractResult<core::Extraction> extract(std::span<const std::uint8_t> bytes,
                                                std::uint32_t max_size, std::string_view extension,
                                                std::string_view path) const override;
};

}  // namespace qm2::file_metadata
