/*
 * Checks how a captured picture is pinned to a file by free functions that work on top of the
 * cache, and how pins are found and removed again. Recording writes the high-resolution override
 * of the working copy first and the low one after it, then carries them to a version when a usable
 * address is given. Unpinning removes the working-copy rows and, depending on the key, those of
 * one version. Problems that do not fail the task go to a callback whose lines the fixture
 * collects, so the tests can tell a full success from a partial one.
 */
#include "qm2-file-metadata/pins.hpp"

#include "cache_fixture.hpp"
#include "facilities/image/image.hpp"
#include "testing/shell_output.hpp"

namespace img = facilities::image;

namespace {

const auto kProject = *facilities::text::parse_uuid("67e55044-10b1-426f-9247-bb680e5fe0c8");

// i / 3 is the pixel index, so the three channels of a pixel are equal and the value follows the
// column. The cast wraps at 256: with shade 40, column 216 is back at 0.
fm::Bytes png_of(std::uint32_t w, std::uint32_t h, std::uint8_t shade = 40) {
  img::Image im{w, h, img::Layout::Rgb8, std::vector<std::uint8_t>(std::size_t{w} * h * 3)};
  // A gradient, so the two sizes are different pictures.
  for (std::size_t i = 0; i < im.pixels.size(); ++i)
    im.pixels[i] = static_cast<std::uint8_t>(shade + (i / 3) % w);
  return *img::encode_png(im);
}

qm2::core::OverrideTarget file(std::string path = "Art/hero.psd") {
  return {std::move(path), kProject};
}

ContentRef wc_key() { return ContentRef::working_copy_stamp("10_5000", "Art/hero.psd"); }

// The callback captures this, so a copy of the fixture would still write into the lines of the
// original; use it in place.
struct PinFixture : CacheFixture {
  std::vector<std::string> lines;
  fm::PinDiagnostics diag = [this](std::string_view l) { lines.emplace_back(l); };
  // Sorting puts the empty version of the working copy first and, within a version, high_16383
  // before low. The inner join drops an override whose picture has no images row.
  std::string rows() {
    return sql(
        "SELECT o.rel_path, o.version, o.resolution, i.width, i.height FROM overrides o "
        "JOIN images i ON i.sha = o.image_sha ORDER BY o.version, o.resolution");
  }
};

// Fails every image write after the first `allowed`.
struct WritesThatRunOut : fm::ImageFiles {
  int allowed;
  explicit WritesThatRunOut(int n) : allowed(n) {}
  std::error_code write_replace(const std::filesystem::path& p,
                                std::span<const std::uint8_t> bytes) override {
    // The test happens before the decrement: with allowed at 1 the first write passes and the
    // second sees 0 and fails. Returning early means that a refused write never reaches the disk.
    if (allowed-- <= 0) return std::make_error_code(std::errc::no_space_on_device);
    return fm::ImageFiles::write_replace(p, bytes);
  }
};

TEST(Pins, ACaptureIsPinnedInTwoSizesAndRecordedAgainstItsAddress) {
  PinFixture f;
  auto& cache = f.open();
  // One capture yields four rows: two sizes for the working copy and the same two for a1b2. 1000 x
  // 500 fits the high limit and stays whole; the low size is 256 x 128, and its path is what the
  // call returns.
  auto shown = fm::record_thumbnail_pin(cache, wc_key(), png_of(1000, 500), file(),
                                        std::string("a1b2"), f.diag);
  ASSERT_TRUE(shown) << shown.error();
  EXPECT_EQ(f.rows(),
            "Art/hero.psd||high_16383|1000|500\nArt/hero.psd||low|256|128\n"
            "Art/hero.psd|a1b2|high_16383|1000|500\nArt/hero.psd|a1b2|low|256|128");
  EXPECT_EQ(testing_support::identified_size(*shown), "256 x 128");
  // An empty version asks for the working-copy row.
  const std::string high =
      *cache.override_image(file(), "", Resolution::high(fm::kPinHighResSide)).value();
  EXPECT_EQ(testing_support::identified_size(high), "1000 x 500");
  EXPECT_TRUE(f.lines.empty());
}

TEST(Pins, SmallAndWidePictures) {
  PinFixture f;
  auto& cache = f.open();
  // Small enough for both sizes: two rows, one picture.
  auto shown =
      fm::record_thumbnail_pin(cache, wc_key(), png_of(100, 80), file(), std::nullopt, f.diag);
  ASSERT_TRUE(shown) << shown.error();
  EXPECT_EQ(f.sql("SELECT count(*) FROM overrides"), "2");
  // Neither limit shrinks 100 x 80, so both rows refer to the same stored picture.
  EXPECT_EQ(f.sql("SELECT count(*), width, height FROM images"), "1|100|80");
  EXPECT_EQ(testing_support::identified_size(*shown), "100 x 80");
  // Five times the side: area-averaged to 512 x 102, then 256 x 51.
  shown = fm::record_thumbnail_pin(cache, wc_key(), png_of(2000, 400), file("wide.png"),
                                   std::nullopt, f.diag);
  ASSERT_TRUE(shown) << shown.error();
  // 400 * 512 / 2000 is 102.4, cut to 102, and the second step halves that to 51.
  EXPECT_EQ(testing_support::identified_size(*shown), "256 x 51");
}

TEST(Pins, NullAddressesRecordNothing) {
  PinFixture f;
  auto& cache = f.open();
  // Neither an empty address nor one of zeros names a version. The pin still succeeds for the
  // working copy, and skipping the version is not reported as a problem.
  for (const std::string address : {"", "0000000000"}) {
    ASSERT_TRUE(
        fm::record_thumbnail_pin(cache, wc_key(), png_of(300, 300), file(), address, f.diag));
    EXPECT_EQ(f.sql("SELECT count(*) FROM overrides WHERE version != ''"), "0") << address;
  }
  EXPECT_TRUE(f.lines.empty());
}

TEST(Pins, AFailedGridVariantLeavesTheHighResPin) {
  PinFixture f;
  // The single permitted write is used up by the high-resolution picture, so the low one is what
  // fails.
  f.options.files = std::make_shared<WritesThatRunOut>(1);
  auto& cache = f.open();
  auto shown = fm::record_thumbnail_pin(cache, wc_key(), png_of(1000, 500), file(),
                                        std::string("feed"), f.diag);
  ASSERT_TRUE(shown) << shown.error();
  // Without a low picture the call hands back the high-resolution one.
  EXPECT_EQ(testing_support::identified_size(*shown), "1000 x 500");
  // The surviving size is still carried to the version.
  EXPECT_EQ(f.rows(), "Art/hero.psd||high_16383|1000|500\nArt/hero.psd|feed|high_16383|1000|500");
  ASSERT_EQ(f.lines.size(), 1u);
  EXPECT_TRUE(f.lines[0].starts_with(
      "[QM2-240] pinned grid variant failed, high-res pin stands: io error: "))
      << f.lines[0];
  // No room for the high-res picture either: the task fails and records nothing.
  PinFixture g;
  g.options.files = std::make_shared<WritesThatRunOut>(0);
  auto& none = g.open();
  auto failed =
      fm::record_thumbnail_pin(none, wc_key(), png_of(50, 50), file(), std::string("a"), g.diag);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("io error: ")) << failed.error();
  EXPECT_EQ(g.sql("SELECT count(*) FROM overrides"), "0");
}

