/*
 * Checks how stored renders, image rows, image files and the byte counter stay in step. Each test
 * opens a provider through CacheFixture, stores with store_render, and then compares the tables
 * read through f.sql with the files on disk. Identical images are shared by hash, replaced ones
 * are released, and eviction or a stale read takes their bytes off the counter. Where age or
 * budget matters, a test sets the clock or the counter by hand before the call that is to react to
 * it.
 */
#include "cache_fixture.hpp"

namespace {

// Needs exactly one image row: f.sql joins several rows with newlines, and the callers cut path
// parts out of the result.
std::string sha_of_only_image(CacheFixture& f) { return f.sql("SELECT sha FROM images"); }

}  // namespace

TEST(RenderStore, IdenticalThumbnailsShareOneImageAndCountOnce) {
  CacheFixture f;
  auto& p = f.open();
  auto a = p.store_render(blob("a"), Resolution::low(), thumb_of("same-bytes"), Json{{"w", 1}});
  // Content key and resolution both differ from the first store, so the equal bytes alone make the
  // two share an image.
  auto b = p.store_render(blob("b"), Resolution::high(512), thumb_of("same-bytes"), std::nullopt);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(f.sql("SELECT count(*) FROM images"), "1");
  EXPECT_EQ(f.total_bytes(), 10);
  const auto sha = sha_of_only_image(f);
  // The first two hash digits name the folder and the first 32 the file.
  EXPECT_EQ(*a, f.files / sha.substr(0, 2) / (sha.substr(0, 32) + ".webp"));
  EXPECT_EQ(f.sql("SELECT rel_path FROM images"),
            sha.substr(0, 2) + "/" + sha.substr(0, 32) + ".webp");
  EXPECT_EQ(f.sql("SELECT count(DISTINCT image_sha) FROM renders"), "1");
  EXPECT_EQ(f.sql("SELECT metadata FROM renders WHERE content_key='a'"), R"({"w":1})");
}

TEST(RenderStore, MetadataOnlyKeepsTheImageAndANewImageReleasesTheOld) {
  CacheFixture f;
  auto& p = f.open();
  auto first = p.store_render(blob("a"), Resolution::low(), thumb_of("one"), std::nullopt);
  ASSERT_TRUE(first);
  // A store without a thumbnail adds the metadata to the existing row and leaves its image; the
  // later store without metadata likewise keeps {"k":"v"}.
  ASSERT_TRUE(p.store_render(blob("a"), Resolution::low(), std::nullopt, Json{{"k", "v"}}));
  EXPECT_TRUE(std::filesystem::exists(*first));
  EXPECT_EQ(f.sql("SELECT metadata IS NOT NULL AND image_sha IS NOT NULL FROM renders"), "1");
  auto second = p.store_render(blob("a"), Resolution::low(), thumb_of("other!"), std::nullopt);
  ASSERT_TRUE(second);
  EXPECT_FALSE(std::filesystem::exists(*first));
  EXPECT_EQ(f.sql("SELECT count(*) FROM images"), "1");
  // 3 bytes for "one", plus 6 for "other!", minus the 3 released.
  EXPECT_EQ(f.total_bytes(), 6);
  EXPECT_EQ(f.sql("SELECT metadata FROM renders"), R"({"k":"v"})");
}

TEST(RenderStore, CounterNeverGoesBelowZero) {
  CacheFixture f;
  auto& p = f.open();
  ASSERT_TRUE(
      p.store_render(blob("a"), Resolution::low(), thumb_of(std::string(25, 'x')), std::nullopt));
  f.sql("UPDATE cache_meta SET total_bytes = 10");
  ASSERT_TRUE(p.store_render(blob("a"), Resolution::low(), thumb_of("y"), std::nullopt));
  EXPECT_EQ(f.total_bytes(), 0);  // 10 + 1 for the new image, then - 25 floored at 0
}

TEST(RenderStore, EvictionStartsOnlyAboveTheBudgetAndStopsAtIt) {
  // Exactly at the budget nothing goes; one byte over, the oldest renders go until it fits.
  for (std::int64_t counter : {524'288'000, 524'288'001}) {
    CacheFixture f;
    auto& p = f.open();
    // The clock gives each render its time of use, so distinct values fix the order in which
    // eviction takes them.
    f.clock = 100;
    ASSERT_TRUE(p.store_render(blob("old-meta"), Resolution::low(), std::nullopt, Json::object()));
    f.clock = 200;
    ASSERT_TRUE(
        p.store_render(blob("old-image"), Resolution::low(), thumb_of("12345"), std::nullopt));
    f.clock = 300;
    ASSERT_TRUE(p.store_render(blob("newer"), Resolution::low(), thumb_of("abcde"), std::nullopt));
    // Set by hand in place of storing 500 MiB of real images.
    f.sql("UPDATE cache_meta SET total_bytes = " + std::to_string(counter));
    f.clock = 400;
    // A store without an image adds no bytes, so the budget is checked against exactly the value
    // set above.
    ASSERT_TRUE(p.store_render(blob("trigger"), Resolution::low(), std::nullopt, Json::object()));
    const auto keys = f.sql("SELECT content_key FROM renders ORDER BY content_key");
    if (counter == 524'288'000) {
      EXPECT_EQ(keys, "newer\nold-image\nold-meta\ntrigger");
      EXPECT_EQ(f.total_bytes(), 524'288'000);
    } else {
      // old-meta frees nothing, old-image frees 5 bytes: 524,287,996 fits.
      EXPECT_EQ(keys, "newer\ntrigger");
      EXPECT_EQ(f.total_bytes(), 524'287'996);
      EXPECT_EQ(f.sql("SELECT count(*) FROM images"), "1");
    }
  }
}

