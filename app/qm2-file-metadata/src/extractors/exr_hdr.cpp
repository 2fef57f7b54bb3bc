/*
 * Turns high dynamic range pictures into 8-bit thumbnails. extract looks at the first four bytes:
 * the EXR magic number selects read_exr, which feeds OpenEXR from memory, and anything else goes
 * to read_hdr. Both send float colour through tone_map_channel and float alpha through alpha_byte,
 * so the encoder receives 8-bit samples from either path. Nothing is kept between calls.
 */
#include "qm2-file-metadata/extractors/exr_hdr.hpp"

#include <ImfChannelList.h>
#include <ImfFrameBuffer.h>
#include <ImfHeader.h>
#include <ImfIO.h>
#include <ImfInputFile.h>
#include <ImfPartType.h>

#include <cmath>
#include <cstring>
#include <set>

#include "facilities/image/image.hpp"
#include "qm2-file-metadata/thumbnail_encoding.hpp"

namespace qm2::file_metadata {

namespace img = facilities::image;

namespace {

// Equals 0x01312F76, stored in the file as the bytes 76 2F 31 01.
constexpr std::uint32_t kExrMagic = 20000630;

// Lets OpenEXR read from a byte span. The span is borrowed, so the bytes must outlive the stream
// and the file opened on it.
class MemoryStream final : public Imf::IStream {
 public:
  explicit MemoryStream(std::span<const std::uint8_t> bytes)
      : Imf::IStream("memory"), bytes_(bytes) {}
  // Makes OpenEXR fetch data through read, which copies, instead of asking for pointers into the
  // buffer.
  bool isMemoryMapped() const override { return false; }
  bool read(char c[], int n) override {
    // seekg accepts any position, so pos_ may lie past the end. Testing that first keeps the
    // subtraction from wrapping.
    if (n < 0 || pos_ > bytes_.size() || static_cast<std::uint64_t>(n) > bytes_.size() - pos_) {
      throw std::runtime_error("unexpected end of file");
    }
    std::memcpy(c, bytes_.data() + pos_, static_cast<std::size_t>(n));
    pos_ += static_cast<std::uint64_t>(n);
    // False means the end has been reached, not that the read failed: reading exactly the last
    // bytes succeeds and returns false. A short read throws instead.
    return pos_ < bytes_.size();
  }
  std::uint64_t tellg() override { return pos_; }
  void seekg(std::uint64_t pos) override { pos_ = pos; }
  void clear() override {}

