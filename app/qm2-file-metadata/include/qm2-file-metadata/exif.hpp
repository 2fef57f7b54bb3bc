#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "qm2-core/file_metadata.hpp"

namespace qm2::file_metadata {

// The TIFF-structured EXIF block of an image file: after "Exif\0\0" in a JPEG APP1 segment,
// a PNG eXIf chunk, a WebP EXIF chunk, or the file itself for TIFF and TIFF-based RAW files.
// Empty when none is found. Bounds-checked on every read.
std::span<const std::uint8_t> find_exif_block(std::span<const std::uint8_t> file);

// Tag 274 of the primary image (IFD0), when present and readable.
std::optional<std::uint32_t> exif_orientation(std::span<const std::uint8_t> file);

// The camera settings of the file's EXIF data (found as find_exif_block does, else the
// whole file read as TIFF-structured data), members in this order, each when present:
// "make", "model", "lens", "date_time" (trimmed text), "exposure_time", "f_number" (the EXIF
// reader's display text without a unit), "iso", "width", "height" (pixel dimensions, else
// the image size), "resolution_ppi" (per inch). None without EXIF data or without any member.
std::optional<core::Json> exif_metadata(std::span<const std::uint8_t> file);

}  // namespace qm2::file_metadata