TEST(RenderStore, AnImageAnOverrideUsesSurvivesEviction) {
  CacheFixture f;
  auto& p = f.open();
  ASSERT_TRUE(p.store_render(blob("a"), Resolution::low(), thumb_of("shared"), std::nullopt));
  const auto sha = sha_of_only_image(f);
  // The override refers to the same hash, so dropping the render of "a" must not release the
  // image.
  f.sql("INSERT INTO overrides VALUES ('p','x','','low','" + sha + "',1)");
  // So far above the budget, with no image free to go, that eviction runs through the renders to
  // the end, including the one just stored.
  f.sql("UPDATE cache_meta SET total_bytes = 600000000");
  ASSERT_TRUE(p.store_render(blob("b"), Resolution::low(), std::nullopt, Json::object()));
  EXPECT_EQ(f.sql("SELECT count(*) FROM renders"), "0");
  EXPECT_EQ(f.sql("SELECT count(*) FROM images"), "1");
  EXPECT_TRUE(std::filesystem::exists(f.files / sha.substr(0, 2) / (sha.substr(0, 32) + ".webp")));
}

TEST(RenderStore, AStaleRenderIsAMissAndItsBytesLeaveTheCounter) {
  CacheFixture f;
  auto& p = f.open();
  auto path = p.store_render(blob("a"), Resolution::low(), thumb_of("gone-soon"), std::nullopt);
  ASSERT_TRUE(path);
  EXPECT_EQ(f.total_bytes(), 9);
  std::filesystem::remove(*path);
  auto hit = p.read_render_and_touch(blob("a"), Resolution::low());
  // The outer result says that the call worked; the empty inner one is the miss.
  ASSERT_TRUE(hit);
  EXPECT_FALSE(hit->has_value());
  EXPECT_EQ(f.sql("SELECT count(*) FROM renders"), "0");
  EXPECT_EQ(f.sql("SELECT count(*) FROM images"), "0");
  // Phantom bytes would keep the cache over budget for ever.
  EXPECT_EQ(f.total_bytes(), 0);
}

TEST(RenderStore, ATruncatedImageFileIsRewritten) {
  CacheFixture f;
  auto& p = f.open();
  auto path = p.store_render(blob("a"), Resolution::low(), thumb_of("full-content"), std::nullopt);
  ASSERT_TRUE(path);
  // The file still exists under the right name, so its presence alone cannot prove it good;
  // storing equal bytes for "b" has to replace it without counting them twice.
  std::filesystem::resize_file(*path, 3);
  ASSERT_TRUE(p.store_render(blob("b"), Resolution::low(), thumb_of("full-content"), std::nullopt));
  EXPECT_EQ(std::filesystem::file_size(*path), 12u);
  EXPECT_EQ(f.total_bytes(), 12);
  // No temporary file may be left behind beside the finished image.
  for (const auto& e : std::filesystem::recursive_directory_iterator(f.files)) {
    EXPECT_EQ(e.path().string().find(".tmp."), std::string::npos) << e.path();
  }
}

TEST(RenderStore, ReadsTouchAndBadMetadataReadsAsNone) {
  CacheFixture f;
  auto& p = f.open();
  ASSERT_TRUE(
      p.store_render(blob("a"), Resolution::high(512), thumb_of("x", 7, 9), Json{{"a", 1}}));
  ASSERT_TRUE(p.store_render(blob("a"), Resolution::low(), std::nullopt, Json{{"a", 2}}));
  f.sql("UPDATE renders SET metadata = '{broken' WHERE resolution = 'high_512'");
  f.clock = 5000;
  auto hit = p.read_render_and_touch(blob("a"), Resolution::high(512));
  ASSERT_TRUE(hit && *hit);
  EXPECT_FALSE((*hit)->metadata.has_value());
  EXPECT_EQ((*hit)->width, 7u);
  EXPECT_EQ((*hit)->height, 9u);
  // The read moves just the row it asked for to 5000; the low render of the same content keeps the
  // time of its store.
  EXPECT_EQ(f.sql("SELECT resolution, used_at FROM renders ORDER BY resolution"),
            "high_512|5000\nlow|1000");
}

namespace {
// Replaces removal alone, so images are still written and the failure comes when the old one is
// released.
struct FailingRemove : fm::ImageFiles {
  std::error_code remove(const std::filesystem::path&) override {
    return std::make_error_code(std::errc::permission_denied);
  }
};
}  // namespace

TEST(RenderStore, AFailedImageRemovalKeepsTheRowAndCounter) {
  CacheFixture f;
  // Has to be in the options before open() builds the provider.
  f.options.files = std::make_shared<FailingRemove>();
  auto& p = f.open();
  ASSERT_TRUE(p.store_render(blob("a"), Resolution::low(), thumb_of("first"), std::nullopt));
  auto r = p.store_render(blob("a"), Resolution::low(), thumb_of("second"), std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "io error: Permission denied");
  EXPECT_EQ(f.sql("SELECT count(*) FROM images"), "2");
  // 5 bytes for "first" and 6 for "second": both files are still on disk, so both stay counted.
  EXPECT_EQ(f.total_bytes(), 11);
}
