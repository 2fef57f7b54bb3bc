/*
 * Checks that image bytes become a thumbnail that is upright, fits the requested size and is built
 * without holding the whole decoded picture. The inputs are drawn in memory, and some then pass
 * through convert and exiftool in a temporary directory before extract gets the bytes and an
 * extension. Two tests compare with a separate route: what ImageMagick shows, and the thumbnail
 * encoded from a fully decoded picture. The memory check reads the peak of the whole process, so
 * setup data must be released and the peak reset before the measured call.
 */
#include "qm2-file-metadata/extractors/image.hpp"

#include "extractor_support.hpp"
#include "peak_memory.hpp"
#include "qm2-file-metadata/exif.hpp"
#include "qm2-file-metadata/extractors/psd.hpp"
#include "qm2-file-metadata/thumbnail_encoding.hpp"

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
      // With -n exiftool takes the orientation as its raw number rather than a description, and
      // -overwrite_original leaves no backup copy beside the file.
      ASSERT_EQ(run("exiftool -overwrite_original -n -Orientation=" + std::to_string(o) + " " +
                    tagged.string()),
                0);
      const auto bytes = read_file(tagged);
      // The tag is read back first, so that a failure to write or parse it is not mistaken for
      // wrong turning.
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
      // JPEG input is lossy, so samples may be off by up to 12; a misplaced quadrant would differ
      // by 240, as with red 250 against 10.
      EXPECT_LE(max_difference(*pixels, *want), 12) << ext << " orientation " << o;
      // Orientations 5 to 8 swap the axes, so the stored 24 x 12 picture comes out 12 wide. Both
      // shapes are below 256 and keep their size.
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
  // The bytes are JPEG but the extension, here in upper case, says PNG: the PNG decoder's error
  // comes back instead of a picture from another decoder.
  auto named = extractor.extract(jpeg, 256, "PNG", "q.png");
  ASSERT_FALSE(named.has_value());
  EXPECT_TRUE(named.error().display().starts_with("extraction failed: image decode error: png: "))
      << named.error().display();
  // With an empty extension the format is found from the bytes, so the same JPEG now gives a
  // thumbnail.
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
  // Both sides shrink by the same factor: 256 / 4000 = 0.064, and 1000 * 0.064 = 64.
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
  // Tagging puts an EXIF block into the file, which gives the mutations something to damage for
  // the orientation reader.
  ASSERT_EQ(run("exiftool -overwrite_original -n -Orientation=6 " + (dir / "q.jpg").string()), 0);
  ImageExtractor extractor;
  fuzz(read_file(dir / "q.jpg"), [&](const Bytes& b) {
    (void)qm2::file_metadata::exif_orientation(b);
    (void)extractor.extract(b, 64, "jpg", "x.jpg");
  });
}

namespace {

// Noisy texture-like pixels: what a codec must work on, at any size.
img::Image texture(std::uint32_t w, std::uint32_t h, bool alpha) {
  const std::uint32_t ch = alpha ? 4 : 3;
  img::Image im{w, h, alpha ? img::Layout::Rgba8 : img::Layout::Rgb8,
                Bytes(std::size_t{w} * h * ch)};
  // A xorshift generator with a fixed start gives the same noise in each run; the start must not
  // be zero, or it would stay zero.
  std::uint32_t x = 88172645u;
  for (std::size_t i = 0; i < im.pixels.size(); ++i) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    const std::size_t px = i / ch;
    // Colours ramp from left to right with noise of up to 15 on top, at most 199 + 15 = 214, so
    // the byte never wraps. With alpha, the leftmost eighth is transparent and the rest opaque: at
    // a width of 4096 that is columns 0 to 511.
    im.pixels[i] = alpha && i % ch == 3 ? (px % w < w / 8 ? 0 : 255)
                                        : static_cast<std::uint8_t>(px % w * 200 / w + (x & 15));
  }
  return im;
}

