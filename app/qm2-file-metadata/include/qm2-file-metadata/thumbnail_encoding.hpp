#pragma once

#include <filesystem>
#include <optional>
#include <span>

#include "facilities/image/image.hpp"
#include "qm2-core/file_metadata.hpp"

namespace qm2::file_metadata {

// Scales a decoded image down to fit max_size x max_size (never up) and encodes it as
// lossless WebP. Sources more than four times the target are first area-reduced to twice the
// target, then Lanczos-3 resized. Only 8-bit layouts encode; others fail with
// "WebP encode error: " and the encoder's text.
core::ExtractResult<core::Thumbnail> encode_thumbnail(facilities::image::Image image,
                                                      std::uint32_t max_size);

// The first reduction encode_thumbnail makes of a width x height picture for max_size (the
// area reduction, or the Lanczos-3 resize when no area reduction is due), nullopt when it
// fits already. A decoder that reduces its rows as it makes them (decode_reduced) takes it.
std::optional<facilities::image::Reduction> thumbnail_reduction(std::uint32_t width,
                                                                std::uint32_t height,
                                                                std::uint32_t max_size);

// Lossless WebP of an 8-bit image, appended to `out`.
core::ExtractResult<void> encode_webp(const facilities::image::Image& image,
                                      std::vector<std::uint8_t>& out);

// A complete BMP file around a bare device-independent bitmap, or none when its header is
// not acceptable.
std::optional<std::vector<std::uint8_t>> dib_to_bmp(std::span<const std::uint8_t> dib);

// The directory joined with the tool name (no suffix is added on this platform).
std::filesystem::path sidecar_tool_path(const std::filesystem::path& dir, std::string_view tool);

// True as soon as one value of the three sequences is NaN or infinite.
bool any_non_finite(std::span<const double> a, std::span<const double> b,
                    std::span<const double> c);

}  // namespace qm2::file_metadata
