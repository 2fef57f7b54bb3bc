/*
 * Tests the extractor for OpenEXR and Radiance pictures, and the tone curve that turns their
 * linear values into bytes. Inputs are written to a temporary directory by OpenEXR or by the stb
 * writer, read back and passed to the extractor, whose thumbnail is decoded again to compare
 * pixels. Since the pictures are filled with constant values, the expected bytes follow directly
 * from the values checked in the curve test. The later tests alter headers or mutate whole files
 * and expect error values.
 */
#include "qm2-file-metadata/extractors/exr_hdr.hpp"

#include <ImfChannelList.h>
#include <ImfFrameBuffer.h>
#include <ImfHeader.h>
#include <ImfOutputFile.h>

#include <cmath>
#include <limits>

#include "extractor_support.hpp"

// Declared by hand with C linkage, so that the name matches the function compiled in the stb
// library.
extern "C" int stbi_write_hdr(const char* filename, int w, int h, int comp, const float* data);

using namespace extractor_test;
using qm2::file_metadata::ExrHdrExtractor;
using qm2::file_metadata::tone_map_channel;

namespace {

// Writes an EXR file with OpenEXR: every named channel filled with one value.
Bytes write_exr(const testing_support::TempDir& dir, int w, int h,
                const std::vector<std::pair<std::string, float>>& channels) {
  const auto path = dir / "t.exr";
  Imf::Header header(w, h);
  // A channel has to be declared in the header before the frame buffer can supply its data.
  for (const auto& [name, v] : channels) header.channels().insert(name, Imf::Channel(Imf::FLOAT));
  std::vector<std::vector<float>> planes;
  Imf::FrameBuffer fb;
  planes.reserve(channels.size());
  for (const auto& [name, v] : channels) {
    // The slice below keeps only a raw pointer into this plane, so the planes must live until
    // writePixels has returned.
    planes.emplace_back(static_cast<std::size_t>(w * h), v);
    fb.insert(name, Imf::Slice(Imf::FLOAT, reinterpret_cast<char*>(planes.back().data()),
                               sizeof(float), sizeof(float) * w));
  }
  {
    // The inner scope destroys the output file before it is read back, which completes and closes
    // it.
    Imf::OutputFile out(path.c_str(), header);
    out.setFrameBuffer(fb);
    out.writePixels(h);
  }
  return read_file(path);
}

img::Image thumbnail_pixels(const qm2::core::ExtractResult<qm2::core::Extraction>& r) {
  EXPECT_TRUE(r.has_value());
  auto pixels = img::decode(r->thumbnail->bytes);
  EXPECT_TRUE(pixels.has_value());
  return img::to_rgba8(*pixels);
}

}  // namespace

TEST(ToneMap, FilmicCurveValues) {
  // Zero, negative values and NaN all give 0. At the top the curve has reached 255 by 10.0, and
  // infinity gives the same.
  struct Case {
    float in;
    int out;
  } cases[] = {{0.0f, 0},    {-3.0f, 0},      {std::numeric_limits<float>::quiet_NaN(), 0},
               {0.18f, 141}, {0.5f, 206},     {1.0f, 232},
               {10.0f, 255}, {65504.0f, 255}, {std::numeric_limits<float>::infinity(), 255}};
  for (const auto& c : cases) EXPECT_EQ(tone_map_channel(c.in), c.out) << c.in;
}

TEST(ExrHdr, OpenExrWithoutAlphaIsOpaqueAndTheFirstCompleteLayerIsRead) {
  testing_support::TempDir dir;
  ExrHdrExtractor extractor;
  auto plain = thumbnail_pixels(extractor.extract(
      write_exr(dir, 5, 3, {{"R", 1.0f}, {"G", 0.5f}, {"B", 0.0f}}), 256, "exr", ""));
  EXPECT_EQ(plain.width, 5u);
  EXPECT_EQ(std::vector<int>(plain.pixels.begin(), plain.pixels.begin() + 4),
            (std::vector<int>{232, 206, 0, 255}));

  // Layer "a" has no green channel and is passed over for "b". The colour 0.18 becomes 141 through
  // the curve, but alpha 0.5 is scaled linearly to 128; the curve would have made it 206.
  auto layered = write_exr(dir, 4, 4,
                           {{"a.R", 0.0f},
                            {"a.B", 0.0f},
                            {"b.R", 0.18f},
                            {"b.G", 0.18f},
                            {"b.B", 0.18f},
                            {"b.A", 0.5f}});
  auto px =
      thumbnail_pixels(extractor.extract(layered, 256, "hdr", ""));  // the magic decides, not "hdr"
  EXPECT_EQ(std::vector<int>(px.pixels.begin(), px.pixels.begin() + 4),
            (std::vector<int>{141, 141, 141, 128}));

  // A luminance channel alone does not form a colour layer, so this is an error and not a grey
  // picture.
  auto none = extractor.extract(write_exr(dir, 2, 2, {{"Y", 1.0f}}), 256, "exr", "");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().display(),
            "extraction failed: EXR read error: no layer in the image matched your specified "
            "requirements");
}