TEST(Pins, UnpinningClearsThePinAndTheAppearanceItsKeyNames) {
  PinFixture f;
  auto& cache = f.open();
  // The assertion returns from the lambda only, so a failed pin is recorded but does not end the
  // test; it also requires that the lambda returns nothing.
  auto pin = [&](const std::string& address) {
    ASSERT_TRUE(
        fm::record_thumbnail_pin(cache, wc_key(), png_of(300, 200), file(), address, f.diag));
  };
  // DISTINCT folds the two sizes of a version into one line.
  auto versions = [&] { return f.sql("SELECT DISTINCT version FROM overrides ORDER BY version"); };
  // Without a key (or with a "wc:" key) only the working-copy rows go; "\" finds "/".
  pin("aaaa");
  auto r = fm::clear_recorded_appearance(cache, file("Art\\hero.psd"), std::nullopt, std::nullopt,
                                         f.diag);
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
  EXPECT_EQ(versions(), "aaaa");
  // The call before has already removed the working-copy rows and this key names no version, so
  // there is nothing left to clear.
  r = fm::clear_recorded_appearance(cache, file(), wc_key(), std::nullopt, f.diag);
  EXPECT_FALSE(*r);
  // A "ver:" key clears the working-copy rows and those at its address, not other addresses.
  pin("bbbb");
  r = fm::clear_recorded_appearance(cache, file(), ContentRef::version("bbbb", "Art/hero.psd"),
                                    std::nullopt, f.diag);
  EXPECT_TRUE(*r);
  EXPECT_EQ(versions(), "aaaa");
  // A "blob:" key: the appearance clear takes everything, the main clear finds nothing.
  pin("cccc");
  r = fm::clear_recorded_appearance(cache, file(), ContentRef::blob("cccc"), std::string("cccc"),
                                    f.diag);
  // The result speaks for the main clear alone, so false does not mean that nothing was removed:
  // the rows at cccc are gone.
  EXPECT_FALSE(*r);
  EXPECT_EQ(versions(), "aaaa");
  // Only the two pictures that the rows at "aaaa" still use are left.
  EXPECT_EQ(f.sql("SELECT count(*) FROM images"), "2");
  EXPECT_TRUE(f.lines.empty());
}

TEST(Pins, FindingPinsAndCustomPictures) {
  PinFixture f;
  auto& cache = f.open();
  EXPECT_EQ(*fm::find_pinned_thumbnails(cache, kProject, {}), std::vector<bool>{});
  ASSERT_TRUE(fm::record_thumbnail_pin(cache, wc_key(), png_of(20, 20), file(), std::nullopt));
  EXPECT_EQ(*fm::find_pinned_thumbnails(cache, kProject, {"Art\\hero.psd", "other.psd"}),
            (std::vector<bool>{true, false}));

  // Below the low limit of 256 the picture keeps its size, whereas the 1024 x 512 one further down
  // is divided by four.
  auto small = fm::store_custom_thumbnail(cache, ContentRef::blob("s1"), png_of(200, 100));
  ASSERT_TRUE(small) << small.error();
  EXPECT_EQ(testing_support::identified_size(*small), "200 x 100");
  auto big = fm::store_custom_thumbnail(cache, ContentRef::blob("s2"), png_of(1024, 512));
  ASSERT_TRUE(big) << big.error();
  EXPECT_EQ(testing_support::identified_size(*big), "256 x 128");
  // Custom thumbnails are stored as renders under their content key, not as overrides of a file.
  EXPECT_EQ(f.sql("SELECT content_key, resolution FROM renders ORDER BY content_key"),
            "s1|low\ns2|low");
  // Empty input fails in the decoder, before a render is written, so the count below stays at 2.
  auto empty = fm::store_custom_thumbnail(cache, ContentRef::blob("s3"), {});
  ASSERT_FALSE(empty);
  EXPECT_TRUE(empty.error().starts_with("extraction failed: custom thumbnail decode: "))
      << empty.error();
  EXPECT_EQ(f.sql("SELECT count(*) FROM renders"), "2");
}

}  // namespace
