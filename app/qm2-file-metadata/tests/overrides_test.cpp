/*
 * Drives the cache's picture overrides through their whole life: setting one on a project file,
 * copying it from the working copy to a version, looking it up and clearing it. Tests open a cache
 * through the fixture, call the provider and then read the tables with plain SQL, so return values
 * and stored rows are both checked. A row with an empty version belongs to the working copy, and
 * promotion copies that row to a named version, so set_override has to come before
 * promote_override. Pictures sit in their own table and are shared between rows; counting them
 * shows when the last user has gone.
 */
#include "cache_fixture.hpp"
#include "facilities/image/image.hpp"

namespace img = facilities::image;

namespace {

// One flat colour, so two calls of the same size give the same picture exactly when their shades
// match; the tests use that to choose between a repeat and a replacement.
fm::Bytes png_of(std::uint32_t w, std::uint32_t h, std::uint8_t shade) {
  img::Image im{w, h, img::Layout::Rgb8, std::vector<std::uint8_t>(std::size_t{w} * h * 3, shade)};
  return *img::encode_png(im);
}

// The default path is spelled with a backslash while the stored rows read Art/hero.psd, so tests
// that mix both spellings also check that the separator is normalised.
qm2::core::OverrideTarget target(std::string path = "Art\\hero.psd") {
  return {std::move(path), *facilities::text::parse_uuid("67e55044-10b1-426f-9247-bb680e5fe0c8")};
}

}  // namespace

TEST(Overrides, WorkingCopyOverrideIsKeyedByFileAndNeverByVersion) {
  CacheFixture f;
  auto& p = f.open();
  // The version "abc" in the content ref does not reach the row, which is keyed by the target with
  // an empty version. The low size fits the picture into 256, so 600 x 300 becomes 256 x 128.
  auto path = p.set_override(*ContentRef::version("abc", "Art/hero.psd"), Resolution::low(),
                             png_of(600, 300, 10), target());
  ASSERT_TRUE(path) << path.error().display();
  EXPECT_EQ(f.sql("SELECT project, rel_path, version, resolution FROM overrides"),
            "67e55044-10b1-426f-9247-bb680e5fe0c8|Art/hero.psd||low");
  EXPECT_EQ(f.sql("SELECT width, height FROM images"), "256|128");
  EXPECT_EQ(f.sql("SELECT count(*) FROM renders"), "0");
  // The same picture again keeps the image and refreshes created_at.
  f.clock = 2000;
  // Both the content ref and the spelling of the path differ from the first call, yet the count
  // stays 1: neither makes a second key.
  ASSERT_TRUE(
      p.set_override(blob("x"), Resolution::low(), png_of(600, 300, 10), target("Art/hero.psd")));
  EXPECT_EQ(f.sql("SELECT count(*), created_at FROM overrides"), "1|2000");
  EXPECT_TRUE(std::filesystem::exists(*path));
  // Another picture releases the old one.
  ASSERT_TRUE(p.set_override(blob("x"), Resolution::low(), png_of(600, 300, 99), target()));
  // The replaced row was the only user of the first picture, so its file leaves the disk together
  // with its images row.
  EXPECT_FALSE(std::filesystem::exists(*path));
  EXPECT_EQ(f.sql("SELECT count(*) FROM images"), "1");
  // The answers come back in the order of the targets asked for.
  EXPECT_EQ(*p.has_overrides({target(), target("other.png")}), (std::vector<bool>{true, false}));
}

TEST(Overrides, WithoutATargetThePictureBecomesTheRenderKeepingMetadata) {
  CacheFixture f;
  auto& p = f.open();
  ASSERT_TRUE(p.store_render(blob("c"), Resolution::low(), std::nullopt, Json{{"fps", 24}}));
  // Nothing was stored at high_64 before this call, so the fps value can only come from the low
  // render of the same content. 100 x 50 is fitted into 64, which gives 64 x 32.
  auto path = p.set_override(blob("c"), Resolution::high(64), png_of(100, 50, 3), std::nullopt);
  ASSERT_TRUE(path);
  EXPECT_EQ(f.sql("SELECT metadata FROM renders WHERE resolution = 'high_64'"), R"({"fps":24})");
  EXPECT_EQ(f.sql("SELECT width, height FROM images"), "64|32");
}

TEST(Overrides, BytesThatAreNoImageAreRefused) {
  CacheFixture f;
  auto& p = f.open();
  // Decoding comes before any row is written, so a refusal leaves the table empty.
  auto r = p.set_override(blob("c"), Resolution::low(), to_bytes("not an image"), target());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(),
            "extraction failed: custom thumbnail decode: unrecognised image format");
  EXPECT_EQ(f.sql("SELECT count(*) FROM overrides"), "0");
}

