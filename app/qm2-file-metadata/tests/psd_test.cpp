/*
 * Checks the PSD reader and extractor on documents made with the convert command, with psd-tools
 * reading the same files as a second opinion. Small pictures from colourful() are written as PNG,
 * converted to PSD and passed through read_psd and PsdExtractor::extract; the Python peer leaves
 * its pixels in a file and its facts on standard output. Further tests damage a good document and
 * expect set error texts, and a large document built by hand bounds the peak memory of one
 * extraction.
 */
#include "qm2-file-metadata/extractors/psd.hpp"

#include <sstream>

#include "extractor_support.hpp"
#include "peak_memory.hpp"

using namespace extractor_test;
using qm2::file_metadata::PsdExtractor;

namespace {

// psd-tools reads the same file: its merged image as RGBA bytes, the layer count, mode and depth.
struct PeerView {
  // Stays -1 when the script prints nothing, since reading from an empty stream leaves the target
  // unchanged; a failed peer is thus not mistaken for a document without layers.
  int layers = -1;
  std::string mode;
  int depth = 0;
  Bytes rgba;
};

PeerView read_with_psd_tools(const testing_support::TempDir& dir,
                             const std::filesystem::path& psd) {
  const auto script = dir / "peer.py";
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // Python opens the script.
  std::ofstream(script)
      << "import sys\n"
         "from psd_tools import PSDImage\n"
         "p = PSDImage.open(sys.argv[1])\n"
         "rec = p._record.layer_and_mask_information.layer_info\n"
         "n = len(rec.layer_records) if rec is not None and rec.layer_records else 0\n"
         "h = p._record.header\n"
         "m = h.color_mode.name\n"
         "if h.depth == 8 and ((m == 'RGB' and h.channels >= 4) or (m == 'GRAYSCALE' and "
         "h.channels >= 2)):\n"
         "    # The stored composite as it is (topil would un-matte it against white).\n"
         "    d = p._record.image_data.get_data(h)\n"
         "    planes = d[:4] if m == 'RGB' else [d[0], d[0], d[0], d[1]]\n"
         "    data = bytes(v for px in zip(*planes) for v in px)\n"
         "else:\n"
         "    data = p.topil().convert('RGBA').tobytes()\n"
         "open(sys.argv[2], 'wb').write(data)\n"
         "print(n, p.color_mode.name, p.depth)\n";
  const auto raw = dir / "peer.rgba";
  std::istringstream out(capture("/usr/bin/python3 " + script.string() + " " + psd.string() + " " +
                                 raw.string() + " 2>/dev/null"));
  PeerView v;
  out >> v.layers >> v.mode >> v.depth;
  v.rgba = read_file(raw);
  return v;
}

// Builds a picture whose bytes follow from the pixel index and wrap modulo 256: red at pixel 37 is
// 259, stored as 3. Odd pixels are opaque and even ones hold 60 + i, which stays between 60 and
// 250 for the sizes used here, so partial alpha is covered.
img::Image colourful(std::uint32_t w, std::uint32_t h, bool alpha) {
  img::Image im{w, h, alpha ? img::Layout::Rgba8 : img::Layout::Rgb8, {}};
  const std::uint32_t ch = alpha ? 4 : 3;
  im.pixels.resize(std::size_t{w} * h * ch);
  for (std::uint32_t i = 0; i < w * h; ++i) {
    im.pixels[i * ch] = static_cast<std::uint8_t>(i * 7);
    im.pixels[i * ch + 1] = static_cast<std::uint8_t>(i * 13 + 50);
    im.pixels[i * ch + 2] = static_cast<std::uint8_t>(255 - i * 3);
    if (alpha) im.pixels[i * ch + 3] = static_cast<std::uint8_t>(i % 2 ? 255 : 60 + i);
  }
  return im;
}

}  // namespace

