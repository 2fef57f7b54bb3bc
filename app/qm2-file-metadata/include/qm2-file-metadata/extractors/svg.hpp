#pragma once

#include "qm2-core/file_metadata.hpp"

namespace qm2::file_metadata {

struct SvgSize {
  std::uint32_t width;
  std::uint32_t height;
  friend bool operator==(const SvgSize&, const SvgSize&) = default;
};

// The pixel size a drawing of `natural` size is rendered at for `max_size`: never enlarged;
// else scaled to fit, each side rounded and at least 1.
SvgSize svg_target_size(SvgSize natural, std::uint32_t max_size);

// Renders SVG drawings at their final thumbnail size (no resampling). Errors:
// "invalid UTF-8: ", "SVG parse error: ", "failed to create pixmap", "WebP encode: ".
// External references are not loaded (no base location is given to the renderer).
class SvgExtractor final : public core::Extractor {
 public:
  std::vector<std::string> extensions() const override { return {"svg"}; }
  core::ExtractResult<core::Extraction> extract(std::span<const std::uint8_t> bytes,
                                                std::uint32_t max_size, std::string_view extension,
                                                std::string_view path) const override;
};

}  // namespace qm2::file_metadata
