/*
 * Shrinks pictures to a size limit and encodes them as WebP, and turns a bare DIB into a BMP file
 * by adding the file header. thumbnail_reduction picks one resize step at a time, and
 * encode_thumbnail repeats it until the picture fits before encoding. Two small helpers build a
 * tool path and look for non-finite numbers.
 */
#include "qm2-file-metadata/thumbnail_encoding.hpp"

#include <cmath>

namespace qm2::file_metadata {

namespace img = facilities::image;

namespace {

// Reads little-endian whatever the host's order. The caller must make sure that four bytes exist
// at `at`.
std::uint32_t le32(std::span<const std::uint8_t> b, std::size_t at) {
  return std::uint32_t{b[at]} | std::uint32_t{b[at + 1]} << 8 | std::uint32_t{b[at + 2]} << 16 |
         std::uint32_t{b[at + 3]} << 24;
}

std::uint32_t le16(std::span<const std::uint8_t> b, std::size_t at) {
  return b[at] | b[at + 1] << 8;
}

}  // namespace

core::ExtractResult<void> encode_webp(const img::Image& image, std::vector<std::uint8_t>& out) {
  auto bytes = img::encode_webp_lossless(image);
  if (!bytes)
    return std::unexpected(
        core::ExtractError::failed("WebP encode error: " + bytes.error().message));
  // The bytes are appended to what `out` already holds; on failure it stays unchanged.
  out.insert(out.end(), bytes->begin(), bytes->end());
  return {};
}

// With a limit of 256, a 3000 x 2000 picture is over 1024, so it is first area-reduced to fit 512
// x 512. An 800 x 600 one goes straight to Lanczos-3 within 256, and 200 x 100 needs nothing.
std::optional<img::Reduction> thumbnail_reduction(std::uint32_t width, std::uint32_t height,
                                                  std::uint32_t max_size) {
  if (max_size == 0) max_size = 1;
  if (width <= max_size && height <= max_size) return std::nullopt;
  // From 2^30 on, four times the limit would overflow 32 bits, so it is held at the maximum; the
  // doubling below is guarded likewise.
  const std::uint32_t quad = max_size >= (1u << 30) ? 0xFFFFFFFFu : 4 * max_size;
  if (width > quad || height > quad) {
    const std::uint32_t twice = max_size >= (1u << 31) ? 0xFFFFFFFFu : 2 * max_size;
    return img::Reduction{img::fit_within(width, height, twice, twice), img::Filter::Area};
  }
  return img::Reduction{img::fit_within(width, height, max_size, max_size), img::Filter::Lanczos3};
}

core::ExtractResult<core::Thumbnail> encode_thumbnail(img::Image image, std::uint32_t max_size) {
  if (max_size == 0) max_size = 1;
  // Only a picture that must shrink is checked, because the resize needs one byte per sample;
  // smaller ones go to the encoder as they are.
  if ((image.width > max_size || image.height > max_size) &&
      img::bytes_per_sample(image.layout) != 1) {
    return std::unexpected(
        core::ExtractError::failed("WebP encode error: unsupported pixel layout " +
                                   std::string(img::layout_name(image.layout))));
  }
  // An area reduction, then the Lanczos-3 resize; or the resize alone.
  for (int step = 0; step < 2; ++step) {
    const auto reduction = thumbnail_reduction(image.width, image.height, max_size);
    if (!reduction) break;
    auto reduced =
        img::resize(image, reduction->size.width, reduction->size.height, reduction->filter);
    if (!reduced)
      return std::unexpected(
          core::ExtractError::failed("WebP encode error: " + reduced.error().message));
    image = std::move(*reduced);
  }
  core::Thumbnail thumb;
  if (auto r = encode_webp(image, thumb.bytes); !r) return std::unexpected(r.error());
  thumb.format = "webp";
  thumb.width = image.width;
  thumb.height = image.height;
  return thumb;
}

// The new 14-byte header must say where the pixels start, which means working out the size of the
// colour table or masks after the DIB header. Input that is too short or has an unexpected header
// size gives nullopt.
std::optional<std::vector<std::uint8_t>> dib_to_bmp(std::span<const std::uint8_t> dib) {
  if (dib.size() <= 3) return std::nullopt;
  const std::uint32_t header = le32(dib, 0);
  std::uint64_t table = 0;
  if (header == 12) {
    if (dib.size() < 12) return std::nullopt;
    const std::uint32_t bits = le16(dib, 10);
    // The 12-byte header has three-byte palette entries: 8 bits give 256 * 3 = 768 bytes.
    if (bits <= 8) table = (std::uint64_t{1} << bits) * 3;
  } else {
    // The colour count read below occupies bytes 32 to 35, hence the minimum of 36.
    if (header < 40 || header > 124 || dib.size() < 36) return std::nullopt;
    const std::uint32_t bits = le16(dib, 14);
    if (bits > 8) {
      // Compression 3 means bit fields: after a 40-byte header come three 4-byte masks, while
      // longer headers hold the masks themselves.
      table = (le32(dib, 16) == 3 && header == 40) ? 12 : 0;
    } else {
      std::uint64_t colours = le32(dib, 32);
      // A count of 0 means a full palette: 4 bits give 16 entries of 4 bytes, so the pixels start
      // at 14 + 40 + 64 = 118.
      if (colours == 0) colours = std::uint64_t{1} << bits;
      table = colours * 4;
    }
  }
  const std::uint64_t offset = 14 + std::uint64_t{header} + table;
  // At least one byte must remain after the table, or there would be no pixel data.
  if (offset >= dib.size() + 14) return std::nullopt;
  const std::uint64_t file_size = dib.size() + 14;
  // The BMP size field has only 32 bits.
  if (file_size > 0xFFFFFFFFu) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(static_cast<std::size_t>(file_size));
  auto put32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  out.push_back('B');
  out.push_back('M');
  put32(static_cast<std::uint32_t>(file_size));
  put32(0);
  put32(static_cast<std::uint32_t>(offset));
  out.insert(out.end(), dib.begin(), dib.end());
  return out;
}

std::filesystem::path sidecar_tool_path(const std::filesystem::path& dir, std::string_view tool) {
  return dir / std::filesystem::path(std::string(tool));
}

// True for a NaN or an infinity in any of the spans; empty spans add nothing.
bool any_non_finite(std::span<const double> a, std::span<const double> b,
                    std::span<const double> c) {
  for (auto s : {a, b, c}) {
    for (double v : s) {
      if (!std::isfinite(v)) return true;
    }
  }
  return false;
}

}  // namespace qm2::file_metadata