 private:
  std::span<const std::uint8_t> bytes_;
  std::uint64_t pos_ = 0;
};

std::uint8_t byte_of(float v) {
  // Round half away from zero, clamp; NaN gives 0.
  if (!(v > 0.0f)) return 0;
  const float r = std::round(v);
  return r >= 255.0f ? 255 : static_cast<std::uint8_t>(r);
}

// Alpha is coverage, not light, so it is scaled linearly with no tone curve: 0.5 becomes 127.5 and
// rounds to 128.
std::uint8_t alpha_byte(float a) {
  if (std::isnan(a)) return 0;
  return byte_of(std::clamp(a, 0.0f, 1.0f) * 255.0f);
}

core::ExtractResult<img::Image> read_exr(std::span<const std::uint8_t> bytes) {
  auto fail = [](std::string text) {
    return std::unexpected(core::ExtractError::failed("EXR read error: " + text));
  };
  // OpenEXR reports errors by throwing, as does MemoryStream. The catch below turns both into an
  // ExtractError, so callers see no exception from a bad file.
  try {
    MemoryStream stream(bytes);
    Imf::InputFile file(stream);
    const Imf::Header& header = file.header();
    if (header.hasType() && Imf::isDeepData(header.type()))
      return fail("deep data is not supported");
    const auto dw = header.dataWindow();
    // The window bounds are inclusive, so 0 to 99 is 100 pixels. Widening to 64 bits first avoids
    // overflow with extreme bounds, and the window may start at a negative coordinate.
    const std::int64_t w = std::int64_t{dw.max.x} - dw.min.x + 1;
    const std::int64_t h = std::int64_t{dw.max.y} - dw.min.y + 1;
    if (w <= 0 || h <= 0) return fail("empty data window");
    // Only success or failure matters here: it rejects unsuitable sizes before w * h * 4 floats
    // are allocated.
    auto floats = img::checked_buffer_size(static_cast<std::uint64_t>(w),
                                           static_cast<std::uint64_t>(h), img::Layout::Rgba32F);
    if (!floats) return fail(floats.error().message);
    const Imf::ChannelList& channels = header.channels();
    auto has_rgb = [&](const std::string& prefix) {
      return channels.findChannel(prefix + "R") && channels.findChannel(prefix + "G") &&
             channels.findChannel(prefix + "B");
    };
    std::optional<std::string> prefix;
    // Plain R, G and B are preferred. Otherwise the first layer in sorted name order that has all
    // three is used, for example a layer "diffuse" with "diffuse.R" and its siblings.
    if (has_rgb("")) {
      prefix = "";
    } else {
      std::set<std::string> layers;
      channels.layers(layers);
      for (const auto& layer : layers) {
        if (has_rgb(layer + ".")) {
          prefix = layer + ".";
          break;
        }
      }
    }
    if (!prefix) return fail("no layer in the image matched your specified requirements");
    std::vector<float> rgba(static_cast<std::size_t>(w * h * 4), 0.0f);
    Imf::FrameBuffer fb;
    const char* names[] = {"R", "G", "B", "A"};
    for (int c = 0; c < 4; ++c) {
      // Four slices interleave into one RGBA buffer, each starting c floats in. At width 100 the
      // steps are 16 bytes per pixel and 1600 per row. Passing dw maps the window's top left
      // corner to the start of the buffer. The last argument fills in a missing channel, so a
      // picture without A comes out opaque.
      fb.insert(*prefix + names[c],
                Imf::Slice::Make(Imf::FLOAT, rgba.data() + c, dw, sizeof(float) * 4,
                                 sizeof(float) * 4 * static_cast<std::size_t>(w), 1, 1,
                                 c == 3 ? 1.0 : 0.0));
    }
    file.setFrameBuffer(fb);
    file.readPixels(dw.min.y, dw.max.y);
    img::Image out;
    out.width = static_cast<std::uint32_t>(w);
    out.height = static_cast<std::uint32_t>(h);
    out.layout = img::Layout::Rgba8;
    out.pixels.resize(static_cast<std::size_t>(w * h * 4));
    for (std::size_t i = 0; i < static_cast<std::size_t>(w * h); ++i) {
      for (int c = 0; c < 3; ++c) out.pixels[i * 4 + c] = tone_map_channel(rgba[i * 4 + c]);
      out.pixels[i * 4 + 3] = alpha_byte(rgba[i * 4 + 3]);
    }
    return out;
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

core::ExtractResult<img::Image> read_hdr(std::span<const std::uint8_t> bytes) {
  auto decoded = img::decode_as(bytes, img::Format::Hdr);
  if (!decoded)
    return std::unexpected(
        core::ExtractError::failed("HDR load error: " + decoded.error().message));
  img::Image& in = *decoded;
  // Images that are not in float samples need no tone mapping and pass through unchanged.
  if (in.layout != img::Layout::Rgb32F && in.layout != img::Layout::Rgba32F) return std::move(in);
  const std::uint32_t ch = img::channel_count(in.layout);
  img::Image out;
  out.width = in.width;
  out.height = in.height;
  out.layout = ch == 3 ? img::Layout::Rgb8 : img::Layout::Rgba8;
  const std::size_t count = std::size_t{in.width} * in.height;
  out.pixels.resize(count * ch);
  for (std::size_t i = 0; i < count; ++i) {
    for (std::uint32_t c = 0; c < ch; ++c) {
      float v;
      // Pixels are stored as bytes, so each float is copied out instead of read through a cast
      // pointer. With 3 channels, pixel 2, channel 1 is sample 7, at byte 28.
      std::memcpy(&v, in.pixels.data() + (i * ch + c) * 4, 4);
      out.pixels[i * ch + c] = (ch == 4 && c == 3) ? alpha_byte(v) : tone_map_channel(v);
    }
  }
  return out;
}

}  // namespace

// Compresses linear light with a rational curve, then applies the sRGB transfer function. An input
// of 1.0 gives 2.54 / 3.16 = 0.804 after the curve, about 0.908 after sRGB, and 232 as a byte.
std::uint8_t tone_map_channel(float x) {
  // Sends negative values and NaN to 0.
  if (!(x > 0.0f)) x = 0.0f;
  // Caps infinity at the largest half-float value; otherwise the division below would be infinity
  // over infinity, which is NaN and would turn the brightest pixels black.
  if (!(x < 65504.0f)) x = 65504.0f;
  float y = ((2.51f * x + 0.03f) * x) / ((2.43f * x + 0.59f) * x + 0.14f);
  y = std::clamp(y, 0.0f, 1.0f);
  y = y <= 0.0031308f ? 12.92f * y : 1.055f * std::pow(y, 0.41666666f) - 0.055f;
  return byte_of(std::clamp(y, 0.0f, 1.0f) * 255.0f);
}

core::ExtractResult<core::Extraction> ExrHdrExtractor::extract(std::span<const std::uint8_t> bytes,
                                                               std::uint32_t max_size,
                                                               std::string_view,
                                                               std::string_view) const {
  // The size test must come first, as it guards the four byte reads. The extension is not
  // consulted.
  const bool exr = bytes.size() >= 4 &&
                   (std::uint32_t{bytes[0]} | std::uint32_t{bytes[1]} << 8 |
                    std::uint32_t{bytes[2]} << 16 | std::uint32_t{bytes[3]} << 24) == kExrMagic;
  auto image = exr ? read_exr(bytes) : read_hdr(bytes);
  if (!image) return std::unexpected(image.error());
  auto thumb = encode_thumbnail(std::move(*image), max_size);
  if (!thumb) return std::unexpected(thumb.error());
  return core::Extraction{std::move(*thumb), std::nullopt};
}

}  // namespace qm2::file_metadata
