/*
 * Encodes pixel buffers in memory as lossless WebP or as PNG. Both paths first check that layout
 * and buffer size suit the format, because the libraries get bare pointers and trust the
 * dimensions given with them. The result is returned as a vector, and a refusal or library failure
 * as an error.
 */
#include <png.h>
#include <webp/encode.h>

#include <cstring>

#include "facilities/image/image.hpp"

namespace facilities::image {

Result<std::vector<std::uint8_t>> encode_webp_lossless(const Image& image) {
  if (bytes_per_sample(image.layout) != 1) {
    return std::unexpected(
        ImageError{"unsupported pixel layout " + std::string(layout_name(image.layout))});
  }
  if (!image.consistent())
    return std::unexpected(ImageError{"pixel buffer does not match the image size"});
  if (image.width > WEBP_MAX_DIMENSION || image.height > WEBP_MAX_DIMENSION) {
    return std::unexpected(ImageError{"image is larger than WebP allows"});
  }
  const Image* src = &image;
  Image expanded;
  // The WebP calls below take RGB or RGBA, so gray is expanded first. Gray8 has no transparency,
  // so the alpha that to_rgba8 adds is dropped again; GrayAlpha8 keeps its own.
  if (image.layout == Layout::Gray8 || image.layout == Layout::GrayAlpha8) {
    expanded = to_rgba8(image);
    if (image.layout == Layout::Gray8) expanded = drop_opaque_alpha(std::move(expanded));
    src = &expanded;
  }
  const int w = static_cast<int>(src->width);
  const int h = static_cast<int>(src->height);
  const int stride = static_cast<int>(src->row_bytes());
  std::uint8_t* out = nullptr;
  const std::size_t size = src->layout == Layout::Rgba8
                               ? WebPEncodeLosslessRGBA(src->pixels.data(), w, h, stride, &out)
                               : WebPEncodeLosslessRGB(src->pixels.data(), w, h, stride, &out);
  if (size == 0 || out == nullptr) {
    WebPFree(out);
    return std::unexpected(ImageError{"the WebP encoder failed"});
  }
  // The output belongs to libwebp and must go back through WebPFree, so it is copied out first.
  std::vector<std::uint8_t> bytes(out, out + size);
  WebPFree(out);
  return bytes;
}

Result<std::vector<std::uint8_t>> encode_png(const Image& image) {
  if (!image.consistent())
    return std::unexpected(ImageError{"pixel buffer does not match the image size"});
  const std::uint32_t bps = bytes_per_sample(image.layout);
  if (bps == 4) return std::unexpected(ImageError{"float images are not written as PNG"});
  png_image img;
  std::memset(&img, 0, sizeof img);
  img.version = PNG_IMAGE_VERSION;
  img.width = image.width;
  img.height = image.height;
  const std::uint32_t ch = channel_count(image.layout);
  // Two channels give alpha alone, three colour, four both. Two-byte samples need the linear flag,
  // which is how this API marks 16-bit data.
  img.format = (ch >= 3 ? PNG_FORMAT_FLAG_COLOR : 0) |
               ((ch == 2 || ch == 4) ? PNG_FORMAT_FLAG_ALPHA : 0) |
               (bps == 2 ? PNG_FORMAT_FLAG_LINEAR : 0);
  png_alloc_size_t size = 0;
  // Without an output buffer this call only measures the size; the second one writes.
  if (!png_image_write_to_memory(&img, nullptr, &size, 0, image.pixels.data(), 0, nullptr)) {
    return std::unexpected(ImageError{std::string("png: ") + img.message});
  }
  std::vector<std::uint8_t> bytes(size);
  if (!png_image_write_to_memory(&img, bytes.data(), &size, 0, image.pixels.data(), 0, nullptr)) {
    return std::unexpected(ImageError{std::string("png: ") + img.message});
  }
  // The second call stores the length actually written.
  bytes.resize(size);
  return bytes;
}

}  // namespace facilities::image