TEST(ExrHdr, RadianceFilesAreToneMappedToRgb) {
  testing_support::TempDir dir;
  std::vector<float> data(6 * 2 * 3, 0.5f);
  ASSERT_EQ(stbi_write_hdr((dir / "t.hdr").c_str(), 6, 2, 3, data.data()), 1);
  ExrHdrExtractor extractor;
  // The extension says "exr" but the content is Radiance, and the content decides.
  auto r = extractor.extract(read_file(dir / "t.hdr"), 256, "exr", "");
  auto pixels = img::decode(r->thumbnail->bytes);
  ASSERT_TRUE(pixels.has_value());
  EXPECT_EQ(pixels->layout, img::Layout::Rgb8);
  EXPECT_NEAR(pixels->pixels[0], 206, 2);  // RGBE keeps about 8 bits of mantissa
  EXPECT_FALSE(r->metadata.has_value());
  // Nothing, the first two bytes of the OpenEXR magic, and plain text: none is a complete magic,
  // so all three end in the Radiance decoder's error.
  for (Bytes b : {Bytes{}, Bytes{0x76, 0x2f}, Bytes{'n', 'o', 'p', 'e', '!'}}) {
    auto e = extractor.extract(b, 256, "exr", "");
    ASSERT_FALSE(e.has_value());
    EXPECT_TRUE(e.error().display().starts_with("extraction failed: HDR load error: "))
        << e.error().display();
  }
}

TEST(ExrHdr, AHugeDataWindowIsRefusedBeforeDecoding) {
  testing_support::TempDir dir;
  auto exr = write_exr(dir, 2, 2, {{"R", 1.0f}, {"G", 1.0f}, {"B", 1.0f}});
  // The length is given because the literal contains zero bytes: 10 + 1 + 5 + 1 = 17.
  const std::string attr("dataWindow\0box2i\0", 17);
  auto it = std::search(exr.begin(), exr.end(), attr.begin(), attr.end());
  ASSERT_NE(it, exr.end());
  // Behind the attribute's name and type come a 4-byte size and the 8-byte minimum corner; the
  // maximum corner starts after them.
  const std::size_t at =
      static_cast<std::size_t>(it - exr.begin()) + attr.size() + 4 + 8;  // size, then min
  // With the minimum at 0 this declares 60001 by 60001 pixels, about 3.6 billion, in a file that
  // holds four.
  const std::int32_t big = 60000;
  std::memcpy(exr.data() + at, &big, 4);
  std::memcpy(exr.data() + at + 4, &big, 4);
  auto r = ExrHdrExtractor().extract(exr, 256, "exr", "");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().display().starts_with("extraction failed: EXR read error: "))
      << r.error().display();
}

// The decoder echoes an unknown FORMAT line into its message; the error's debug form writes
// what is not UTF-8 as U+FFFD instead of throwing.
TEST(ExrHdr, AFormatLineThatIsNotUtf8ReachesTheDebugFormReplaced) {
  // The bytes FF and FE cannot occur in UTF-8, and each is replaced on its own, which is why two
  // replacement characters are expected below.
  const std::string text = "#?RADIANCE\nFORMAT=\xff\xfe-bit\n\n-Y 1 +X 1\n";
  const Bytes bytes(text.begin(), text.end());
  auto r = ExrHdrExtractor().extract(bytes, 64, "hdr", "");
  ASSERT_FALSE(r.has_value());
  std::string debug;
  ASSERT_NO_THROW(debug = r.error().debug());
  EXPECT_NE(debug.find("FORMAT=\xef\xbf\xbd\xef\xbf\xbd-bit"), std::string::npos) << debug;
  EXPECT_TRUE(debug.starts_with("Failed(\"")) << debug;
}

TEST(ExrHdr, CorruptFilesFailCleanly) {
  testing_support::TempDir dir;
  ExrHdrExtractor extractor;
  // Starts from a valid file with all four channels, so mutations can damage pixel data as well as
  // the header. The results are ignored; the calls only have to return.
  fuzz(write_exr(dir, 8, 8, {{"R", 0.3f}, {"G", 0.2f}, {"B", 0.1f}, {"A", 1.0f}}),
       [&](const Bytes& b) { (void)extractor.extract(b, 64, "exr", ""); });
  std::vector<float> data(16 * 16 * 3, 2.0f);
  ASSERT_EQ(stbi_write_hdr((dir / "f.hdr").c_str(), 16, 16, 3, data.data()), 1);
  fuzz(read_file(dir / "f.hdr"),
       [&](const Bytes& b) { (void)extractor.extract(b, 64, "hdr", ""); });
}
