#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace facilities::image {

// Pixel layouts of a decoded image. Channels are interleaved, rows top to bottom with no
// padding. 16-bit samples are native-endian; float samples are linear light.
enum class Layout : std::uint8_t {
  Gray8,
  GrayAlpha8,
  Rgb8,
  Rgba8,
  Gray16,
  GrayAlpha16,
  Rgb16,
  Rgba16,
  Rgb32F,
  Rgba32F,
};

std::uint32_t channel_count(Layout layout);
std::uint32_t bytes_per_sample(Layout layout);
std::string_view layout_name(Layout layout);

// Untrusted headers may claim any size; every decoder refuses a pixel buffer above this
// many bytes before it allocates.
inline constexpr std::uint64_t kMaxDecodedBytes = 512ull * 1024 * 1024;

struct Image {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  Layout layout = Layout::Rgba8;
  std::vector<std::uint8_t> pixels;  // width * height * channels * bytes per sample

  std::size_t row_bytes() const {
    return std::size_t{width} * channel_count(layout) * bytes_per_sample(layout);
  }
  // True when the buffer holds exactly the bytes the dimensions and layout call for.
  bool consistent() const;
};

// An error of this facility: a message a user can read (for example
// "png: IHDR: CRC error" or "image is 70000 x 70000, above the decode limit").
struct ImageError {
  std::string message;
};

template <class T>
using Result = std::expected<T, ImageError>;

enum class Format : std::uint8_t { Png, Jpeg, Gif, Bmp, Tiff, Webp, Tga, Hdr, Ico, Avif, Psd };

// Lower-case extension-like name: "png", "jpeg", "gif", "bmp", "tiff", "webp", "tga",
// "hdr", "ico", "avif", "psd".
std::string_view format_name(Format format);

// The format the bytes start with, from their magic numbers only (TGA, which has none, is
// never detected). None for anything else.
std::optional<Format> detect_format(std::span<const std::uint8_t> bytes);

struct Header {
  Format format;
  std::uint32_t width;
  std::uint32_t height;
};

// Reads format, width and height from the first bytes without decoding pixels (PNG, JPEG,
// GIF, BMP, WebP, TIFF, HDR, PSD, ICO). None when the header is not recognised or cut short.
std::optional<Header> read_header(std::span<const std::uint8_t> bytes);

// Size of a w x h image of `layout`, or an error when it exceeds kMaxDecodedBytes.
Result<std::size_t> checked_buffer_size(std::uint64_t width, std::uint64_t height, Layout layout);

// Decodes the whole first frame of an image from memory. The format is detected from the
// content; `hint` names the format to try when no magic number matches (TGA). The result is
// 8-bit (gray, gray+alpha, RGB or RGBA), except HDR, which decodes to Rgb32F. Safe on any
// input: truncated or corrupt data gives an error. AVIF is detected but not decoded.
// Thread-safe.
Result<Image> decode(std::span<const std::uint8_t> bytes,
                     std::optional<Format> hint = std::nullopt);

// Decodes the bytes as `format` only: a file of another format fails with that decoder's own
// error. Same guarantees as decode.
Result<Image> decode_as(std::span<const std::uint8_t> bytes, Format format);

// Converts to 8-bit RGBA. 16-bit samples keep their high byte; float samples are clamped to
// 0..1 and scaled (no tone mapping; callers with HDR data map first).
Image to_rgba8(const Image& image);

// Drops the alpha channel when every pixel is opaque; keeps the image otherwise.
Image drop_opaque_alpha(Image image);

// Image orientation as EXIF numbers it (1 = as stored, 2..8 the mirrored and rotated
// forms). Values outside 1..8 leave the image unchanged.
Image apply_orientation(Image image, int orientation);

// Target size that fits (width, height) inside (max_width, max_height) with the same
// aspect ratio: ratio = min(max_w / w, max_h / h); each side rounded to nearest, at least 1.
struct Size {
  std::uint32_t width;
  std::uint32_t height;
  friend bool operator==(const Size&, const Size&) = default;
};
Size fit_within(std::uint32_t width, std::uint32_t height, std::uint32_t max_width,
                std::uint32_t max_height);

// A side in pixels from a computed length: truncated towards zero, 0 for NaN and anything not
// above 0, 4294967295 for anything at or above it.
std::uint32_t saturate_to_u32(double v);

enum class Filter : std::uint8_t {
  Area,      // each target pixel is the mean of the source area it covers (box, exact coverage)
  Triangle,  // bilinear, widened when reducing
  Lanczos3,  // Lanczos windowed sinc of radius 3, widened when reducing
};

// Resamples an 8-bit image (any of the four 8-bit layouts) to exactly width x height.
// Alpha is premultiplied while filtering so transparent pixels do not bleed colour.
Result<Image> resize(const Image& image, std::uint32_t width, std::uint32_t height, Filter filter);

// resize fed one source row at a time, top to bottom: a decoder hands each row over as it
// decodes it, so the full-size picture is never held. Reducing, it holds the target's rows
// and one source row; enlarging, every filtered source row. The result is resize's, byte for
// byte. Not thread-safe; movable.
class RowReducer {
 public:
  // Errors as resize's (an unsupported layout, a target above the decode limit), and a source
  // with no pixels.
  static Result<RowReducer> start(std::uint32_t src_width, std::uint32_t src_height, Layout layout,
                                  std::uint32_t width, std::uint32_t height, Filter filter);
  RowReducer(RowReducer&&) noexcept;
  RowReducer& operator=(RowReducer&&) noexcept;
  ~RowReducer();

  // The next source row: src_width pixels of the layout. Rows past the last are ignored.
  void add_row(const std::uint8_t* row);
  std::uint32_t rows_taken() const;
  // The reduced image; an error when fewer rows came than the source has.
  Result<Image> finish() &&;

 private:
  struct State;
  explicit RowReducer(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// How a decoded picture is to be reduced, chosen from its decoded size and layout: nullopt
// keeps it whole.
struct Reduction {
  Size size;
  Filter filter;
};
using ReductionPlan = std::function<std::optional<Reduction>(std::uint32_t width,
                                                             std::uint32_t height, Layout layout)>;

// Decodes `bytes` as `format` straight into the reduction `plan` picks, row by row, so the
// full-size picture is never held: the result equals decode_as followed by resize to the
// plan's size. JPEG and PNG only, and of PNG only what decodes to 8 bits unchanged (8 bits or
// fewer a sample, not interlaced, sRGB or no gamma). Nullopt when the file is not of those,
// the plan keeps the picture whole, or the decoder fails: the caller decodes it as a whole
// then (and has decode_as's error for a broken file). Thread-safe.
std::optional<Image> decode_reduced(std::span<const std::uint8_t> bytes, Format format,
                                    const ReductionPlan& plan);

// Lossless WebP of an 8-bit image. Gray layouts are expanded to RGB(A).
Result<std::vector<std::uint8_t>> encode_webp_lossless(const Image& image);

// PNG of an 8-bit or 16-bit image.
Result<std::vector<std::uint8_t>> encode_png(const Image& image);

}  // namespace facilities::image
