/*
 * Parses SVG text with librsvg and draws it through cairo into a straight RGBA image. A document
 * keeps its parsed handle, so one parse can serve a size query and several renders, while
 * render_svg_text does a single parse and render. Parse failures carry the library's message;
 * sizes that cannot be drawn give a Pixmap error without text.
 */
#include "svg_render.hpp"

#include <cairo.h>
#include <librsvg/rsvg.h>

namespace qm2::file_metadata {

namespace img = facilities::image;

// Keeps the librsvg type out of the header and owns one reference to it, released with the
// document.
struct SvgDocument::Handle {
  RsvgHandle* rsvg = nullptr;
  ~Handle() {
    if (rsvg) g_object_unref(rsvg);
  }
};

SvgDocument::SvgDocument(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}
SvgDocument::SvgDocument(SvgDocument&&) noexcept = default;
SvgDocument& SvgDocument::operator=(SvgDocument&&) noexcept = default;
// Defaulted here, not in the header, because unique_ptr can delete Handle only where the type is
// complete.
SvgDocument::~SvgDocument() = default;

std::expected<SvgDocument, SvgRenderError> SvgDocument::parse(std::string_view text) {
  GError* error = nullptr;
  auto handle = std::make_unique<Handle>();
  handle->rsvg =
      rsvg_handle_new_from_data(reinterpret_cast<const guint8*>(text.data()), text.size(), &error);
  if (handle->rsvg == nullptr) {
    // The text is copied before the GError that owns it is freed.
    std::string message = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    return std::unexpected(SvgRenderError{SvgRenderError::Kind::Parse, std::move(message)});
  }
  return SvgDocument(std::move(handle));
}

std::pair<double, double> SvgDocument::natural_size() const {
  double w = 0, h = 0;
  // This fails when the size cannot be put in pixels, as with percentages. A document with only a
  // 24 by 24 view box then gives 24 x 24.
  if (!rsvg_handle_get_intrinsic_size_in_pixels(handle_->rsvg, &w, &h)) {
    gboolean has_viewbox = FALSE;
    RsvgRectangle viewbox{};
    rsvg_handle_get_intrinsic_dimensions(handle_->rsvg, nullptr, nullptr, nullptr, nullptr,
                                         &has_viewbox, &viewbox);
    if (has_viewbox) {
      w = viewbox.width;
      h = viewbox.height;
    }
  }
  return {w, h};
}

std::expected<img::Image, SvgRenderError> SvgDocument::render(std::uint32_t width,
                                                              std::uint32_t height) const {
  const SvgRenderError pixmap{SvgRenderError::Kind::Pixmap, {}};
  // Cairo image surfaces go no larger than 32767 on a side, and the buffer size is checked before
  // anything is allocated.
  if (width == 0 || height == 0 || width > 32767 || height > 32767 ||
      !img::checked_buffer_size(width, height, img::Layout::Rgba8)) {
    return std::unexpected(pixmap);
  }
  cairo_surface_t* surface = cairo_image_surface_create(
      CAIRO_FORMAT_ARGB32, static_cast<int>(width), static_cast<int>(height));
  if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
    // Cairo returns an error surface instead of null, and that too has to be destroyed.
    cairo_surface_destroy(surface);
    return std::unexpected(pixmap);
  }
  cairo_t* cr = cairo_create(surface);
  const RsvgRectangle viewport{0, 0, static_cast<double>(width), static_cast<double>(height)};
  // The document is drawn into a viewport of the target size, which scales it from its
  // natural size.
  GError* error = nullptr;
  const gboolean drawn = rsvg_handle_render_document(handle_->rsvg, cr, &viewport, &error);
  if (!drawn && error) g_error_free(error);
  cairo_destroy(cr);
  // Pending drawing must reach the surface memory before its pixels are read directly.
  cairo_surface_flush(surface);
  img::Image image;
  image.width = width;
  image.height = height;
  image.layout = img::Layout::Rgba8;
  image.pixels.resize(std::size_t{width} * height * 4);
  const unsigned char* data = cairo_image_surface_get_data(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  for (std::uint32_t y = 0; y < height; ++y) {
    // Cairo rows may be padded, so they are found by stride, while the output is packed. Each
    // pixel is read as a native 32-bit word, which keeps alpha in the top byte on any byte order.
    const auto* row = reinterpret_cast<const std::uint32_t*>(data + std::size_t(y) * stride);
    for (std::uint32_t x = 0; x < width; ++x) {
      const std::uint32_t argb = row[x];
      const std::uint32_t a = argb >> 24;
      std::uint8_t* p = image.pixels.data() + (std::size_t{y} * width + x) * 4;
      // Cairo keeps premultiplied colour; WebP wants it straight.
      auto un = [&](std::uint32_t v) {
        // Adding half of alpha rounds to nearest: colour 64 at alpha 128 gives (16320 + 64) / 128
        // = 128. Alpha 0 gives 0, avoiding a division by zero, and the cap keeps the result within
        // a byte.
        return a == 0 ? 0u : std::min(255u, (v * 255 + a / 2) / a);
      };
      p[0] = static_cast<std::uint8_t>(un((argb >> 16) & 0xFF));
      p[1] = static_cast<std::uint8_t>(un((argb >> 8) & 0xFF));
      p[2] = static_cast<std::uint8_t>(un(argb & 0xFF));
      p[3] = static_cast<std::uint8_t>(a);
    }
  }
  cairo_surface_destroy(surface);
  return image;
}

std::expected<img::Image, SvgRenderError> render_svg_text(std::string_view text,
                                                          std::uint32_t width,
                                                          std::uint32_t height) {
  auto doc = SvgDocument::parse(text);
  if (!doc) return std::unexpected(doc.error());
  return doc->render(width, height);
}

}  // namespace qm2::file_metadata
