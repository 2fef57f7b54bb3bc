#include "qm2-file-metadata/extractors/svg.hpp"

#include <cairo.h>
#include <librsvg/rsvg.h>

#include <cctype>
#include <cmath>

#include "facilities/image/image.hpp"
#include "facilities/text/base64.hpp"
#include "facilities/text/utf8_lossy.hpp"
#include "qm2-file-metadata/thumbnail_encoding.hpp"

namespace qm2::file_metadata {

namespace img = facilities::image;

namespace {

std::uint32_t cut_to_u32(double v) {
  if (!(v > 0.0)) return 0;
  if (v >= 4294967295.0) return 4294967295u;
  return static_cast<std::uint32_t>(v);
}

// Offset of the first byte that does not start a valid UTF-8 sequence.
std::size_t first_invalid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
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
    const std::size_t usable = (end - payload) / 4 * 4;
    auto head = facilities::text::base64_decode(std::string_view(text).substr(payload, usable));
    std::optional<img::Format> format;
    if (head) format = img::detect_format(*head);
    const std::string_view real = format ? mime_of(*format) : std::string_view();
    if (!real.empty() && std::string_view(text).substr(mime, marker - mime) != real) {
      text.replace(mime, marker - mime, real);
    }
    at = mime;
  }
  return text;
}

}  // namespace

SvgSize svg_target_size(SvgSize natural, std::uint32_t max_size) {
  if (max_size >= natural.width && max_size >= natural.height) return natural;
  double ratio = static_cast<double>(max_size) / natural.width;
  const double other = static_cast<double>(max_size) / natural.height;
  if (std::isnan(ratio) || other < ratio) ratio = other;
  auto side = [&](std::uint32_t v) {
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
  GError* error = nullptr;
  RsvgHandle* handle = rsvg_handle_new_from_data(reinterpret_cast<const guint8*>(fixed.data()),
                                                 fixed.size(), &error);
  if (handle == nullptr) {
    std::string message = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    return std::unexpected(core::ExtractError::failed("SVG parse error: " + message));
  }
  struct Release {
    RsvgHandle* h;
    ~Release() { g_object_unref(h); }
  } release{handle};
  double w = 0, h = 0;
  if (!rsvg_handle_get_intrinsic_size_in_pixels(handle, &w, &h)) {
    gboolean has_viewbox = FALSE;
    RsvgRectangle viewbox{};
    rsvg_handle_get_intrinsic_dimensions(handle, nullptr, nullptr, nullptr, nullptr, &has_viewbox,
                                         &viewbox);
    if (has_viewbox) {
      w = viewbox.width;
      h = viewbox.height;
    }
  }
  const SvgSize natural{cut_to_u32(w), cut_to_u32(h)};
  const SvgSize target = svg_target_size(natural, max_size);
  if (target.width == 0 || target.height == 0 || target.width > 32767 || target.height > 32767 ||
      !img::checked_buffer_size(target.width, target.height, img::Layout::Rgba8)) {
    return std::unexpected(core::ExtractError::failed("failed to create pixmap"));
  }
  cairo_surface_t* surface = cairo_image_surface_create(
      CAIRO_FORMAT_ARGB32, static_cast<int>(target.width), static_cast<int>(target.height));
  if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(surface);
    return std::unexpected(core::ExtractError::failed("failed to create pixmap"));
  }
  cairo_t* cr = cairo_create(surface);
  const RsvgRectangle viewport{0, 0, static_cast<double>(target.width),
                               static_cast<double>(target.height)};
  // The document is drawn into a viewport of the target size, which scales it from its
  // natural size.
  const gboolean drawn = rsvg_handle_render_document(handle, cr, &viewport, &error);
  if (!drawn && error) g_error_free(error);
  cairo_destroy(cr);
  cairo_surface_flush(surface);
  img::Image image;
  image.width = target.width;
  image.height = target.height;
  image.layout = img::Layout::Rgba8;
  image.pixels.resize(std::size_t{target.width} * target.height * 4);
  const unsigned char* data = cairo_image_surface_get_data(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  for (std::uint32_t y = 0; y < target.height; ++y) {
    const auto* row = reinterpret_cast<const std::uint32_t*>(data + std::size_t(y) * stride);
    for (std::uint32_t x = 0; x < target.width; ++x) {
      const std::uint32_t argb = row[x];
      const std::uint32_t a = argb >> 24;
      std::uint8_t* p = image.pixels.data() + (std::size_t{y} * target.width + x) * 4;
      // Cairo keeps premultiplied colour; WebP wants it straight.
      auto un = [&](std::uint32_t v) {
        return a == 0 ? 0u : std::min(255u, (v * 255 + a / 2) / a);
      };
      p[0] = static_cast<std::uint8_t>(un((argb >> 16) & 0xFF));
      p[1] = static_cast<std::uint8_t>(un((argb >> 8) & 0xFF));
      p[2] = static_cast<std::uint8_t>(un(argb & 0xFF));
      p[3] = static_cast<std::uint8_t>(a);
    }
  }
  cairo_surface_destroy(surface);
  core::Thumbnail thumb;
  auto encoded = img::encode_webp_lossless(image);
  if (!encoded)
    return std::unexpected(core::ExtractError::failed("WebP encode: " + encoded.error().message));
  thumb.bytes = std::move(*encoded);
  thumb.format = "webp";
  thumb.width = target.width;
  thumb.height = target.height;
  return core::Extraction{std::move(thumb), std::nullopt};
}

}  // namespace qm2::file_metadata
