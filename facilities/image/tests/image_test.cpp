/*
 * Tests the image library through its public functions, from header reading and codecs to fitting,
 * resizing, orientation and reduced decoding. Most inputs are made at run time: gradient or noisy
 * fills pixels by a fixed rule, and make_with_convert passes them through the ImageMagick command
 * line to get files from another writer. Results are compared with values worked out by hand, with
 * ImageMagick's own output, or with a slower path through the same library. The tests thus need
 * the convert program, and the memory test needs Linux's /proc.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>

#include "facilities/image/image.hpp"
#include "testing/temp_dir.hpp"

namespace img = facilities::image;
using Bytes = std::vector<std::uint8_t>;

namespace {

// A file that can't be opened gives an empty vector and no error, so callers assert that the
// result isn't empty where it matters.
Bytes read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// A gradient with a few distinct pixels, so decoding errors and flips show.
img::Image gradient(std::uint32_t w, std::uint32_t h, img::Layout layout = img::Layout::Rgba8) {
  img::Image im;
  im.width = w;
  im.height = h;
  im.layout = layout;
  const std::uint32_t ch = img::channel_count(layout);
  // Allocates one byte per sample, so the result is consistent for 8-bit layouts alone.
  im.pixels.resize(std::size_t{w} * h * ch);
  // Channel 2 of pixel (3, 1) is 120 + 17 + 160 = 297, which wraps to 41. The alpha channel, where
  // there is one, is 255 throughout.
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x)
      for (std::uint32_t c = 0; c < ch; ++c)
        im.pixels[(std::size_t{y} * w + x) * ch + c] = static_cast<std::uint8_t>(
            c + 1 == ch && (ch == 4 || ch == 2) ? 255 : (x * 40 + y * 17 + c * 80) & 0xFF);
  return im;
}

// Writes a PNG with our encoder and converts it with ImageMagick to `ext`.
Bytes make_with_convert(const testing_support::TempDir& dir, const img::Image& im,
                        const std::string& ext, const std::string& options = "") {
  auto png = img::encode_png(im);
  EXPECT_TRUE(png.has_value());
  // The file names repeat within one directory, so each call overwrites the last source and the
  // last output with the same extension.
  auto src = dir / "src.png";
  // The unnamed stream closes at the end of this statement, so the file is complete before convert
  // reads it.
  std::ofstream(src, std::ios::binary)
      .write(reinterpret_cast<const char*>(png->data()), png->size());
  auto dst = dir / ("out." + ext);
  std::string cmd = "convert " + src.string() + " " + options + " " + dst.string() + " 2>/dev/null";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  return read_file(dst);
}

}  // namespace

TEST(ImageHeader, ReadsFormatAndSizeOfEveryKnownFormat) {
  testing_support::TempDir dir;
  // Unequal sides reveal a reader that swaps width and height.
  const auto im = gradient(7, 5);
  struct Case {
    std::string ext;
    img::Format format;
  } cases[] = {{"png", img::Format::Png}, {"jpg", img::Format::Jpeg},  {"gif", img::Format::Gif},
               {"bmp", img::Format::Bmp}, {"tiff", img::Format::Tiff}, {"webp", img::Format::Webp},
               {"psd", img::Format::Psd}, {"hdr", img::Format::Hdr}};
  // Header and full decode must agree on the size. TGA isn't listed, because it has no signature
  // for detect_format to find.
  for (const auto& c : cases) {
    auto bytes = make_with_convert(dir, im, c.ext);
    auto header = img::read_header(bytes);
    ASSERT_TRUE(header.has_value()) << c.ext;
    EXPECT_EQ(header->format, c.format) << c.ext;
    EXPECT_EQ(header->width, 7u) << c.ext;
    EXPECT_EQ(header->height, 5u) << c.ext;
    auto decoded = img::decode(bytes);
    ASSERT_TRUE(decoded.has_value()) << c.ext << ": " << decoded.error().message;
    EXPECT_EQ(decoded->width, 7u);
    EXPECT_EQ(decoded->height, 5u);
    EXPECT_TRUE(decoded->consistent());
  }
  // The library's own WebP output is read back as well, so the check doesn't depend on one writer
  // alone.
  auto webp = img::encode_webp_lossless(im);
  ASSERT_TRUE(webp.has_value());
  auto header = img::read_header(*webp);
  ASSERT_TRUE(header.has_value());
  EXPECT_EQ(header->width, 7u);
}

// Encodes each 8-bit layout as PNG and as lossless WebP and decodes it again. The files are small
// enough for an exact comparison.
TEST(ImageCodec, LosslessRoundTripsKeepEveryPixel) {
  for (auto layout :
       {img::Layout::Rgba8, img::Layout::Rgb8, img::Layout::Gray8, img::Layout::GrayAlpha8}) {
    auto im = gradient(9, 4, layout);
    for (auto encoded : {img::encode_png(im), img::encode_webp_lossless(im)}) {
      ASSERT_TRUE(encoded.has_value());
      auto back = img::decode(*encoded);
      ASSERT_TRUE(back.has_value()) << back.error().message;
      // Compared as RGBA because a decoder may return another layout than the one encoded; WebP,
      // for one, has no gray form.
      EXPECT_EQ(img::to_rgba8(*back).pixels, img::to_rgba8(im).pixels) << img::layout_name(layout);
    }
  }
}

TEST(ImageCodec, WebpRefusesSixteenBitImages) {
  auto im = gradient(2, 2, img::Layout::Rgb8);
  // The buffer is resized along with the label, to 2 * 2 pixels of 3 samples of 2 bytes, so that
  // the layout is the sole reason for the refusal.
  im.layout = img::Layout::Rgb16;
  im.pixels.resize(2 * 2 * 3 * 2);
  auto r = img::encode_webp_lossless(im);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "unsupported pixel layout rgb16");
}

// A tiny file that claims 70000 x 70000 pixels must be turned down on its header, with the message
// of checked_buffer_size.
TEST(ImageCodec, HeaderSizesAboveTheDecodeLimitAreRefusedBeforeAllocating) {
  auto png = *img::encode_png(gradient(1, 1));
  // Rewrite IHDR to 70000 x 70000 (the CRC check is disabled by nothing, so fix the CRC).
  auto put32 = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) png[at + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
  };
  // In a PNG the header data starts at 16, after the 8-byte signature, the length and the chunk
  // type. The width comes first, then the height, both big-endian.
  put32(16, 70000);
  put32(20, 70000);
  std::uint32_t crc = 0xFFFFFFFFu;
  // The checksum covers the chunk type and its 13 data bytes, which are bytes 12 to 28, and is
  // stored right after them at 29.
  for (std::size_t i = 12; i < 29; ++i) {
    crc ^= png[i];
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  put32(29, ~crc);
  auto r = img::decode(png);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message.find("above the decode limit"), std::string::npos)
      << r.error().message;
  // 65536 * 65536 wraps to 0 in 32 bits, so this also shows that the product is taken in 64 bits.
  // The next line is 256 MiB and must pass.
  EXPECT_FALSE(img::checked_buffer_size(0x10000, 0x10000, img::Layout::Rgba8).has_value());
  EXPECT_EQ(*img::checked_buffer_size(8192, 8192, img::Layout::Rgba8), 8192u * 8192u * 4u);
}

// The cases cover shrinking, enlarging and a side that rounds to nothing: 3000 x 2 has the ratio
// 0.0853, so the height of 0.17 is lifted to 1. The last one sets the largest possible bound
// beside a bound of 1.
TEST(ImageFit, KeepsAspectRatioAndNeverReachesZero) {
  struct Case {
    std::uint32_t w, h, mw, mh;
    img::Size want;
  } cases[] = {
      {4000, 1000, 512, 512, {512, 128}}, {512, 128, 256, 256, {256, 64}},
      {1000, 1000, 256, 256, {256, 256}}, {3000, 2, 256, 256, {256, 1}},
      {100, 50, 256, 256, {256, 128}},    {1, 1, 4294967295u, 1, {1, 1}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(img::fit_within(c.w, c.h, c.mw, c.mh), c.want) << c.w << "x" << c.h;
  }
}

TEST(ImageFit, ComputedSidesSaturate) {
  struct Case {
    double v;
    std::uint32_t want;
  } cases[] = {
      {std::nan(""), 0},
      {-3.5, 0},
      {0.0, 0},
      {0.99, 0},
      {41.7, 41},
      {4294967294.5, 4294967294u},
      {4294967295.0, 4294967295u},
      {1e300, 4294967295u},
      {std::numeric_limits<double>::infinity(), 4294967295u},
  };
  for (const auto& c : cases) EXPECT_EQ(img::saturate_to_u32(c.v), c.want) << c.v;
}

// Runs each filter over a flat picture and over one with hidden colour. The first fails if weights
// don't sum to 1, the second if colours are mixed without regard to alpha.
TEST(ImageResize, FlatImagesStayFlatAndTransparentPixelsDoNotBleed) {
  for (auto filter : {img::Filter::Area, img::Filter::Triangle, img::Filter::Lanczos3}) {
    img::Image flat = gradient(37, 23, img::Layout::Rgb8);
    std::fill(flat.pixels.begin(), flat.pixels.end(), 200);
    // 5 x 3 goes through the reducing path and 80 x 50 through the enlarging one, while 1 x 1
    // gathers the whole picture in a single pixel.
    for (auto [w, h] : {std::pair{5u, 3u}, {80u, 50u}, {1u, 1u}}) {
      auto r = img::resize(flat, w, h, filter);
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(r->width, w);
      for (auto v : r->pixels) ASSERT_EQ(v, 200);
    }
    // Half opaque red, half fully transparent green: no green may show after resizing.
    img::Image two = gradient(8, 8, img::Layout::Rgba8);
    for (std::size_t i = 0; i < 64; ++i) {
      const bool left = (i % 8) < 4;
      std::uint8_t px[4] = {static_cast<std::uint8_t>(left ? 255 : 0),
                            static_cast<std::uint8_t>(left ? 0 : 255), 0,
                            static_cast<std::uint8_t>(left ? 255 : 0)};
      std::copy(px, px + 4, two.pixels.begin() + i * 4);
    }
    // From 8 to 3 columns the middle one covers source columns 2.67 to 5.33 with Area, so it mixes
    // red and hidden green.
    auto r = img::resize(two, 3, 3, filter);
    ASSERT_TRUE(r.has_value());
    for (std::size_t i = 0; i < 9; ++i) {
      if (r->pixels[i * 4 + 3] > 0) {
        EXPECT_EQ(r->pixels[i * 4 + 1], 0) << int(filter);
      }
    }
  }
}

// Each target pixel covers two source pixels exactly: (0 + 100) / 2 = 50 and (200 + 40) / 2 = 120.
// The height stays 1, so the vertical pass runs through the kept rows.
TEST(ImageResize, AreaReductionAveragesCoveredPixels) {
  img::Image im = gradient(4, 1, img::Layout::Gray8);
  im.pixels = {0, 100, 200, 40};
  auto r = img::resize(im, 2, 1, img::Filter::Area);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->pixels, (Bytes{50, 120}));
}

TEST(ImageOrientation, EveryExifOrientationMatchesImageMagick) {
  testing_support::TempDir dir;
  // A 3 x 2 picture with distinct pixels tells all eight orientations apart, as the turned ones
  // change its shape.
  const auto im = gradient(3, 2, img::Layout::Rgb8);
  auto png = *img::encode_png(im);
  std::ofstream(dir / "o.png", std::ios::binary)
      .write(reinterpret_cast<const char*>(png.data()), png.size());
  // Starts at 1, which must leave the picture as it is.
  for (int o = 1; o <= 8; ++o) {
    // ImageMagick applies the orientation tag itself; compare its pixels with ours.
    const auto tiff = dir / ("o" + std::to_string(o) + ".tiff");
    const auto out = dir / ("o" + std::to_string(o) + ".png");
    // The first convert writes the tag into a TIFF without moving pixels, and the second turns the
    // pixels by that tag. The names stand in the order of the tag values, hence the index o - 1.
    std::string cmd =
        "convert " + (dir / "o.png").string() + " -orient " +
        std::array<const char*, 8>{"TopLeft", "TopRight", "BottomRight", "BottomLeft",
                                   "LeftTop", "RightTop", "RightBottom", "LeftBottom"}[o - 1] +
        " " + tiff.string() + " && convert " + tiff.string() + " -auto-orient " + out.string();
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    auto want = img::decode(read_file(out));
    ASSERT_TRUE(want.has_value());
    auto got = img::apply_orientation(im, o);
    EXPECT_EQ(got.width, want->width) << o;
    EXPECT_EQ(img::to_rgba8(got).pixels, img::to_rgba8(*want).pixels) << "orientation " << o;
  }
}

// Truncations and seeded byte mutations of valid files of every format: decoding may fail,
// but must never crash or hang (run under the address sanitizer too).
TEST(ImageFuzz, CorruptAndTruncatedFilesFailCleanly) {
  testing_support::TempDir dir;
  const auto im = gradient(16, 12);
  std::vector<std::pair<std::string, Bytes>> seeds;
  for (const char* ext : {"png", "jpg", "gif", "bmp", "tiff", "webp", "psd", "hdr", "tga", "ico"}) {
    seeds.emplace_back(ext, make_with_convert(dir, im, ext));
  }
  // The fixed seed makes the same mutations on each run, so a failure can be repeated.
  std::mt19937 rng(12345);
  for (const auto& [ext, seed] : seeds) {
    // Also guards the remainder by m.size() below, which would divide by zero for an empty file.
    ASSERT_FALSE(seed.empty()) << ext;
    // TGA can't be recognised from its bytes, so without the hint these rounds would hardly reach
    // its decoder.
    const auto hint = ext == "tga" ? std::optional(img::Format::Tga) : std::nullopt;
    for (std::size_t cut : {std::size_t{0}, std::size_t{1}, std::size_t{8}, std::size_t{20},
                            seed.size() / 2, seed.size() - 1}) {
      Bytes part(seed.begin(), seed.begin() + std::min(cut, seed.size()));
      (void)img::decode(part, hint);
      (void)img::read_header(part);
    }
    for (int round = 0; round < 200; ++round) {
      Bytes m = seed;
      const int flips = 1 + static_cast<int>(rng() % 8);
      // Up to eight bytes are replaced at random places. One may be hit twice or keep its value.
      for (int f = 0; f < flips; ++f) m[rng() % m.size()] = static_cast<std::uint8_t>(rng());
      auto r = img::decode(m, hint);
      // A damaged file may still decode; then the buffer must match the size it reports.
      if (r) {
        EXPECT_TRUE(r->consistent()) << ext;
      }
      (void)img::read_header(m);
    }
  }
}

namespace {

// "VmRSS:" now or "VmHWM:" (the peak since the last reset) in bytes; 0 when unreadable.
std::uint64_t status_bytes(std::string_view key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(key)) return std::stoull(line.substr(key.size())) * 1024;
  return 0;
}

bool reset_peak() {
  std::ofstream out("/proc/self/clear_refs");
  // On Linux, writing 5 to this file sets the peak resident size back to the current one. The
  // flush makes a refused write show in the stream before it is tested.
  out << "5";
  out.flush();
  return static_cast<bool>(out);
}

}  // namespace

// Reducing, the target rows' sums are made as the source rows come: a 4096-row picture reduced
// to 512 rows holds the target's rows, not every filtered source row.
TEST(ImageResize, AReductionHoldsTheTargetRowsOnly) {
  // This call finds out whether the peak can be reset at all.
  if (!reset_peak()) GTEST_SKIP() << "no clear_refs to measure the peak with";
  constexpr std::uint32_t kSide = 4096;
  img::Image im{kSide, kSide, img::Layout::Rgba8, Bytes(std::size_t{kSide} * kSide * 4)};
  for (std::size_t i = 0; i < im.pixels.size(); ++i)
    im.pixels[i] = static_cast<std::uint8_t>((i * 2654435761u) >> 13);
  // Read after the 64 MiB source has been filled, so its pages are already counted and the
  // difference belongs to resize.
  const std::uint64_t before = status_bytes("VmRSS:");
  // Resets again, so that the peak measured below starts from here and not from the preparation.
  ASSERT_TRUE(reset_peak());
  auto r = img::resize(im, 512, 512, img::Filter::Area);
  const std::uint64_t peak = status_bytes("VmHWM:");
  ASSERT_TRUE(r) << r.error().message;
  // The filtered rows alone were 512 x 4096 x 4 floats (32 MiB).
  EXPECT_LT(peak, before + (12u << 20)) << "peak " << (peak - before) / (1 << 20) << " MiB above";
}

namespace {

// A PNG chunk's CRC (ISO 3309, the one the PNG format uses).
std::uint32_t png_crc(const std::uint8_t* data, std::size_t n) {
  std::uint32_t c = 0xFFFFFFFFu;
  for (std::size_t i = 0; i < n; ++i) {
    c ^= data[i];
    // 0u - (c & 1) is all ones when the low bit is set and zero otherwise, so the constant is
    // applied without a branch.
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1)));
  }
  return c ^ 0xFFFFFFFFu;
}

// The PNG with a gAMA chunk of `gamma` (times 100000) right after its header, and without its
// sRGB chunk unless `keep_srgb`.
Bytes with_gamma(Bytes png, std::uint32_t gamma, bool keep_srgb = false) {
  // Walks the chunks from behind the 8-byte signature. Each takes 12 bytes for length, type and
  // checksum besides its data. With keep_srgb the loop doesn't run.
  for (std::size_t at = 8; !keep_srgb && at + 12 <= png.size();) {
    const std::size_t length = std::size_t{png[at]} << 24 | std::size_t{png[at + 1]} << 16 |
                               std::size_t{png[at + 2]} << 8 | png[at + 3];
    if (std::memcmp(png.data() + at + 4, "sRGB", 4) == 0) {
      png.erase(png.begin() + static_cast<std::ptrdiff_t>(at),
                png.begin() + static_cast<std::ptrdiff_t>(at + 12 + length));
      break;
    }
    at += 12 + length;
  }
  // The chunk is its data length of 4, its type, the value and the checksum, with numbers
  // big-endian. The checksum leaves out the length, hence the offset of 4 and the 8 bytes.
  Bytes chunk = {0, 0, 0, 4, 'g', 'A', 'M', 'A'};
  for (int i = 3; i >= 0; --i) chunk.push_back(static_cast<std::uint8_t>(gamma >> (8 * i)));
  const std::uint32_t crc = png_crc(chunk.data() + 4, 8);
  for (int i = 3; i >= 0; --i) chunk.push_back(static_cast<std::uint8_t>(crc >> (8 * i)));
  // 8 bytes of signature and 25 of header chunk, 12 plus 13 of data, put the insertion at 33.
  // Removing sRGB before this doesn't shift it, as the header chunk comes first.
  png.insert(png.begin() + 8 + 25, chunk.begin(), chunk.end());
  return png;
}

// Texture-like pixels with noise and a transparent band, so every filter tap shows.
img::Image noisy(std::uint32_t w, std::uint32_t h, img::Layout layout) {
  img::Image im = gradient(w, h, layout);
  const std::uint32_t ch = img::channel_count(layout);
  std::uint32_t x = 2463534242u;
  for (std::size_t i = 0; i < im.pixels.size(); ++i) {
    // A xorshift generator with a fixed start value, so the pictures are the same on each run. The
    // state must not be zero, since it would stay zero.
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    const bool alpha = (ch == 2 || ch == 4) && i % ch == ch - 1;
    const std::size_t px = i / ch;
    // The left sixth of the columns is transparent and the rest has alpha from 128 to 255. Colours
    // get up to 31 added and may wrap around.
    im.pixels[i] = alpha ? (px % w < w / 6 ? 0 : static_cast<std::uint8_t>(128 + (x & 127)))
                         : static_cast<std::uint8_t>(im.pixels[i] + (x & 31));
  }
  return im;
}

}  // namespace

// Rows decoded straight into the reduction give what the whole picture decoded and resized
// gives, byte for byte, for every kind of PNG and JPEG that takes that path; the others (and a
// plan that keeps the picture whole) are left to the whole decode.
TEST(ImageDecodeReduced, EqualsTheWholeDecodeResizedForEveryKindItTakes) {
  testing_support::TempDir dir;
  auto png = [](const img::Image& im) { return *img::encode_png(im); };
  // The sizes differ in shape and exceed the largest plan of 300 in both directions, so the rows
  // pass through the reducing path.
  const img::Image rgba = noisy(1100, 700, img::Layout::Rgba8);
  const img::Image rgb = noisy(700, 1100, img::Layout::Rgb8);
  const img::Image gray = noisy(900, 1300, img::Layout::Gray8);
  const img::Image gray_alpha = noisy(1300, 333, img::Layout::GrayAlpha8);
  struct Case {
    std::string name;
    Bytes bytes;
    img::Format format;
    bool by_rows;
  };
  // by_rows tells whether decode_reduced is expected to take the file itself. It is false for
  // 16-bit, interlaced and cut PNGs, for a gamma other than that of sRGB, and for bytes that don't
  // match the given format. 45455 stands for 0.45455, about 1 / 2.2, and 100000 for 1.0. When an
  // sRGB chunk is kept, it wins over the gamma, so that file is expected to be taken.
  std::vector<Case> cases = {
      {"png rgba", png(rgba), img::Format::Png, true},
      {"png rgb", png(rgb), img::Format::Png, true},
      {"png gray", png(gray), img::Format::Png, true},
      {"png gray+alpha", png(gray_alpha), img::Format::Png, true},
      {"png with the gamma of sRGB", with_gamma(png(rgb), 45455), img::Format::Png, true},
      {"png palette with transparency",
       make_with_convert(dir, rgba, "png", "-colors 200 -define png:format=png8"), img::Format::Png,
       true},
      {"png one-bit gray", make_with_convert(dir, gray, "png", "-monochrome"), img::Format::Png,
       true},
      {"png written by ImageMagick", make_with_convert(dir, rgb, "png"), img::Format::Png, true},
      {"jpeg rgb", make_with_convert(dir, rgb, "jpg", "-quality 90"), img::Format::Jpeg, true},
      {"jpeg gray", make_with_convert(dir, gray, "jpg", "-colorspace Gray"), img::Format::Jpeg,
       true},
      {"jpeg cmyk", make_with_convert(dir, rgb, "jpg", "-colorspace CMYK"), img::Format::Jpeg,
       true},
      {"jpeg progressive", make_with_convert(dir, rgba, "jpg", "-interlace JPEG"),
       img::Format::Jpeg, true},
      {"png 16-bit", make_with_convert(dir, rgb, "png", "-depth 16 -define png:bit-depth=16"),
       img::Format::Png, false},
      {"png interlaced", make_with_convert(dir, rgb, "png", "-interlace PNG"), img::Format::Png,
       false},
      {"png of another gamma", with_gamma(png(rgb), 100000), img::Format::Png, false},
      {"png of sRGB and another gamma", with_gamma(png(rgb), 100000, true), img::Format::Png, true},
      {"jpeg as png", make_with_convert(dir, rgb, "jpg"), img::Format::Png, false},
  };
  {
    // Half the file still has a valid header but runs out of pixel data, so the failure comes
    // after rows have begun.
    Bytes cut = png(rgba);
    cut.resize(cut.size() / 2);
    cases.push_back({"png cut short", cut, img::Format::Png, false});
  }
  struct Plan {
    std::uint32_t side;
    img::Filter filter;
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.bytes.empty()) << c.name;
    for (const Plan plan : {Plan{300, img::Filter::Area}, Plan{200, img::Filter::Lanczos3},
                            Plan{64, img::Filter::Triangle}}) {
      SCOPED_TRACE(c.name + " to " + std::to_string(plan.side));
      // Set by the callback with the layout it is told, to be compared with the layout of the
      // whole decode.
      std::optional<img::Layout> planned;
      auto reduced = img::decode_reduced(
          c.bytes, c.format, [&](std::uint32_t w, std::uint32_t h, img::Layout layout) {
            planned = layout;
            return std::optional<img::Reduction>(
                img::Reduction{img::fit_within(w, h, plan.side, plan.side), plan.filter});
          });
      // Checked in both directions: a file that falls back without need fails here just like one
      // that is taken wrongly.
      ASSERT_EQ(reduced.has_value(), c.by_rows);
      if (!reduced) continue;
      auto whole = img::decode_as(c.bytes, c.format);
      ASSERT_TRUE(whole) << whole.error().message;
      ASSERT_EQ(planned, whole->layout);
      // Computed from the whole decode's own size, so a wrong size given to the callback shows up
      // as a different result.
      const auto size = img::fit_within(whole->width, whole->height, plan.side, plan.side);
      auto expected = img::resize(*whole, size.width, size.height, plan.filter);
      ASSERT_TRUE(expected);
      EXPECT_EQ(reduced->width, expected->width);
      EXPECT_EQ(reduced->height, expected->height);
      EXPECT_EQ(reduced->layout, expected->layout);
      // The match is exact, not within a tolerance, because both paths feed the same rows to the
      // same sums in the same order.
      EXPECT_TRUE(reduced->pixels == expected->pixels);
    }
  }
  // A plan that keeps the picture whole leaves it to the whole decode.
  EXPECT_FALSE(img::decode_reduced(
      png(rgba), img::Format::Png,
      [](std::uint32_t, std::uint32_t, img::Layout) { return std::optional<img::Reduction>(); }));
}
