#pragma once

#include <optional>

#include "qm2-core/file_metadata.hpp"

namespace qm2::file_metadata {

// Camera RAW thumbnails from the JPEG previews the files carry (no sensor development): the
// largest preview that decodes, found through the TIFF directories, the RAF header or a byte
// scan, turned upright by the first directory's orientation. Metadata: the camera settings of
// the EXIF data. "no decodable preview found" when no preview decodes.
class RawExtractor final : public core::Extractor {
 public:
  std::vector<std::string> extensions() const override {
    return {"cr2", "nef", "arw", "dng", "orf", "pef", "rw2", "srw", "raf"};
  }
  core::ExtractResult<core::Extraction> extract(std::span<const std::uint8_t> bytes,
                                                std::uint32_t max_size, std::string_view extension,
                                                std::string_view path) const override;
};

struct TiffHeader {
  bool little_endian = true;
  std::uint32_t first_ifd = 0;
};

// "II" or "MM", magic 42 (or 85 of Panasonic files), first directory offset.
std::optional<TiffHeader> parse_tiff_header(std::span<const std::uint8_t> bytes);

// The values of the 12-byte directory entry at `entry` (BYTE, SHORT or LONG, at most 200,000
// of them), widened to 32 bits; none when they do not lie within the bytes.
std::optional<std::vector<std::uint32_t>> read_ifd_values(std::span<const std::uint8_t> bytes,
                                                          bool little_endian, std::size_t entry);

// bytes[start, start + length) cut at the end, when it begins with FF D8 FF.
std::optional<std::span<const std::uint8_t>> jpeg_slice(std::span<const std::uint8_t> bytes,
                                                        std::uint64_t start, std::uint64_t length);

// The JPEG-looking runs of the bytes, each from FF D8 FF to the first FF D9 after it, longer
// than 1,024 bytes, in file order.
std::vector<std::span<const std::uint8_t>> scan_jpeg_runs(std::span<const std::uint8_t> bytes);

// The preview candidates of the TIFF directories (at most 64 read), as slices in the order
// found, each start offset once.
std::vector<std::span<const std::uint8_t>> tiff_preview_slices(std::span<const std::uint8_t> bytes);

// The camera settings of a file's EXIF data: "make", "model", "lens", "date_time",
// "exposure_time", "f_number", "iso", "width", "height", "resolution_ppi", each when present;
// none when there is no readable EXIF data or nothing of these.
std::optional<core::Json> raw_exif_metadata(std::span<const std::uint8_t> bytes);

}  // namespace qm2::file_metadata
