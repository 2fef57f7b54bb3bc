#pragma once

#include <optional>

#include "facilities/image/image.hpp"
#include "qm2-core/file_metadata.hpp"

namespace qm2::file_metadata {

// The preview that Windows programs keep in structured-storage files (3ds Max scenes): the
// "Thumbnail" stream, else the thumbnail property of the summary-information property set.
// No metadata. Errors: "OLE error: " + the reader's text, "no thumbnail in OLE file", Io for
// a stream that exists but cannot be read.
class OleExtractor final : public core::Extractor {
 public:
  std::vector<std::string> extensions() const override { return {"max"}; }
  core::ExtractResult<core::Extraction> extract(std::span<const std::uint8_t> bytes,
                                                std::uint32_t max_size, std::string_view extension,
                                                std::string_view path) const override;
};

// An image file of any format we decode, else a bare DIB wrapped as BMP; else
// Failed "cannot decode OLE thumbnail".
core::ExtractResult<facilities::image::Image> decode_thumbnail_bytes(
    std::span<const std::uint8_t> bytes);

// Clipboard data as an image file: format 8 (DIB) as BMP, format 3 (metafile picture) as a
// placeable metafile; none for other formats or a metafile picture of 11 bytes or fewer.
std::optional<std::vector<std::uint8_t>> clipboard_to_image_file(
    std::uint32_t format, std::span<const std::uint8_t> data);

}  // namespace qm2::file_metadata