TEST(Psd, CompositeAndFactsMatchPsdTools) {
  testing_support::TempDir dir;
  write_file(dir / "rgb.png", *img::encode_png(colourful(9, 7, false)));
  write_file(dir / "rgba.png", *img::encode_png(colourful(9, 7, true)));
  struct Case {
    std::string name, convert_args, color_space;
    int depth;
    // Largest difference allowed in a single byte; it is above zero just for 16-bit and CMYK
    // input, whose samples have to be converted to 8-bit RGB.
    int tolerance;
  } cases[] = {
      {"rgb8", "rgb.png", "Rgb", 8, 0},
      {"rgba8", "rgba.png", "Rgb", 8, 0},
      {"rgb16", "rgb.png -depth 16", "Rgb", 16, 1},
      {"gray", "rgb.png -colorspace gray", "Grayscale", 8, 0},
      {"gray-alpha", "rgba.png -colorspace gray", "Grayscale", 8, 0},
      {"cmyk", "rgb.png -colorspace cmyk", "Cmyk", 8, 3},
      {"layers", "rgb.png rgba.png rgb.png", "Rgb", 8, 0},
      {"rle", "rgb.png -compress rle", "Rgb", 8, 0},
  };
  PsdExtractor extractor;
  for (const auto& c : cases) {
    const auto psd = dir / (c.name + ".psd");
    std::string args;
    std::istringstream words(c.convert_args);
    // Words ending in .png get the temporary folder in front and the rest pass through, so
    // "rgb.png -depth 16" becomes a full path followed by the two option words.
    for (std::string w; words >> w;) args += (w.ends_with(".png") ? (dir / w).string() : w) + " ";
    ASSERT_EQ(run("convert " + args + psd.string()), 0) << c.name;
    const auto bytes = read_file(psd);
    auto doc = qm2::file_metadata::read_psd(bytes);
    ASSERT_TRUE(doc.has_value()) << c.name << ": " << doc.error().display();
    const auto peer = read_with_psd_tools(dir, psd);
    // Must stop the test on a mismatch, because the loop below indexes both buffers by the peer's
    // size.
    ASSERT_EQ(peer.rgba.size(), doc->rgba.size()) << c.name;
    int worst = 0;
    for (std::size_t i = 0; i < peer.rgba.size(); ++i)
      worst = std::max(worst, std::abs(peer.rgba[i] - doc->rgba[i]));
    EXPECT_LE(worst, c.tolerance) << c.name;
    EXPECT_EQ(static_cast<int>(doc->layers), peer.layers) << c.name;

    auto r = extractor.extract(bytes, 256, "psd", "");
    ASSERT_TRUE(r.has_value()) << c.name;
    // Comparing the dumped text fixes the order of the keys as well as their values.
    EXPECT_EQ(r->metadata->dump(),
              "{\"layers\":" + std::to_string(peer.layers) +
                  ",\"width\":9,\"height\":7,\"bit_depth\":" + std::to_string(c.depth) +
                  ",\"color_space\":\"" + c.color_space + "\"}")
        << c.name;
  }
}

// Gray with alpha is stored as two planes. Copied straight into the first two RGBA slots, the
// alpha plane would land in green, so the test asks for equal red, green and blue in the 25
// pixels.
TEST(Psd, GrayWithTransparencyShowsGrayNotGreen) {
  testing_support::TempDir dir;
  write_file(dir / "rgba.png", *img::encode_png(colourful(5, 5, true)));
  ASSERT_EQ(run("convert " + (dir / "rgba.png").string() + " -colorspace gray " +
                (dir / "g.psd").string()),
            0);
  auto doc = qm2::file_metadata::read_psd(read_file(dir / "g.psd"));
  ASSERT_TRUE(doc.has_value());
  EXPECT_TRUE(doc->has_alpha);
  for (std::size_t i = 0; i < 25; ++i) {
    EXPECT_EQ(doc->rgba[i * 4], doc->rgba[i * 4 + 1]);
    EXPECT_EQ(doc->rgba[i * 4], doc->rgba[i * 4 + 2]);
  }
}

