/*
 * Describes pixel layouts, checks buffer sizes, and converts, trims, turns and fits images held as
 * tightly packed rows. The product of channel_count and bytes_per_sample is the size of a pixel,
 * and the buffer checks and pixel loops build on it, so a new layout has to be added to both
 * switches and to layout_name. checked_buffer_size is the shared gate: Image::consistent compares
 * the buffer with its result, and apply_orientation relies on that before it copies. The functions
 * keep no state and return new or moved images.
 */
#include "facilities/image/image.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace facilities::image {

std::uint32_t channel_count(Layout layout) {
  switch (layout) {
    case Layout::Gray8:
    case Layout::Gray16:
      return 1;
    case Layout::GrayAlpha8:
    case Layout::GrayAlpha16:
      return 2;
    case Layout::Rgb8:
    case Layout::Rgb16:
    case Layout::Rgb32F:
      return 3;
    case Layout::Rgba8:
    case Layout::Rgba16:
    case Layout::Rgba32F:
      return 4;
  }
  // Reached when the value is none of the enumerators, for example after a cast from an integer.
  return 4;
}

std::uint32_t bytes_per_sample(Layout layout) {
  switch (layout) {
    case Layout::Gray8:
    case Layout::GrayAlpha8:
    case Layout::Rgb8:
    case Layout::Rgba8:
      return 1;
    case Layout::Gray16:
    case Layout::GrayAlpha16:
    case Layout::Rgb16:
    case Layout::Rgba16:
      return 2;
    case Layout::Rgb32F:
    case Layout::Rgba32F:
      return 4;
  }
  return 1;
}

std::string_view layout_name(Layout layout) {
  switch (layout) {
    case Layout::Gray8:
      return "gray8";
    case Layout::GrayAlpha8:
      return "gray-alpha8";
    case Layout::Rgb8:
      return "rgb8";
    case Layout::Rgba8:
      return "rgba8";
    case Layout::Gray16:
      return "gray16";
    case Layout::GrayAlpha16:
      return "gray-alpha16";
    case Layout::Rgb16:
      return "rgb16";
    case Layout::Rgba16:
      return "rgba16";
    case Layout::Rgb32F:
      return "rgb32f";
    case Layout::Rgba32F:
      return "rgba32f";
  }
  return "?";
}

// False as well for an image with a zero side or one above the decode limit, since no valid size
// exists to compare with. A true result means that every pixel of width x height can be indexed.
bool Image::consistent() const {
  auto size = checked_buffer_size(width, height, layout);
  return size && *size == pixels.size();
}

std::string_view format_name(Format format) {
  switch (format) {
    case Format::Png:
      return "png";
    case Format::Jpeg:
      return "jpeg";
    case Format::Gif:
      return "gif";
    case Format::Bmp:
      return "bmp";
    case Format::Tiff:
      return "tiff";
    case Format::Webp:
      return "webp";
    case Format::Tga:
      return "tga";
    case Format::Hdr:
      return "hdr";
    case Format::Ico:
      return "ico";
    case Format::Avif:
      return "avif";
    case Format::Psd:
      return "psd";
  }
  return "?";
}

// Gives the byte count of a packed image, or an error for a zero side or a total above
// kMaxDecodedBytes. A 10 x 4 Rgb16 image takes 10 * 4 * 6 = 240 bytes. Callers should allocate
// from this result and not from their own product.
Result<std::size_t> checked_buffer_size(std::uint64_t width, std::uint64_t height, Layout layout) {
  if (width == 0 || height == 0) {
    return std::unexpected(ImageError{"image has no pixels (" + std::to_string(width) + " x " +
                                      std::to_string(height) + ")"});
  }
  // Widened to 64 bits so that the products below are too.
  const std::uint64_t per_pixel = std::uint64_t{channel_count(layout)} * bytes_per_sample(layout);
  // Each factor is below 2^32 and per_pixel below 2^5, so one division check suffices.
  if (width > kMaxDecodedBytes / per_pixel || height > kMaxDecodedBytes / (width * per_pixel)) {
    return std::unexpected(ImageError{"image is " + std::to_string(width) + " x " +
                                      std::to_string(height) + ", above the decode limit"});
  }
  return static_cast<std::size_t>(width * height * per_pixel);
}

