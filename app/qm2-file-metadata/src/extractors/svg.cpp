/*
 * Renders an SVG to a lossless WebP thumbnail that fits the requested size and is not enlarged.
 * The bytes must be valid UTF-8; before parsing, the declared types of embedded base64 images are
 * corrected in a copy of the text. The target size is worked out first and the drawing rendered
 * straight at it, so no bitmap is scaled afterwards.
 */
#include "qm2-file-metadata/extractors/svg.hpp"

#include <cctype>
#include <cmath>

#include "../svg_render.hpp"
#include "facilities/image/image.hpp"
#include "facilities/text/base64.hpp"
#include "facilities/text/utf8_lossy.hpp"
#include "qm2-file-metadata/thumbnail_encoding.hpp"

namespace qm2::file_metadata {

namespace img = facilities::image;

namespace {

// Offset of the first byte that does not start a valid UTF-8 sequence.
std::size_t first_invalid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    // The lead byte gives the length, and 0 marks a byte that can't start a sequence. For "ab"
    // followed by a lone C3 the length is 2, which runs past the end, so the result is 2.
    std::size_t len = c < 0x80         ? 1
                      : (c >> 5) == 6  ? 2
                      : (c >> 4) == 14 ? 3
                      : (c >> 3) == 30 ? 4
                                       : 0;
    if (len == 0 || i + len > text.size() || !facilities::text::is_valid_utf8(text.substr(i, len)))
      return i;
    i += len;
  }
  return text.size();
}

std::string_view mime_of(img::Format format) {
  switch (format) {
    case img::Format::Png:
      return "image/png";
    case img::Format::Jpeg:
      return "image/jpeg";
    case img::Format::Gif:
      return "image/gif";
    case img::Format::Webp:
      return "image/webp";
    case img::Format::Bmp:
      return "image/bmp";
    case img::Format::Tiff:
      return "image/tiff";
    default:
      return {};
  }
}

// The renderer trusts the MIME type of an embedded image; a picture declared with the wrong
// one would vanish. Each base64 data URL's type is set from its own bytes where they are
// recognised.
std::string fix_data_url_types(std::string text) {
  static constexpr std::string_view kData = "data:";
  static constexpr std::string_view kBase64 = ";base64,";
  std::size_t at = 0;
  while ((at = text.find(kData, at)) != std::string::npos) {
    const std::size_t mime = at + kData.size();
    const std::size_t marker = text.find(kBase64, mime);
    // The distance limit keeps a "data:" without a base64 marker of its own from being paired with
    // one far away in the text.
    if (marker == std::string::npos || marker - mime > 100) {
      at = mime;
      continue;
    }
    const std::size_t payload = marker + kBase64.size();
    std::size_t end = payload;
    while (end < text.size() && end - payload < 32 &&
           (std::isalnum(static_cast<unsigned char>(text[end])) || text[end] == '+' ||
            text[end] == '/')) {
      ++end;
    }
    // Base64 decodes in groups of 4 characters, so a partial group is cut off: 30 characters
    // become 28, which give 21 bytes. The full 32 give 24 bytes for the format detection.
    const std::size_t usable = (end - payload) / 4 * 4;
    auto head = facilities::text::base64_decode(std::string_view(text).substr(payload, usable));
    std::optional<img::Format> format;
    if (head) format = img::detect_format(*head);
    const std::string_view real = format ? mime_of(*format) : std::string_view();
    if (!real.empty() && std::string_view(text).substr(mime, marker - mime) != real) {
      text.replace(mime, marker - mime, real);
    }
    // Continues just behind this "data:", which moves the search forward whether or not the type
    // was replaced and changed the text's length.
    at = mime;
  }
  return text;
}

}  // namespace

// Keeps the proportions by using the smaller of the two ratios: 4000 x 1000 with a maximum of 256
// gives 0.064 and so 256 x 64. A picture that already fits keeps its size.
SvgSize svg_target_size(SvgSize natural, std::uint32_t max_size) {
  if (max_size >= natural.width && max_size >= natural.height) return natural;
  double ratio = static_cast<double>(max_size) / natural.width;
  const double other = static_cast<double>(max_size) / natural.height;
  // 0 divided by 0 is NaN, and comparisons with NaN are false, so without the isnan test a zero
  // width would hide the usable second ratio.
  if (std::isnan(ratio) || other < ratio) ratio = other;
  auto side = [&](std::uint32_t v) {
    // A very thin picture may round to nothing: 1000 x 1 at 100 gives a height of 0.1, which is
    // raised to 1.
    const double r = std::round(v * ratio);
    return static_cast<std::uint32_t>(std::clamp(r, 1.0, 4294967295.0));
  };
  return {side(natural.width), side(natural.height)};
}

core::ExtractResult<core::Extraction> SvgExtractor::extract(std::span<const std::uint8_t> bytes,
                                                            std::uint32_t max_size,
                                                            std::string_view,
                                                            std::string_view) const {
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (!facilities::text::is_valid_utf8(text)) {
    return std::unexpected(
        core::ExtractError::failed("invalid UTF-8: invalid utf-8 sequence at byte " +
                                   std::to_string(first_invalid_utf8(text))));
  }
  const std::string fixed = fix_data_url_types(std::string(text));
  auto document = SvgDocument::parse(fixed);
  if (!document) {
    return std::unexpected(
        core::ExtractError::failed("SVG parse error: " + document.error().message));
  }
  const auto [w, h] = document->natural_size();
  const SvgSize natural{img::saturate_to_u32(w), img::saturate_to_u32(h)};
  const SvgSize target = svg_target_size(natural, max_size);
  auto image = document->render(target.width, target.height);
  if (!image) return std::unexpected(core::ExtractError::failed("failed to create pixmap"));
  core::Thumbnail thumb;
  auto encoded = img::encode_webp_lossless(*image);
  if (!encoded)
    return std::unexpected(core::ExtractError::failed("WebP encode: " + encoded.error().message));
  thumb.bytes = std::move(*encoded);
  thumb.format = "webp";
  thumb.width = target.width;
  thumb.height = target.height;
  return core::Extraction{std::move(thumb), std::nullopt};
}

}  // namespace qm2::file_metadata
