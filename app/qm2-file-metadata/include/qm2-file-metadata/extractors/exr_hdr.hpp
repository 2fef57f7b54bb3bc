#pragma once

#include "qm2-core/file_metadata.hpp"

namespace qm2::file_metadata {

// One linear channel value to an 8-bit sRGB sample: clamp to 0..65504, the ACES filmic fit,
// the sRGB transfer, round. NaN and negatives give 0.
std::uint8_t tone_map_channel(float x);

// Thumbnails of OpenEXR and Radiance HDR images, chosen by the OpenEXR magic number alone;
// tone-mapped to 8 bits. Errors: "EXR read error: " or "HDR load error: " + the decoder's
// text. No metadata.
class ExrHdrExtractor final : public core::Extractor {
 public:
  std::vector<std::string> extensions() const override { return {"exr", "hdr"}; }
  core::ExtractResult<core::Extraction> extract(std::span<const std::uint8_t> bytes,
                                                std::uint32_t max_size, std::string_view extension,
                                                std::string_view path) const override;
};

}  // namespace qm2::file_metadata