// A raw RGBA document of one layerless composite.
Bytes raw_psd(const img::Image& im) {
  Bytes psd;
  // PSD numbers are big-endian, so the highest of the n bytes goes first: put(4, 2) appends 0, 4.
  auto put = [&](std::uint64_t v, int n) {
    for (int i = n - 1; i >= 0; --i) psd.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  for (char c : std::string("8BPS")) psd.push_back(static_cast<std::uint8_t>(c));
  // Version 1, six reserved bytes, four channels, the height before the width, 8 bits a channel,
  // RGB mode.
  put(1, 2), put(0, 6), put(4, 2), put(im.height, 4), put(im.width, 4), put(8, 2), put(3, 2);
  // Three zero lengths leave the colour, resource and layer sections empty, and the last 0 marks
  // the samples as uncompressed.
  put(0, 4), put(0, 4), put(0, 4), put(0, 2);
  // Channels are stored as whole planes, not interleaved. The step of four samples a pixel means
  // that `im` must be Rgba8, as in both psd cases.
  for (int ch = 0; ch < 4; ++ch)
    for (std::size_t i = 0; i < std::size_t{im.width} * im.height; ++i)
      psd.push_back(im.pixels[i * 4 + ch]);
  return psd;
}

}  // namespace

// PNG, JPEG and PSD pictures are reduced as their rows are decoded: the thumbnail is the one
// the whole decoded picture gives, and a 4096 x 4096 picture is never held whole (it took
// 64 MB beside its file).
TEST(ImageExtractor, PicturesAreReducedAsTheirRowsAreDecoded) {
  using qm2::file_metadata::test::reset_peak;
  using qm2::file_metadata::test::status_bytes;
  testing_support::TempDir dir;
  struct Case {
    std::string ext;
    std::uint32_t width, height;
    bool alpha;
    std::uint32_t max_size;
  };
  const Case cases[] = {
      {"png", 4096, 4096, true, 256}, {"png", 1000, 700, false, 256},
      {"png", 3000, 900, true, 1024}, {"jpg", 4096, 4096, false, 256},
      {"jpg", 700, 1000, false, 256}, {"psd", 4096, 4096, true, 256},
      {"psd", 1200, 800, true, 512},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ext + " " + std::to_string(c.width) + "x" + std::to_string(c.height) + " to " +
                 std::to_string(c.max_size));
    Bytes bytes;
    {
      // The picture lives only in this block, so its memory, 64 MiB for the largest, is given up
      // before the baseline is read.
      const img::Image picture = texture(c.width, c.height, c.alpha);
      if (c.ext == "psd") {
        bytes = raw_psd(picture);
      } else {
        write_file(dir / "t.png", *img::encode_png(picture));
        if (c.ext == "jpg")
          ASSERT_EQ(run("convert " + (dir / "t.png").string() + " -quality 90 " +
                        (dir / "t.jpg").string()),
                    0);
        bytes = read_file(dir / ("t." + c.ext));
      }
    }
    // The thumbnail of the whole decoded picture.
    img::Image whole;
    if (c.ext == "psd") {
      auto doc = qm2::file_metadata::read_psd(bytes);
      ASSERT_TRUE(doc);
      whole = img::Image{doc->width, doc->height, img::Layout::Rgba8, std::move(doc->rgba)};
    } else {
      whole = *img::decode_as(bytes, c.ext == "png" ? img::Format::Png : img::Format::Jpeg);
    }
    auto expected = qm2::file_metadata::encode_thumbnail(std::move(whole), c.max_size);
    ASSERT_TRUE(expected);
    whole = {};

    const std::uint64_t before = status_bytes("VmRSS:");
    // VmHWM is a high-water mark: without a reset here it would still show the full decode done
    // for the expected thumbnail.
    ASSERT_TRUE(reset_peak());
    auto got = c.ext == "psd"
                   ? qm2::file_metadata::PsdExtractor().extract(bytes, c.max_size, "psd", "")
                   : ImageExtractor().extract(bytes, c.max_size, c.ext, "");
    const std::uint64_t peak = status_bytes("VmHWM:");
    ASSERT_TRUE(got) << got.error().display();
    ASSERT_TRUE(got->thumbnail);
    EXPECT_EQ(got->thumbnail->width, expected->width);
    EXPECT_EQ(got->thumbnail->height, expected->height);
    EXPECT_TRUE(got->thumbnail->bytes == expected->bytes);
    // Only the 4096 squares are measured: held whole as RGBA they need 64 MiB, well above the 24
    // MiB allowed, while 1200 x 800 would fit within the allowance even whole.
    if (c.width == 4096)
      EXPECT_LT(peak, before + (std::uint64_t{24} << 20))
          << "peak " << (peak - before) / (1 << 20) << " MiB above the " << before / (1 << 20)
          << " MiB before";
  }
}