namespace {

// Maps 0..1 to 0..255 by rounding, with no transfer curve: 0.5 becomes 127.5 and then 128.
// Brighter values clip to 255, so highlights of a float image are cut off and not compressed.
std::uint8_t float_to_byte(float v) {
  if (!(v > 0.0f)) return 0;  // also NaN
  if (v >= 1.0f) return 255;
  return static_cast<std::uint8_t>(std::lround(v * 255.0f));
}

}  // namespace

// Gray is copied to the three colours, and a missing alpha becomes 255. The result has the
// source's size even when the source buffer is unusable.
Image to_rgba8(const Image& image) {
  Image out;
  out.width = image.width;
  out.height = image.height;
  out.layout = Layout::Rgba8;
  const std::size_t count = std::size_t{image.width} * image.height;
  out.pixels.resize(count * 4);
  const std::uint32_t ch = channel_count(image.layout);
  const std::uint32_t bps = bytes_per_sample(image.layout);
  // A source shorter than its size claims would be read past its end, so the result is fully
  // transparent black. A longer buffer is accepted and its tail ignored.
  if (image.pixels.size() < count * ch * bps) {
    out.pixels.assign(out.pixels.size(), 0);
    return out;
  }
  // Takes one channel of one pixel down to 8 bits, whatever the sample size.
  auto sample = [&](std::size_t pixel, std::uint32_t c) -> std::uint8_t {
    const std::size_t idx = pixel * ch + c;
    if (bps == 1) return image.pixels[idx];
    if (bps == 2) {
      std::uint16_t v;
      // memcpy reads the sample in the machine's byte order without asking for aligned or typed
      // storage.
      std::memcpy(&v, image.pixels.data() + idx * 2, 2);
      // Keeps the high byte without rounding: 0x12FF becomes 0x12.
      return static_cast<std::uint8_t>(v >> 8);
    }
    float f;
    std::memcpy(&f, image.pixels.data() + idx * 4, 4);
    return float_to_byte(f);
  };
  for (std::size_t i = 0; i < count; ++i) {
    std::uint8_t* d = out.pixels.data() + i * 4;
    switch (ch) {
      case 1:
        d[0] = d[1] = d[2] = sample(i, 0);
        d[3] = 255;
        break;
      case 2:
        d[0] = d[1] = d[2] = sample(i, 0);
        d[3] = sample(i, 1);
        break;
      case 3:
        d[0] = sample(i, 0);
        d[1] = sample(i, 1);
        d[2] = sample(i, 2);
        d[3] = 255;
        break;
      default:
        for (std::uint32_t c = 0; c < 4; ++c) d[c] = sample(i, c);
        break;
    }
  }
  return out;
}

// Removes the alpha channel when all its values are 255. One lower value returns the image as it
// came, as do 16-bit and float layouts and a buffer of the wrong size.
Image drop_opaque_alpha(Image image) {
  if (image.layout != Layout::Rgba8 && image.layout != Layout::GrayAlpha8) return image;
  const std::uint32_t ch = channel_count(image.layout);
  const std::size_t count = std::size_t{image.width} * image.height;
  if (image.pixels.size() != count * ch) return image;
  // All pixels are tested before anything is copied, so an image that needs its alpha costs no
  // allocation.
  for (std::size_t i = 0; i < count; ++i) {
    if (image.pixels[i * ch + ch - 1] != 255) return image;
  }
  std::vector<std::uint8_t> out(count * (ch - 1));
  for (std::size_t i = 0; i < count; ++i) {
    std::memcpy(out.data() + i * (ch - 1), image.pixels.data() + i * ch, ch - 1);
  }
  image.pixels = std::move(out);
  image.layout = image.layout == Layout::Rgba8 ? Layout::Rgb8 : Layout::Gray8;
  return image;
}

