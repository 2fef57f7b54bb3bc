/*
 * Checks which preview the DWG extractor picks and what it reports when there is none to use.
 * drawing() builds a minimal file in memory, a 64-byte header followed by an image page and its
 * pictures, and outcome() reduces extraction to the thumbnail width or the error text. The test
 * images have different widths, so the width alone tells which one was chosen.
 */
#include "qm2-file-metadata/extractors/dwg.hpp"

#include "extractor_support.hpp"

using namespace extractor_test;
using qm2::file_metadata::DwgExtractor;

namespace {

// These bytes open the image page; an address that does not lead to them is refused.
constexpr std::uint8_t kSentinel[16] = {0x1F, 0x25, 0x6D, 0x07, 0xD4, 0x36, 0x28, 0x28,
                                        0x9D, 0x57, 0xCA, 0x3F, 0x9D, 0x44, 0x10, 0x2B};

void put32(Bytes& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// A drawing: header, then the image page listing `entries` (code, data), the data after it.
// `announced` entries are claimed; `cut_entries` cuts the page after that many.
Bytes drawing(const std::vector<std::pair<std::uint8_t, Bytes>>& entries, std::size_t announced = 0,
              std::size_t cut_entries = 1000) {
  Bytes b(64, 0);
  std::copy_n("AC1032", 6, b.begin());
  const std::size_t page = b.size();
  // The header holds the address of the image page at offset 13.
  put32(b, 13, static_cast<std::uint32_t>(page));
  b.insert(b.end(), kSentinel, kSentinel + 16);
  b.insert(b.end(), {0, 0, 0, 0});
  // Zero for announced means the true number of entries is written.
  b.push_back(static_cast<std::uint8_t>(announced ? announced : entries.size()));
  const std::size_t table = b.size();
  const std::size_t listed = std::min(entries.size(), cut_entries);
  // The table is reserved first so that the data lands behind it. With two entries it starts at 64
  // + 21 = 85, and the first picture at 85 + 18 = 103.
  b.resize(table + 9 * listed);
  for (std::size_t i = 0; i < listed; ++i) {
    const auto& [code, data] = entries[i];
    b[table + 9 * i] = code;
    // The current size is the address of this entry's data, so it must be taken before the data is
    // appended.
    put32(b, table + 9 * i + 1, static_cast<std::uint32_t>(b.size()));
    put32(b, table + 9 * i + 5, static_cast<std::uint32_t>(data.size()));
    b.insert(b.end(), data.begin(), data.end());
  }
  return b;
}

std::string outcome(const Bytes& b) {
  auto r = DwgExtractor().extract(b, 256, "dwg", "");
  return r ? std::to_string(r->thumbnail->width) : r.error().display();
}

}  // namespace

TEST(Dwg, PrefersPngThenBmpAndNamesEveryFailure) {
  testing_support::TempDir dir;
  const Bytes png =
      *img::encode_png(img::Image{11, 4, img::Layout::Rgb8, std::vector<std::uint8_t>(132, 3)});
  write_file(dir / "b.png", *img::encode_png(img::Image{7, 3, img::Layout::Rgb8,
                                                        std::vector<std::uint8_t>(63, 9)}));
  ASSERT_EQ(run("convert " + (dir / "b.png").string() +
                " -type truecolor BMP3:" + (dir / "b.bmp").string()),
            0);
  const auto bmp_file = read_file(dir / "b.bmp");
  // Drops the 14-byte BMP file header, as the drawing stores the bitmap without it.
  const Bytes dib(bmp_file.begin() + 14, bmp_file.end());
  Bytes broken_png = png;
  // 30 bytes end inside the first PNG chunk, so the picture is recognisable but cannot be decoded,
  // and the bitmap of width 7 takes over.
  broken_png.resize(30);
  EXPECT_EQ(outcome(drawing({{2, dib}, {6, png}})), "11");
  EXPECT_EQ(outcome(drawing({{6, broken_png}, {2, dib}})), "7");
  EXPECT_EQ(outcome(drawing({{1, Bytes(8, 0)}, {3, Bytes(8, 1)}})),
            "extraction failed: DWG preview is WMF, which has no renderer");
  EXPECT_EQ(outcome(drawing({{6, broken_png}})),
            "extraction failed: no decodable image in the DWG preview");
  EXPECT_EQ(outcome(drawing({{2, dib}, {6, png}, {6, broken_png}}, 3, 2)),
            "11");  // announced 3, two listed
  Bytes past = drawing({{6, png}});
  past.resize(past.size() - 1);  // the only image runs past the end
  EXPECT_EQ(outcome(past), "extraction failed: no decodable image in the DWG preview");
  EXPECT_EQ(outcome(Bytes{'A', 'C', '1'}), "extraction failed: not a DWG file");
  EXPECT_EQ(outcome(Bytes{'A', 'C', '1', '0', '1', '2'}),
            "extraction failed: truncated DWG header");
  Bytes no_preview(64, 0);
  std::copy_n("AC1009", 6, no_preview.begin());
  EXPECT_EQ(outcome(no_preview), "extraction failed: DWG was saved without a preview");
  // Address 40 lies inside the header, where there are zeros instead of the sentinel.
  put32(no_preview, 13, 40);
  EXPECT_EQ(outcome(no_preview), "extraction failed: DWG preview address is not an image page");
  Bytes short_page = drawing({});
  // Leaves 19 bytes of the page: the sentinel and three more, so the entry count is out of reach.
  short_page.resize(64 + 19);
  EXPECT_EQ(outcome(short_page), "extraction failed: truncated DWG image page");
  fuzz(
      drawing({{2, dib}, {6, png}}), [](const Bytes& b) { (void)outcome(b); }, 400);
}
