/*
 * Turns a preview embedded in a byte buffer into a thumbnail. Width and height are read as floats
 * at fixed offsets, a layout code picks where a run-length stream starts, and the stream unpacks
 * to three colour planes that are interleaved into RGB. If this reading fails at any check,
 * shell_thumbnail gets the same arguments instead; a failure to encode a decoded preview is
 * returned as an error.
 */
#include "qm2-file-metadata/extractors/zbrush.hpp"

#include <cmath>
#include <cstring>

#include "facilities/image/image.hpp"
#include "qm2-file-metadata/thumbnail_encoding.hpp"

namespace qm2::file_metadata {

namespace img = facilities::image;

namespace {

std::optional<img::Image> read_preview(std::span<const std::uint8_t> b) {
  const auto w = read_zbrush_dimension(b, 132);
  const auto h = read_zbrush_dimension(b, 136);
  if (!w || !h || b.size() < 168) return std::nullopt;
  // Low byte first, so bytes 9 and 0 give 9. The 168-byte check above is what makes index 167
  // valid.
  const std::uint32_t layout = b[166] | b[167] << 8;
  std::size_t start = 0;
  switch (layout) {
    case 5:
      start = 232;
      break;
    case 8:
      start = 248;
      break;
    case 9:
    case 10:
      start = 252;
      break;
    default:
      return std::nullopt;
  }
  if (b.size() < start) return std::nullopt;
  const std::size_t plane = std::size_t{*w} * *h;
  const std::size_t need = plane * 3;
  std::vector<std::uint8_t> expanded;
  expanded.reserve(need);
  std::size_t pos = start;
  while (expanded.size() < need) {
    if (pos >= b.size()) return std::nullopt;
    const std::uint8_t c = b[pos++];
    // Below 128 the next byte is repeated c times: 3, 200 gives three bytes of 200. From 128 up,
    // 256 - c literal bytes follow: 254 copies two.
    if (c < 128) {
      if (pos >= b.size()) return std::nullopt;
      expanded.insert(expanded.end(), c, b[pos++]);
    } else {
      const std::size_t n = 256 - c;
      if (n > b.size() - pos) return std::nullopt;
      expanded.insert(expanded.end(), b.begin() + static_cast<std::ptrdiff_t>(pos),
                      b.begin() + static_cast<std::ptrdiff_t>(pos + n));
      pos += n;
    }
  }
  img::Image image{*w, *h, img::Layout::Rgb8, std::vector<std::uint8_t>(need)};
  // The last run may overshoot need; the surplus is not read. With plane 4, pixel 1 takes bytes 1,
  // 5 and 9.
  for (std::size_t k = 0; k < plane; ++k) {
    image.pixels[k * 3] = expanded[k];
    image.pixels[k * 3 + 1] = expanded[plane + k];
    image.pixels[k * 3 + 2] = expanded[2 * plane + k];
  }
  return image;
}

}  // namespace

std::optional<std::uint32_t> read_zbrush_dimension(std::span<const std::uint8_t> bytes,
                                                   std::size_t offset) {
  if (bytes.size() < offset + 4) return std::nullopt;
  float v;
  std::memcpy(&v, bytes.data() + offset, 4);  // little-endian, as the machine
  // The 4096 cap also bounds the buffers above: at most 4096 * 4096 * 3 = 50,331,648 bytes
  // reserved.
  if (!std::isfinite(v) || v != std::floor(v) || v < 1.0f || v > 4096.0f) return std::nullopt;
  return static_cast<std::uint32_t>(v);
}

core::ExtractResult<core::Extraction> ZBrushExtractor::extract(std::span<const std::uint8_t> bytes,
                                                               std::uint32_t max_size,
                                                               std::string_view extension,
                                                               std::string_view path) const {
  auto preview = read_preview(bytes);
  if (!preview) return shell_thumbnail(bytes, max_size, extension, path, shell_);
  auto thumb = encode_thumbnail(std::move(*preview), max_size);
  if (!thumb) return std::unexpected(thumb.error());
  return core::Extraction{std::move(*thumb), std::nullopt};
}

}  // namespace qm2::file_metadata