// Moves each source pixel to its place for the EXIF orientation. The value 1, values outside 2 to
// 8 and inconsistent images come back unchanged. Whole pixels are copied, so the layout doesn't
// matter.
Image apply_orientation(Image image, int orientation) {
  if (orientation < 2 || orientation > 8 || !image.consistent()) return image;
  const std::size_t px = std::size_t{channel_count(image.layout)} * bytes_per_sample(image.layout);
  const std::uint32_t w = image.width;
  const std::uint32_t h = image.height;
  // From 5 on the picture is turned on its side, so the target's width is the source's height.
  const bool swap = orientation >= 5;
  Image out;
  out.layout = image.layout;
  out.width = swap ? h : w;
  out.height = swap ? w : h;
  out.pixels.resize(image.pixels.size());
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint32_t dx = 0;
      std::uint32_t dy = 0;
      // For 6 and a 3 x 2 source, pixel (0, 0) goes to dx = 2 - 1 - 0 = 1 and dy = 0, the top
      // right corner of the 2 x 3 target.
      switch (orientation) {
        case 2:
          dx = w - 1 - x;
          dy = y;
          break;  // mirror horizontally
        case 3:
          dx = w - 1 - x;
          dy = h - 1 - y;
          break;  // rotate 180
        case 4:
          dx = x;
          dy = h - 1 - y;
          break;  // mirror vertically
        case 5:
          dx = y;
          dy = x;
          break;  // transpose
        case 6:
          dx = h - 1 - y;
          dy = x;
          break;  // rotate 90 clockwise
        case 7:
          dx = h - 1 - y;
          dy = w - 1 - x;
          break;  // transverse
        case 8:
          dx = y;
          dy = w - 1 - x;
          break;  // rotate 90 counter-clockwise
      }
      // The target offset uses out.width and the source offset w. Mixing them up would shear
      // turned pictures.
      std::memcpy(out.pixels.data() + (std::size_t{dy} * out.width + dx) * px,
                  image.pixels.data() + (std::size_t{y} * w + x) * px, px);
    }
  }
  return out;
}

// Scales both sides by the smaller of the two ratios, so it also enlarges: 100 x 50 in 256 x 256
// has the ratio 2.56 and gives 256 x 128. A result is never below 1 x 1, even for a zero side or a
// zero bound.
Size fit_within(std::uint32_t width, std::uint32_t height, std::uint32_t max_width,
                std::uint32_t max_height) {
  constexpr double kMax = std::numeric_limits<std::uint32_t>::max();
  if (width == 0 || height == 0) return {1, 1};
  const double ratio =
      std::min(static_cast<double>(max_width) / width, static_cast<double>(max_height) / height);
  double w = std::round(width * ratio);
  double h = std::round(height * ratio);
  // The bounds keep the conversions at the end in range, since casting a larger double to uint32
  // is undefined.
  if (w > kMax) {
    w = kMax;
    h = std::round(height * (kMax / width));
  }
  if (h > kMax) {
    h = kMax;
    w = std::round(width * (kMax / height));
  }
  return {static_cast<std::uint32_t>(std::max(1.0, std::min(w, kMax))),
          static_cast<std::uint32_t>(std::max(1.0, std::min(h, kMax)))};
}

// Drops the fraction, so 41.7 gives 41. The negated comparison also sends NaN to 0, and the upper
// test keeps the cast defined.
std::uint32_t saturate_to_u32(double v) {
  if (!(v > 0.0)) return 0;
  if (v >= 4294967295.0) return 4294967295u;
  return static_cast<std::uint32_t>(v);
}

}  // namespace facilities::image
