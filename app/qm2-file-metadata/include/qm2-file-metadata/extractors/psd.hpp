#pragma once

#include <functional>

#include "qm2-core/file_metadata.hpp"

namespace qm2::file_metadata {

// What the layered-image reader takes from a PSD or PSB document.
struct PsdDocument {
  enum class ColorMode : std::uint16_t {
    Bitmap = 0,
    Grayscale = 1,
    Indexed = 2,
    Rgb = 3,
    Cmyk = 4,
    Multichannel = 7,
    Duotone = 8,
    Lab = 9,
  };
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint16_t depth = 0;  // bits per channel: 1, 8, 16 or 32
  ColorMode mode = ColorMode::Rgb;
  std::uint32_t layers = 0;
  bool has_alpha = false;
  std::vector<std::uint8_t> rgba;  // the composite, 8-bit RGBA, width * height * 4
};

std::string_view color_mode_name(PsdDocument::ColorMode mode);

// Parses the header, counts the layers and decodes the merged composite image (raw or
// PackBits; 8, 16 and 32-bit samples reduced to 8 bits; gray, indexed, RGB, CMYK and
// duotone). Bounds-checked throughout; a composite above the decode limit is refused before
// it is allocated ("PSD to image failed"). Other errors are the reader's text.
core::ExtractResult<PsdDocument> read_psd(std::span<const std::uint8_t> bytes);

// Where read_psd_rows puts the composite: `begin` hears the document's header (and may fill
// its `rgba`) before the first row and answers whether to go on; `row` takes each row, 8-bit
// RGBA, top to bottom.
struct PsdRowSink {
  std::function<bool(PsdDocument&)> begin;
  std::function<void(const std::uint8_t*)> row;
};

// read_psd with the composite handed over row by row instead of held: the document returned
// has an empty `rgba` unless `begin` filled it. The same checks and errors as read_psd.
core::ExtractResult<PsdDocument> read_psd_rows(std::span<const std::uint8_t> bytes,
                                               const PsdRowSink& sink);

// Thumbnail and metadata ({"layers", "width", "height", "bit_depth", "color_space"}) of a
// layered image, from its composite. Errors: "PSD parse error: " + the reader's text,
// "PSD to image failed".
class PsdExtractor final : public core::Extractor {
 public:
  std::vector<std::string> extensions() const override { return {"psd", "psb"}; }
  core::ExtractResult<core::Extraction> extract(std::span<const std::uint8_t> bytes,
                                                std::uint32_t max_size, std::string_view extension,
                                                std::string_view path) const override;
};

}  // namespace qm2::file_metadata
