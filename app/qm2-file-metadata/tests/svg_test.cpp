/*
 * Tests the SVG extractor: the size it chooses, the pixels it draws and the texts of its errors.
 * Documents are built in memory by svg(), passed to extract(), and the returned thumbnail is
 * decoded again so that real pixels are compared. No files or outside tools are involved.
 */
#include "qm2-file-metadata/extractors/svg.hpp"

#include "extractor_support.hpp"
#include "facilities/text/base64.hpp"

using namespace extractor_test;
using qm2::file_metadata::SvgExtractor;
using qm2::file_metadata::SvgSize;

namespace {

// The default body is a red rectangle over the whole canvas, so any pixel of a correct rendering
// is opaque red.
Bytes svg(std::string_view w, std::string_view h,
          std::string_view body = R"(<rect width="100%" height="100%" fill="#ff0000"/>)") {
  std::string text = std::string(R"(<svg xmlns="http://www.w3.org/2000/svg" width=")") +
                     std::string(w) + R"(" height=")" + std::string(h) + R"(">)" +
                     std::string(body) + "</svg>";
  return Bytes(text.begin(), text.end());
}

}  // namespace

TEST(Svg, TargetSizeNeverEnlargesAndKeepsTheRatio) {
  EXPECT_EQ(qm2::file_metadata::svg_target_size({100, 50}, 256), (SvgSize{100, 50}));
  // The scale is 256 / 1000, so 500 becomes 128.
  EXPECT_EQ(qm2::file_metadata::svg_target_size({1000, 500}, 256), (SvgSize{256, 128}));
  // The short side would come to 0.0256 and is held at one pixel.
  EXPECT_EQ(qm2::file_metadata::svg_target_size({10000, 1}, 256), (SvgSize{256, 1}));
}

TEST(Svg, RendersAtTheTargetSize) {
  SvgExtractor extractor;
  for (auto [w, h, want_w, want_h] :
       {std::tuple{"100", "50", 100u, 50u}, {"1000", "500", 256u, 128u}}) {
    auto r = extractor.extract(svg(w, h), 256, "svg", "");
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_EQ(r->thumbnail->width, want_w);
    EXPECT_EQ(r->thumbnail->height, want_h);
    auto px = img::to_rgba8(*img::decode(r->thumbnail->bytes));
    EXPECT_EQ(px.width, want_w);
    // Converted to int so that a failure prints numbers instead of characters.
    EXPECT_EQ(std::vector<int>(px.pixels.begin(), px.pixels.begin() + 4),
              (std::vector<int>{255, 0, 0, 255}));
    EXPECT_FALSE(r->metadata.has_value());
  }
}

TEST(Svg, FailuresCarryTheirTexts) {
  SvgExtractor extractor;
  // A document whose own side is below one pixel gets no pixmap; the one-pixel minimum for
  // shrunken sides does not rescue it. 0xFF cannot occur in UTF-8, so that input fails before any
  // SVG parsing.
  struct Case {
    Bytes in;
    std::string prefix;
  } cases[] = {
      {svg("0.5", "0.5"), "extraction failed: failed to create pixmap"},
      {svg("0", "100"), "extraction failed: failed to create pixmap"},
      {Bytes{0xFF, 0xFE, '<', 0, 's', 0}, "extraction failed: invalid UTF-8: "},
      {Bytes{'<', 's', 'v', 'g'}, "extraction failed: SVG parse error: "},
  };
  for (const auto& c : cases) {
    auto r = extractor.extract(c.in, 256, "svg", "");
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().display().starts_with(c.prefix)) << r.error().display();
  }
}

TEST(Svg, AnEmbeddedPngWithAWrongMimeTypeIsStillDrawn) {
  img::Image blue{4, 4, img::Layout::Rgb8, std::vector<std::uint8_t>(48, 0)};
  // Sets the third byte of each of the 16 pixels, making them pure blue.
  for (std::size_t i = 0; i < 16; ++i) blue.pixels[i * 3 + 2] = 255;
  const auto png = *img::encode_png(blue);
  const std::string data = facilities::text::base64_encode(std::span(png));
  // The data is a PNG but labelled image/jpeg, so it is drawn only if the format is taken from the
  // bytes.
  auto r = SvgExtractor().extract(
      svg("8", "8",
          R"(<image width="8" height="8" href="data:image/jpeg;base64,)" + data + R"("/>)"),
      256, "svg", "");
  ASSERT_TRUE(r.has_value());
  auto px = img::to_rgba8(*img::decode(r->thumbnail->bytes));
  // Pixel 36 of an image 8 wide is row 4, column 4, well inside the picture.
  EXPECT_EQ(std::vector<int>(px.pixels.begin() + 4 * 36, px.pixels.begin() + 4 * 36 + 4),
            (std::vector<int>{0, 0, 255, 255}));
}

TEST(Svg, CorruptDocumentsFailCleanly) {
  SvgExtractor extractor;
  // Includes text and a shape so that damaged input reaches more than one part of the renderer;
  // the outcome itself is ignored.
  fuzz(
      svg("40", "30",
          R"(<circle cx="10" cy="10" r="8" fill="green"/><text x="2" y="20">hi</text>)"),
      [&](const Bytes& b) { (void)extractor.extract(b, 64, "svg", ""); }, 150);
}
