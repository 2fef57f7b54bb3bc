/*
 * Builds small files in memory with a run-length packed preview and checks how the ZBrush
 * extractor decodes it. A preview it can't use must send it to the shell thumbnailer, which has
 * none configured here and so fails with a known text. outcome() turns either result into one
 * string, "shell" or the size and first pixels.
 */
#include "qm2-file-metadata/extractors/zbrush.hpp"

#include <cmath>
#include <cstring>
#include <limits>

#include "extractor_support.hpp"

using namespace extractor_test;
namespace fm = qm2::file_metadata;

namespace {

Bytes zbrush(float w, float h, std::uint16_t layout, const Bytes& packets,
             std::size_t size_floor = 0) {
  // The header holds width and height as floats at 132 and 136 and the layout number, low byte
  // first, at 166. Where the packets begin depends on the layout.
  const std::size_t start = layout == 5 ? 232 : layout == 8 ? 248 : 252;
  Bytes b(std::max(start, size_floor), 0);
  std::memcpy(b.data() + 132, &w, 4);
  std::memcpy(b.data() + 136, &h, 4);
  b[166] = static_cast<std::uint8_t>(layout);
  b[167] = static_cast<std::uint8_t>(layout >> 8);
  b.resize(start);
  b.insert(b.end(), packets.begin(), packets.end());
  return b;
}

// With no thumbnailer the fallback's own text shows that the preview was not used.
const fm::ShellThumbnailOptions kNoShell{std::chrono::seconds(30), std::vector<fm::Thumbnailer>{}};

std::string outcome(const Bytes& b) {
  auto r = fm::ZBrushExtractor(kNoShell).extract(b, 256, "ztl", "");
  if (!r)
    return r.error().display().starts_with("extraction failed: shell thumbnail: no thumbnailer")
               ? "shell"
               : r.error().display();
  auto px = img::to_rgba8(*img::decode(r->thumbnail->bytes));
  std::string s = std::to_string(px.width) + "x" + std::to_string(px.height);
  for (std::size_t i = 0; i < std::min<std::size_t>(px.pixels.size(), 8); ++i)
    s += " " + std::to_string(px.pixels[i]);
  return s;
}

}  // namespace

// Control 0xFA is 250, so 256 - 250 = 6 literal bytes follow. They are stored plane by plane, red
// 10 20, green 30 40, blue 50 60, which makes the first pixel 10 30 50.
TEST(ZBrush, DecodesThePlanarPreview) {
  EXPECT_EQ(outcome(zbrush(2, 1, 5, {0xFA, 10, 20, 30, 40, 50, 60})),
            "2x1 10 30 50 255 20 40 60 255");
  // (3, 9), (0, 1), (254, 7, 8) expand to 9 9 9 7 8; the last packet may overshoot.
  EXPECT_EQ(outcome(zbrush(1, 1, 8, {3, 9, 0, 1, 254, 7, 8})), "1x1 9 9 9 255");
  for (std::uint16_t layout : {9, 10})
    EXPECT_EQ(outcome(zbrush(1, 1, layout, {3, 5})), "1x1 5 5 5 255");
}

TEST(ZBrush, AnythingThatDoesNotFitGoesToTheShell) {
  const float nan = std::numeric_limits<float>::quiet_NaN(),
              inf = std::numeric_limits<float>::infinity();
  for (float w : {0.0f, 4097.0f, 12.5f, inf, nan})
    EXPECT_EQ(outcome(zbrush(w, 1, 5, {3, 1})), "shell") << w;
  Bytes runs;
  // 97 runs of 127 just cover the 12,288 bytes needed; 96 would give 12,192.
  for (int i = 0; i < 97; ++i) runs.insert(runs.end(), {0x7F, 1});  // 12,319 bytes for 4096 x 1 x 3
  EXPECT_EQ(outcome(zbrush(4096, 1, 5, runs)).substr(0, 5), "256x1");
  for (std::uint16_t layout : {6, 7, 11})
    EXPECT_EQ(outcome(zbrush(1, 1, layout, {3, 1})), "shell") << layout;
  EXPECT_EQ(outcome(zbrush(2, 1, 5, {5, 1})), "shell");        // one byte short
  EXPECT_EQ(outcome(zbrush(2, 1, 5, {6})), "shell");           // control byte at the end
  EXPECT_EQ(outcome(zbrush(2, 1, 5, {0x80, 1, 2})), "shell");  // literal run past the end
  // The size is valid, but the file ends before the layout's second byte at 167.
  Bytes short_file(167, 0);
  const float one = 1;
  std::memcpy(short_file.data() + 132, &one, 4);
  std::memcpy(short_file.data() + 136, &one, 4);
  EXPECT_EQ(outcome(short_file), "shell");
  // Starts from a decodable file and discards the results: damaged input may give any outcome, but
  // must not crash.
  fuzz(
      zbrush(8, 8, 5, {0x7F, 3, 0x7F, 4, 0x42, 5}), [](const Bytes& b) { (void)outcome(b); }, 300);
}
