#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "facilities/image/image.hpp"

namespace qm2::file_metadata {

struct SvgRenderError {
  enum class Kind { Parse, Pixmap };
  Kind kind;
  std::string message;  // the parser's text for Parse
};

// One parsed SVG document. External references are not loaded (no base location is given).
class SvgDocument {
 public:
  static std::expected<SvgDocument, SvgRenderError> parse(std::string_view text);
  SvgDocument(SvgDocument&&) noexcept;
  SvgDocument& operator=(SvgDocument&&) noexcept;
  ~SvgDocument();

  // The intrinsic size in pixels, else the view box size; 0 x 0 when it has neither.
  std::pair<double, double> natural_size() const;
  // Straight (not premultiplied) RGBA of the document drawn into a width x height viewport.
  std::expected<facilities::image::Image, SvgRenderError> render(std::uint32_t width,
                                                                 std::uint32_t height) const;

 private:
  struct Handle;
  explicit SvgDocument(std::unique_ptr<Handle> handle);
  std::unique_ptr<Handle> handle_;
};

// Parses and renders in one step.
std::expected<facilities::image::Image, SvgRenderError> render_svg_text(std::string_view text,
                                                                        std::uint32_t width,
                                                                        std::uint32_t height);

}  // namespace qm2::file_metadata
