#include "qm2-file-metadata/extractors/image.hpp"

#include "extractor_support.hpp"
#include "qm2-file-metadata/exif.hpp"

using namespace extractor_test;
using qm2::file_metadata::ImageExtractor;

// JPEG and TIFF files tagged by exiftool with each orientation come out as ImageMagick's
// -auto-orient shows them.
TEST(ImageExtractor, OrientationsMatchImageMagickAutoOrient) {
  testing_support::TempDir dir;
  write_file(dir / "q.png", *img::encode_png(quadrants(24, 12)));
  ImageExtractor extractor;
  for (const char* ext : {"jpg", "tiff"}) {
    const auto base = dir / (std::string("q.") + ext);
    ASSERT_EQ(run("convert " + (dir / "q.png").string() + " -quality 100 " + base.string()), 0);
    for (int o = 1; o <= 8; ++o) {
      const auto tagged = dir / ("o" + std::to_string(o) + "." + ext);
      std::filesystem::copy_file(base, tagged, std::filesystem::copy_options::overwrite_existing);
      ASSERT_EQ(run("exiftool -overwrite_original -n -Orientation=" + std::to_string(o) + " " +
                    tagged.string()),
                0);
      const auto bytes = read_file(tagged);
      ASSERT_EQ(qm2::file_metadata::exif_orientation(bytes), std::optional<std::uint32_t>(o))
          << ext << o;
      const auto upright = dir / ("u" + std::to_string(o) + ".png");
      ASSERT_EQ(run("convert " + tagged.string() + " -auto-orient " + upright.string()), 0);
      auto want = img::decode(read_file(upright));
      ASSERT_TRUE(want.has_value());
      auto got = extractor.extract(bytes, 256, ext, tagged.string());
      ASSERT_TRUE(got.has_value()) << got.error().display();
      auto pixels = img::decode(got->thumbnail->bytes);
      ASSERT_TRUE(pixels.has_value());
      EXPECT_EQ(pixels->width, want->width) << ext << " orientation " << o;
      EXPECT_LE(max_difference(*pixels, *want), 12) << ext << " orientation " << o;
      EXPECT_EQ(got->thumbnail->width, o >= 5 ? 12u : 24u);
    }
  }
}

TEST(ImageExtractor, ANamedFormatIsNotSecondGuessed) {
  testing_support::TempDir dir;
  write_file(dir / "q.png", *img::encode_png(quadrants(8, 8)));
  ASSERT_EQ(run("convert " + (dir / "q.png").string() + " " + (dir / "q.jpg").string()), 0);
  const auto jpeg = read_file(dir / "q.jpg");
  ImageExtractor extractor;
  auto named = extractor.extract(jpeg, 256, "PNG", "q.png");
  ASSERT_FALSE(named.has_value());
  EXPECT_TRUE(named.error().display().starts_with("extraction failed: image decode error: png: "))
      << named.error().display();
  auto sniffed = extractor.extract(jpeg, 256, "", "q");
  ASSERT_TRUE(sniffed.has_value());
  EXPECT_EQ(sniffed->thumbnail->format, "webp");
  EXPECT_FALSE(sniffed->metadata.has_value());
}

TEST(ImageExtractor, LargeImagesShrinkToTheRequestedSize) {
  ImageExtractor extractor;
  auto png = *img::encode_png(quadrants(4000, 1000));
  auto r = extractor.extract(png, 256, "png", "a.png");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->thumbnail->width, 256u);
  EXPECT_EQ(r->thumbnail->height, 64u);
  auto pixels = img::decode(r->thumbnail->bytes);
  ASSERT_TRUE(pixels.has_value());
  EXPECT_EQ(pixels->width, 256u);
}

TEST(ImageExtractor, ExifReaderSurvivesCorruptBlocks) {
  testing_support::TempDir dir;
  write_file(dir / "q.png", *img::encode_png(quadrants(8, 8)));
  ASSERT_EQ(run("convert " + (dir / "q.png").string() + " " + (dir / "q.jpg").string()), 0);
  ASSERT_EQ(run("exiftool -overwrite_original -n -Orientation=6 " + (dir / "q.jpg").string()), 0);
  ImageExtractor extractor;
  fuzz(read_file(dir / "q.jpg"), [&](const Bytes& b) {
    (void)qm2::file_metadata::exif_orientation(b);
    (void)extractor.extract(b, 64, "jpg", "x.jpg");
  });
}