TEST(Psd, TruncatedCorruptAndOversizedDocumentsFailWithTheirTexts) {
  testing_support::TempDir dir;
  write_file(dir / "rgba.png", *img::encode_png(colourful(16, 12, true)));
  ASSERT_EQ(run("convert " + (dir / "rgba.png").string() + " " + (dir / "rgba.png").string() + " " +
                (dir / "a.psd").string()),
            0);
  const auto bytes = read_file(dir / "a.psd");
  PsdExtractor extractor;
  auto cut = extractor.extract(std::span(bytes).first(bytes.size() / 2), 256, "psd", "");
  ASSERT_FALSE(cut.has_value());
  EXPECT_TRUE(cut.error().display().starts_with("extraction failed: PSD parse error: "))
      << cut.error().display();
  // 30000 x 30000 with five channels: far above the decode limit, refused before allocating.
  Bytes big = bytes;
  // 0x7530 is 30000, high byte first. The header keeps the channel count at offset 12, the height
  // at 14 and the width at 18.
  const std::uint8_t side[4] = {0x00, 0x00, 0x75, 0x30};
  std::copy(side, side + 4, big.begin() + 14);
  std::copy(side, side + 4, big.begin() + 18);
  big[12] = 0;
  big[13] = 5;
  auto huge = extractor.extract(big, 256, "psd", "");
  ASSERT_FALSE(huge.has_value());
  EXPECT_EQ(huge.error().display(), "extraction failed: PSD to image failed");
  fuzz(
      bytes, [&](const Bytes& b) { (void)extractor.extract(b, 64, "psd", ""); }, 500);
}

// A 4096 x 4096 RGBA document stored raw (64 MiB of planes): the channels go straight into the
// picture, so the extraction holds the picture and the reduction's rows, not the planes too.
TEST(Psd, ALargeCompositeHoldsNoPlanesBesideThePicture) {
  using qm2::file_metadata::test::reset_peak;
  using qm2::file_metadata::test::status_bytes;
  if (!reset_peak()) GTEST_SKIP() << "no clear_refs to measure the peak with";
  constexpr std::uint32_t kSide = 4096;
  constexpr std::uint64_t kPicture = std::uint64_t{kSide} * kSide * 4;
  Bytes psd;
  // Appends the low n bytes of v, high byte first as PSD stores numbers: put(4, 2) gives 00 04.
  auto put = [&](std::uint64_t v, int n) {
    for (int i = n - 1; i >= 0; --i) psd.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  // 26 header bytes, 14 for three empty section lengths and the compression word, then the planes.
  // Reserving it in full avoids regrowth, which would hold two buffers for a while.
  psd.reserve(26 + 14 + kPicture);
  for (char c : std::string("8BPS")) psd.push_back(static_cast<std::uint8_t>(c));
  put(1, 2), put(0, 6), put(4, 2), put(kSide, 4), put(kSide, 4), put(8, 2), put(3, 2);
  put(0, 4), put(0, 4), put(0, 4);  // colour mode data, resources, layers
  put(0, 2);                        // raw composite
  for (int ch = 0; ch < 4; ++ch)
    for (std::uint64_t i = 0; i < std::uint64_t{kSide} * kSide; ++i)
      psd.push_back(static_cast<std::uint8_t>(ch == 3 ? 255 : (i * (ch + 3)) >> 12));
  // Read once the document is filled, so its own 64 MiB count as memory already in use.
  const std::uint64_t before = status_bytes("VmRSS:");
  // Resets the peak again, so that building the document does not count towards it.
  ASSERT_TRUE(reset_peak());
  auto r = PsdExtractor().extract(psd, 256, "psd", "");
  const std::uint64_t peak = status_bytes("VmHWM:");
  ASSERT_TRUE(r) << r.error().display();
  ASSERT_TRUE(r->thumbnail);
  EXPECT_EQ(r->thumbnail->width, 256u);
  // Allows 64 MiB for the picture and 16 MiB for the rest; keeping the planes as well would need
  // 128.
  EXPECT_LT(peak, before + kPicture + kPicture / 4)
      << "peak " << (peak - before) / (1 << 20) << " MiB above the " << before / (1 << 20)
      << " MiB before";
}
