/*
 * Makes thumbnails from common picture formats. extract picks a decoder from the extension and
 * reads the EXIF orientation, then takes one of two paths: upright PNG and JPEG files are shrunk
 * while decoding, and everything else is decoded whole, brought to 8 bits, turned upright and
 * encoded. A failed reduced decode falls through to the whole decode.
 */
#include "qm2-file-metadata/extractors/image.hpp"

#include "facilities/image/image.hpp"
#include "qm2-file-metadata/exif.hpp"
#include "qm2-file-metadata/thumbnail_encoding.hpp"

namespace qm2::file_metadata {

namespace img = facilities::image;

namespace {

// Expects lower-case input; extract lowers the extension first. An empty result is not an error
// but makes extract call the general decode.
std::optional<img::Format> format_for(std::string_view lower) {
  if (lower == "png") return img::Format::Png;
  if (lower == "jpg" || lower == "jpeg") return img::Format::Jpeg;
  if (lower == "gif") return img::Format::Gif;
  if (lower == "webp") return img::Format::Webp;
  if (lower == "tiff" || lower == "tif") return img::Format::Tiff;
  if (lower == "tga") return img::Format::Tga;
  if (lower == "bmp") return img::Format::Bmp;
  if (lower == "ico") return img::Format::Ico;
  return std::nullopt;
}

}  // namespace

// Each name here has a match in format_for. One added only here would go through the general
// decode and miss the reduced path.
std::vector<std::string> ImageExtractor::extensions() const {
  return {"png", "jpg", "jpeg", "gif", "bmp", "tiff", "tif", "tga", "webp", "ico"};
}

core::ExtractResult<core::Extraction> ImageExtractor::extract(std::span<const std::uint8_t> bytes,
                                                              std::uint32_t max_size,
                                                              std::string_view extension,
                                                              std::string_view) const {
  const auto format = format_for(core::ascii_lower(extension));
  const auto orientation = exif_orientation(bytes);
  // Only 2 to 8 call for a turn or flip. A missing tag, 1, or a value outside the EXIF range
  // counts as upright.
  const bool upright = !orientation || *orientation <= 1 || *orientation > 8;
  // PNG and JPEG rows go straight into the reduction: a 4096 x 4096 picture held whole took
  // 64 MB beside its file.
  if (format && upright && (*format == img::Format::Png || *format == img::Format::Jpeg)) {
    // The callback turns the picture's dimensions into a reduction, given max_size. This path
    // never applies an orientation, which is why it is limited to upright files.
    auto reduced = img::decode_reduced(bytes, *format,
                                       [max_size](std::uint32_t w, std::uint32_t h, img::Layout) {
                                         return thumbnail_reduction(w, h, max_size);
                                       });
    if (reduced) {
      auto thumb = encode_thumbnail(std::move(*reduced), max_size);
      // An encoding error is final here, unlike a decoding error, which leads on to the full
      // decode below.
      if (!thumb) return std::unexpected(thumb.error());
      return core::Extraction{std::move(*thumb), std::nullopt};
    }
  }
  auto decoded = format ? img::decode_as(bytes, *format) : img::decode(bytes);
  if (!decoded)
    return std::unexpected(
        core::ExtractError::failed("image decode error: " + decoded.error().message));
  img::Image image = std::move(*decoded);
  if (img::bytes_per_sample(image.layout) != 1) image = img::to_rgba8(image);
  if (!upright) {
    // Done before encoding, so the thumbnail is made from the dimensions as viewed: orientation 6
    // is a quarter turn, and a 400 x 300 picture is encoded as 300 x 400.
    image = img::apply_orientation(std::move(image), static_cast<int>(*orientation));
  }
  auto thumb = encode_thumbnail(std::move(image), max_size);
  if (!thumb) return std::unexpected(thumb.error());
  return core::Extraction{std::move(*thumb), std::nullopt};
}

}  // namespace qm2::file_metadata