TEST(Overrides, ImageLookupFallsBackToTheWidestAndRenderForVersionMatchesExactly) {
  CacheFixture f;
  auto& p = f.open();
  ASSERT_TRUE(p.set_override(blob("c"), Resolution::low(), png_of(40, 40, 1), target()));
  ASSERT_TRUE(p.set_override(blob("c"), Resolution::high(16383), png_of(90, 90, 2), target()));
  ASSERT_TRUE(p.promote_override(target(), "v1", Resolution::low(), false));
  ASSERT_TRUE(p.promote_override(target(), "v1", Resolution::high(16383), false));
  // v1 has overrides at low (40 x 40) and high_16383 (90 x 90) but none at 512, so the lookup
  // settles on the wider one.
  auto widest = p.override_image(target(), "v1", Resolution::high(512));
  ASSERT_TRUE(widest && *widest);
  EXPECT_EQ(**widest, **p.override_image(target(), "v1", Resolution::high(16383)));
  EXPECT_NE(**p.override_image(target(), "v1", Resolution::low()), **widest);
  // The fallback crosses resolutions but not versions: v2 finds nothing, although the working copy
  // and v1 both have a low picture.
  EXPECT_FALSE(*p.override_image(target(), "v2", Resolution::low()));

  // An override at another resolution does not replace the plain render.
  ASSERT_TRUE(
      p.store_render(blob("v1"), Resolution::high(512), thumb_of("render"), Json{{"m", 1}}));
  // This lookup does not fall back as override_image does. With no override at exactly v1 and 512,
  // the plain render supplies both picture and metadata.
  auto plain = p.render_for_version(target(), "v1", Resolution::high(512));
  ASSERT_TRUE(plain && *plain);
  EXPECT_EQ((*plain)->metadata, (Json{{"m", 1}}));
  EXPECT_NE((*plain)->image, *widest);
  // An override without a render: its image, no metadata.
  auto only = p.render_for_version(target(), "v1", Resolution::low());
  ASSERT_TRUE(only && *only);
  EXPECT_FALSE((*only)->metadata.has_value());
  EXPECT_TRUE((*only)->image.has_value());
  // A dangling override is absent.
  std::filesystem::remove(**p.override_image(target(), "v1", Resolution::low()));
  // The row is still there but its file is gone; the answer is a successful result holding
  // nothing, not an error.
  EXPECT_FALSE(*p.render_for_version(target(), "v1", Resolution::low()));
}

TEST(Overrides, PromoteRefusesNullVersionsAndKeepsRowsWithoutReplace) {
  CacheFixture f;
  auto& p = f.open();
  // The false inside a successful result means that no row was written, which is a normal answer
  // and not a failure.
  EXPECT_FALSE(*p.promote_override(target(), "", Resolution::low(), true));
  EXPECT_FALSE(*p.promote_override(target(), "0000", Resolution::low(), true));
  EXPECT_FALSE(
      *p.promote_override(target(), "v1", Resolution::low(), true));  // no working-copy override
  ASSERT_TRUE(p.set_override(blob("c"), Resolution::low(), png_of(8, 8, 1), target()));
  EXPECT_TRUE(*p.promote_override(target(), "v1", Resolution::low(), false));
  // Remembered to show that the second promotion without replace leaves v1 on the picture of shade
  // 1, although the working copy has moved on to shade 2.
  const auto before = f.sql("SELECT image_sha FROM overrides WHERE version = 'v1'");
  ASSERT_TRUE(p.set_override(blob("c"), Resolution::low(), png_of(8, 8, 2), target()));
  EXPECT_FALSE(*p.promote_override(target(), "v1", Resolution::low(), false));
  EXPECT_EQ(f.sql("SELECT image_sha FROM overrides WHERE version = 'v1'"), before);
  EXPECT_TRUE(*p.promote_override(target(), "v1", Resolution::low(), true));
  EXPECT_NE(f.sql("SELECT image_sha FROM overrides WHERE version = 'v1'"), before);
  EXPECT_EQ(f.sql("SELECT count(*) FROM images"), "1");  // the replaced picture had nothing else
}

TEST(Overrides, ClearRemovesWorkingCopyRowsAndTheNamedVersion) {
  CacheFixture f;
  auto& p = f.open();
  ASSERT_TRUE(p.set_override(blob("c"), Resolution::low(), png_of(8, 8, 1), target()));
  ASSERT_TRUE(p.promote_override(target(), "v1", Resolution::low(), false));
  ASSERT_TRUE(p.promote_override(target(), "v2", Resolution::low(), false));
  // False reports that no row matched this path.
  EXPECT_FALSE(*p.clear_override(target("elsewhere"), std::nullopt));
  // A working-copy key names no version, so only the row with the empty version goes.
  EXPECT_TRUE(*p.clear_override_for_content(target(), ContentRef::working_copy_stamp("1_1", "x")));
  EXPECT_EQ(f.sql("SELECT group_concat(version) FROM overrides"), "v1,v2");
  EXPECT_FALSE((*p.has_overrides({target()}))[0]);
  // The key of the ref serves as the version here. The working-copy row went earlier, so the true
  // comes from removing v1 alone.
  EXPECT_TRUE(*p.clear_override_for_content(target("Art/hero.psd"), blob("v1")));
  EXPECT_EQ(f.sql("SELECT group_concat(version) FROM overrides"), "v2");
  // All three rows shared one picture, and v2 still holds it.
  EXPECT_EQ(f.sql("SELECT count(*) FROM images"), "1");
  // The last user goes, and the picture and its share of the byte total go with it.
  EXPECT_TRUE(*p.clear_override(target(), "v2"));
  EXPECT_EQ(f.sql("SELECT count(*) FROM images"), "0");
  EXPECT_EQ(f.total_bytes(), 0);
}
