/*
 * Runs the metadata provider against scripted extractors and checks what it returns as well as
 * what it leaves in the database. An extraction picks extractors by extension, loads the bytes,
 * merges the thumbnail and media results and stores a render under content key and resolution.
 * Lookups answer from that render and load bytes only when it is missing or its JPEG metadata
 * needs completing. Counters on the loader and the extractors show which of these paths was taken.
 * The later tests cover reading metadata in batches and copying renders to other content keys.
 */
#include <latch>
#include <thread>

#include "cache_fixture.hpp"
#include "facilities/image/image.hpp"

namespace img = facilities::image;

namespace {

// The registry and the test share one extractor, so a test can set its body after registration and
// read its counters later.
std::shared_ptr<ScriptedExtractor> add_thumbnail(CacheFixture& f, std::vector<std::string> exts) {
  auto e = std::make_shared<ScriptedExtractor>(std::move(exts));
  f.registry->add_thumbnail(e);
  return e;
}

// Registered separately from the thumbnail extractors, so one extension can have one of each kind.
std::shared_ptr<ScriptedExtractor> add_metadata(CacheFixture& f, std::vector<std::string> exts) {
  auto e = std::make_shared<ScriptedExtractor>(std::move(exts));
  f.registry->add_metadata(e);
  return e;
}

// Makes the JPEG by writing a PNG and running the external convert command, which must be on the
// path of the test machine.
std::string jpeg_of(std::uint32_t w, std::uint32_t h) {
  img::Image im{w, h, img::Layout::Rgb8, std::vector<std::uint8_t>(std::size_t{w} * h * 3, 90)};
  auto png = img::encode_png(im);
  testing_support::TempDir dir;
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // convert reads the file.
  std::ofstream(dir / "a.png", std::ios::binary)
      .write(reinterpret_cast<const char*>(png->data()), png->size());
  // EXPECT is used because ASSERT cannot return from a function that has a result.
  EXPECT_EQ(
      std::system(("convert " + (dir / "a.png").string() + " " + (dir / "a.jpg").string()).c_str()),
      0);
  return dir.read("a.jpg");
}

}  // namespace

TEST(Provider, TwoCallersOfOneKeyShareOneExtraction) {
  CacheFixture f;
  std::latch second_waiting(1);
  // The latch starts at 1 and may be counted down once only, so the test relies on exactly one
  // caller having to wait.
  f.options.on_wait_for_other = [&] { second_waiting.count_down(); };
  auto t = add_thumbnail(f, {"png"});
  std::latch release(1);
  // Blocks inside the extractor, which keeps the key taken until the test has seen the second
  // caller wait.
  t->body = [&](auto, auto, auto) -> qm2::core::ExtractResult<Extraction> {
    release.wait();
    return Extraction{thumb_of("pixels"), Json{{"width", 4}}};
  };
  auto& p = f.open();
  std::atomic<int> loads{0};
  // The type needs a starting value; an error is chosen so that a thread that never assigns its
  // result fails the assertion below.
  qm2::core::ExtractResult<Extraction> first = std::unexpected(ExtractError::crashed());
  std::thread a([&] {
    first =
        p.extract_and_store(blob("k"), Resolution::low(), loader_of("x", &loads), "png", "a.png");
  });
  // The second caller may only start once the first holds the key.
  while (t->calls.load() == 0) std::this_thread::yield();
  qm2::core::ExtractResult<Extraction> second = std::unexpected(ExtractError::crashed());
  std::thread b([&] {
    second =
        p.extract_and_store(blob("k"), Resolution::low(), loader_of("x", &loads), "png", "b.png");
  });
  // The order matters: releasing the extractor before the second caller waits could let the first
  // finish alone, and the sharing would not be tested.
  second_waiting.wait();
  release.count_down();
  a.join();
  b.join();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(loads.load(), 1);
  EXPECT_EQ(t->calls.load(), 1);
  EXPECT_TRUE(first->thumbnail.has_value());
  // The caller that waited gets the metadata but not the picture bytes, which only the extracting
  // caller receives.
  EXPECT_FALSE(second->thumbnail.has_value());
  EXPECT_EQ(second->metadata, (Json{{"width", 4}}));
}

TEST(Provider, UnknownExtensionIsUnsupportedWithoutLoadingOrStoring) {
  CacheFixture f;
  auto& p = f.open();
  std::atomic<int> loads{0};
  // The second round shows that the refusal stays the same when the same key is asked for again.
  for (int i = 0; i < 2; ++i) {
    auto r =
        p.extract_and_store(blob("k"), Resolution::low(), loader_of("x", &loads), "xyz", "a.xyz");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "unsupported format");
  }
  // The extension is judged before the loader runs, so an unsupported file costs no read.
  EXPECT_EQ(loads.load(), 0);
  EXPECT_EQ(f.sql("SELECT count(*) FROM renders"), "0");
}

TEST(Provider, ExtensionIsLookedUpLowerCasedAndPassedOnAsGiven) {
  CacheFixture f;
  auto t = add_thumbnail(f, {"png"});
  auto& p = f.open();
  // Registered as png and found for PNG, while the extractor still sees the spelling of the
  // caller.
  ASSERT_TRUE(p.extract_and_store(blob("k"), Resolution::low(), loader_of("x"), "PNG", "a.PNG"));
  EXPECT_EQ(t->seen_extensions, std::vector<std::string>{"PNG"});
}

TEST(Provider, SmallJpegPassesThroughAtHighOnly) {
  CacheFixture f;
  auto t = add_thumbnail(f, {"jpg", "jpeg"});
  t->body = [](auto, auto, auto) -> qm2::core::ExtractResult<Extraction> {
    return Extraction{thumb_of("made"), std::nullopt};
  };
  auto& p = f.open();
  const std::string jpeg = jpeg_of(64, 48);
  // The picture is 64 x 48, so its longer side decides: 64 fits into 1024 and into 64, but not
  // into 63. At low it is not passed through, although it would fit.
  struct Case {
    Resolution res;
    bool pass;
  } cases[] = {{Resolution::high(1024), true},
               {Resolution::high(64), true},
               {Resolution::high(63), false},
               {Resolution::low(), false}};
  int n = 0;
  for (const auto& c : cases) {
    // Each case gets its own key, j0 to j3, so no case can be affected by a render stored for
    // another.
    auto r = p.extract_and_store(blob("j" + std::to_string(n++)), c.res, loader_of(jpeg), "jpeg",
                                 "a.jpeg");
    ASSERT_TRUE(r);
    ASSERT_TRUE(r->thumbnail);
    if (c.pass) {
      // The format is reported as jpg although the extension given was jpeg.
      EXPECT_EQ(r->thumbnail->format, "jpg");
      EXPECT_EQ(r->thumbnail->width, 64u);
      EXPECT_EQ(r->thumbnail->height, 48u);
      EXPECT_EQ(r->thumbnail->bytes, to_bytes(jpeg));
    } else {
      EXPECT_EQ(r->thumbnail->bytes, to_bytes("made")) << c.res.text();
    }
  }
  // Two of the four cases passed through without the extractor; the other two needed it.
  EXPECT_EQ(t->calls.load(), 2);
}

TEST(Provider, AvifPassesThroughUpToEightMebibytesAtLow) {
  CacheFixture f;
  add_metadata(f, {"avif"});
  auto& p = f.open();
  // The limit is inclusive: 8 * 1024 * 1024 is 8388608 bytes, and one byte more gives no thumbnail
  // but still a successful result. The content is only repeated letters, so passing through does
  // not depend on decoding it.
  for (auto [size, pass] : {std::pair{8'388'608, true}, {8'388'609, false}}) {
    auto r = p.extract_and_store(blob(std::to_string(size)), Resolution::low(),
                                 loader_of(std::string(size, 'a')), "avif", "a.avif");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->thumbnail.has_value(), pass);
    if (pass) {
      EXPECT_EQ(r->thumbnail->format, "avif");
    }
    // The media extractor has no script here, and its metadata comes out as an empty object, not
    // as absent.
    EXPECT_EQ(r->metadata, Json::object());
  }
  // With no extractor registered for avif the extension is unsupported, and even a single byte is
  // not passed through.
  CacheFixture without;
  auto& q = without.open();
  EXPECT_FALSE(q.extract_and_store(blob("a"), Resolution::low(), loader_of("a"), "avif", "a.avif"));
}

TEST(Provider, ThumbnailMetadataOverridesMediaMetadataInOrder) {
  CacheFixture f;
  auto t = add_thumbnail(f, {"psd"});
  auto m = add_metadata(f, {"psd"});
  t->body = [](auto, auto, auto) -> qm2::core::ExtractResult<Extraction> {
    return Extraction{std::nullopt, Json{{"width", 100}, {"layers", 3}}};
  };
  m->body = [](auto, auto, auto) -> qm2::core::ExtractResult<Extraction> {
    return Extraction{thumb_of("dropped"), Json{{"width", 90}, {"fps", 25}}};
  };
  auto& p = f.open();
  auto r = p.extract_and_store(blob("k"), Resolution::low(), loader_of("x"), "psd", "a.psd");
  ASSERT_TRUE(r);
  // Comparing the dumped text checks the order too. The media keys come first, width is
  // overwritten in place from 90 to 100, and layers is appended.
  EXPECT_EQ(r->metadata->dump(), R"({"width":100,"fps":25,"layers":3})");
  // A picture from the media extractor is not used, even when the thumbnail extractor supplies
  // none.
  EXPECT_FALSE(r->thumbnail.has_value());
}

TEST(Provider, APanickingExtractorKeepsTheMediaMetadata) {
  CacheFixture f;
  auto t = add_thumbnail(f, {"wav"});
  auto m = add_metadata(f, {"wav"});
  // The exception is caught inside the provider and turned into an error of this one extractor, so
  // the media result is still used.
  t->body = [](auto, auto, auto) -> qm2::core::ExtractResult<Extraction> {
    throw std::runtime_error("boom");
  };
  m->body = [](auto, auto, auto) -> qm2::core::ExtractResult<Extraction> {
    return Extraction{std::nullopt, Json{{"duration", 2.5}}};
  };
  auto& p = f.open();
  auto r = p.extract_and_store(blob("k"), Resolution::low(), loader_of("x"), "wav", "a.wav");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->metadata, (Json{{"duration", 2.5}}));
  // The render is stored without an image, so the metadata is kept for later lookups.
  EXPECT_EQ(f.sql("SELECT image_sha IS NULL, metadata FROM renders"), R"(1|{"duration":2.5})");
  // Without the media extractor the panic is the result.
  CacheFixture g;
  auto u = add_thumbnail(g, {"wav"});
  u->body = t->body;
  auto& q = g.open();
  auto e = q.extract_and_store(blob("k"), Resolution::low(), loader_of("x"), "wav", "a.wav");
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().display(), "extractor panicked");
}

TEST(Provider, AReadOnlyDatabaseStillReturnsTheResultAndSaysSoOnce) {
  CacheFixture f;
  auto t = add_thumbnail(f, {"png"});
  t->body = [](auto, auto, auto) -> qm2::core::ExtractResult<Extraction> {
    return Extraction{thumb_of("x"), Json{{"a", 1}}};
  };
  // query_only makes SQLite refuse writes on this connection while reads still work, so only the
  // storing step fails.
  auto& p = f.open("PRAGMA query_only=1");
  auto r = p.extract_and_store(blob("k"), Resolution::low(), loader_of("x"), "png", "a.png");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->thumbnail.has_value());
  // The failed insert is reported as a diagnostic and does not replace the result that was already
  // extracted.
  ASSERT_EQ(f.diagnostics.size(), 1u);
  EXPECT_TRUE(
      f.diagnostics[0].starts_with("[qm2-file-metadata] cache insert failed: extraction failed: "))
      << f.diagnostics[0];
  EXPECT_TRUE(f.diagnostics[0].ends_with("\n"));
}

TEST(Provider, AnEmptyExtractionStoresNothing) {
  CacheFixture f;
  add_thumbnail(f, {"png"});
  auto& p = f.open();
  auto r = p.extract_and_store(blob("k"), Resolution::low(), loader_of("x"), "png", "a.png");
  ASSERT_TRUE(r);
  // Neither part is present, yet the call succeeds: an extractor that finds nothing is not an
  // error, and no row is made for it.
  EXPECT_FALSE(r->thumbnail || r->metadata);
  EXPECT_EQ(f.sql("SELECT count(*) FROM renders"), "0");
}

TEST(CacheService, LookupOnAHitNeverLoads) {
  CacheFixture f;
  auto t = add_thumbnail(f, {"png"});
  t->body = [](auto, auto, auto) -> qm2::core::ExtractResult<Extraction> {
    return Extraction{thumb_of("x"), Json{{"width", 1}}};
  };
  auto& p = f.open();
  std::atomic<int> loads{0};
  auto miss =
      p.lookup_or_extract(blob("k"), Resolution::low(), loader_of("x", &loads), "png", "a.png");
  ASSERT_TRUE(miss);
  // fresh tells the caller that the answer was made by this call; on the second lookup it is false
  // and the same image is named.
  EXPECT_TRUE(miss->fresh);
  ASSERT_TRUE(miss->image);
  auto hit =
      p.lookup_or_extract(blob("k"), Resolution::low(), loader_of("x", &loads), "png", "a.png");
  ASSERT_TRUE(hit);
  EXPECT_FALSE(hit->fresh);
  EXPECT_EQ(hit->image, miss->image);
  EXPECT_EQ(loads.load(), 1);
}

TEST(CacheService, JpegMetadataWithoutOrientationIsBackfilledOnce) {
  CacheFixture f;
  auto m = add_metadata(f, {"jpg"});
  m->body = [](auto, auto, auto) -> qm2::core::ExtractResult<Extraction> {
    return Extraction{std::nullopt, Json{{"width", 5}, {"height", 6}}};
  };
  auto& p = f.open();
  // Two sizes of one content both lack an orientation, so the test can see whether the backfill
  // reaches renders other than the one asked for.
  ASSERT_TRUE(p.store_render(blob("k"), Resolution::low(), thumb_of("x"), Json{{"width", 5}}));
  ASSERT_TRUE(p.store_render(blob("k"), Resolution::high(512), thumb_of("y"), Json{{"width", 5}}));
  std::atomic<int> loads{0};
  auto r =
      p.lookup_or_extract(blob("k"), Resolution::low(), loader_of("x", &loads), "JPG", "a.JPG");
  ASSERT_TRUE(r);
  // The height comes from the extractor. It reports no orientation, so 1 is filled in, which also
  // keeps the render from being picked for backfill again.
  EXPECT_EQ(r->metadata->dump(), R"({"width":5,"height":6,"orientation":1})");
  // DISTINCT gives a single line, so the low and the 512 render were both updated by one load.
  EXPECT_EQ(f.sql("SELECT DISTINCT metadata FROM renders"),
            R"({"width":5,"height":6,"orientation":1})");
  ASSERT_TRUE(
      p.lookup_or_extract(blob("k"), Resolution::low(), loader_of("x", &loads), "jpg", "a.jpg"));
  EXPECT_EQ(loads.load(), 1);
  // A failing extractor stores an empty object in place of metadata that lacked orientation.
  m->body = [](auto, auto, auto) -> qm2::core::ExtractResult<Extraction> {
    return std::unexpected(ExtractError::failed("no"));
  };
  ASSERT_TRUE(p.store_render(blob("z"), Resolution::low(), thumb_of("z"), Json{{"width", 5}}));
  auto e = p.lookup_or_extract(blob("z"), Resolution::low(), loader_of("x"), "jpg", "a.jpg");
  // The failure is not passed on to the caller; the lookup succeeds, but the earlier width is
  // gone.
  ASSERT_TRUE(e);
  EXPECT_EQ(e->metadata, Json::object());
}

TEST(CacheService, MissingMetadataIsLeftAloneWithoutAMetadataExtractor) {
  CacheFixture f;
  add_thumbnail(f, {"png"});
  auto& p = f.open();
  // A picture without metadata is a complete hit here, because only a thumbnail extractor is
  // registered and nothing could supply the missing part.
  ASSERT_TRUE(p.store_render(blob("k"), Resolution::low(), thumb_of("x"), std::nullopt));
  std::atomic<int> loads{0};
  auto r =
      p.lookup_or_extract(blob("k"), Resolution::low(), loader_of("x", &loads), "png", "a.png");
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->metadata.has_value());
  EXPECT_EQ(loads.load(), 0);
}

// Why a render holds no image stays with it: asked again, after a new start, and once promoted
// to a commit's version; a picture stored later clears it. A cache file made before the error
// was kept takes the column and keeps its rows.
TEST(CacheService, ADecodersRefusalStaysWithTheRenderThatHasNoImage) {
  CacheFixture f;
  auto t = add_thumbnail(f, {"png"});
  auto m = add_metadata(f, {"png"});
  t->body = [](auto, auto, auto) -> qm2::core::ExtractResult<Extraction> {
    return std::unexpected(ExtractError::failed("image decode error: cut short"));
  };
  m->body = [](auto, auto, auto) -> qm2::core::ExtractResult<Extraction> {
    return Extraction{std::nullopt, Json{{"width", 600}}};
  };
  // The first open creates the tables; the provider is then dropped so that the file can be
  // changed into the older layout before it is opened again.
  f.open();
  f.provider.reset();
  (void)f.sql("ALTER TABLE renders DROP COLUMN error");
  ASSERT_EQ(f.sql("SELECT count(*) FROM pragma_table_info('renders') WHERE name = 'error'"), "0");
  // The row goes in by SQL because the table has no error column at this point. It has no image
  // either, so it is the case where the reason for that is unknown.
  ASSERT_EQ(f.sql("INSERT INTO renders (content_key, content_kind, resolution, image_sha, "
                  "metadata, created_at, used_at) VALUES ('old', 'version', 'low', NULL, "
                  "'{\\\"width\\\":1}', 1, 1)"),
            "");
  auto& p = f.open();
  auto old = p.lookup_or_extract(blob("old"), Resolution::low(), loader_of("x"), "png", "o.png");
  ASSERT_TRUE(old);
  // Width 1 and not the scripted 600 shows that the row itself was used and no extraction took its
  // place.
  EXPECT_EQ(old->metadata, (Json{{"width", 1}}));
  EXPECT_FALSE(old->error);

  // The thumbnail extractor fails and the media extractor succeeds, so the call as a whole
  // succeeds and carries the reason next to the metadata.
  auto first = p.lookup_or_extract(blob("k"), Resolution::low(), loader_of("x"), "png", "a.png");
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->error);
  EXPECT_NE(first->error->find("image decode error: cut short"), std::string::npos);
  EXPECT_FALSE(first->image);
  EXPECT_EQ(first->metadata, (Json{{"width", 600}}));
  // Expects the stored answer: not fresh, no image, and metadata and error equal to those of the
  // first call. It reads first, so it can be used only after that call has succeeded.
  const auto answered_again = [&](fm::MetadataProvider& q, const ContentRef& content) {
    auto again = q.lookup_or_extract(content, Resolution::low(), loader_of("x"), "png", "a.png");
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->fresh);
    EXPECT_FALSE(again->image);
    EXPECT_EQ(again->metadata, first->metadata);
    EXPECT_EQ(again->error, first->error);
  };
  answered_again(p, blob("k"));
  // Opening again stands for a restart, so the reason has to come from the database. The test goes
  // through f.provider afterwards, not through p.
  answered_again(f.open(), blob("k"));
  ASSERT_TRUE(f.provider->promote_render(blob("k"), {blob("v")}));
  answered_again(*f.provider, blob("v"));
  // One extraction served every lookup of k and v, so a recorded refusal is not tried again.
  EXPECT_EQ(t->calls.load(), 1);

  // The picture is stored without metadata, and the error is cleared all the same.
  ASSERT_TRUE(f.provider->store_render(blob("k"), Resolution::low(), thumb_of("x"), std::nullopt));
  auto pictured =
      f.provider->lookup_or_extract(blob("k"), Resolution::low(), loader_of("x"), "png", "a.png");
  ASSERT_TRUE(pictured);
  EXPECT_TRUE(pictured->image);
  EXPECT_FALSE(pictured->error);
}

// Backfill is wanted for a JPEG, in either letter case, whose metadata has a width but no
// orientation. A height alone, another format, an array or absent metadata does not qualify.
TEST(CacheService, OrientationBackfillTest) {
  struct Case {
    std::string ext;
    std::optional<Json> meta;
    bool want;
  } cases[] = {
      {"JPG", Json{{"width", 1}, {"height", 1}}, true},
      {"jpg", Json{{"width", 1}, {"orientation", 1}}, false},
      {"jpg", Json{{"height", 1}}, false},
      {"png", Json{{"width", 1}}, false},
      {"tif", Json::array({1}), false},
      {"tiff", std::nullopt, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(fm::needs_orientation_backfill(c.ext, c.meta), c.want) << c.ext;
}

TEST(CacheService, MetadataBatchPrefersLowAndSkipsBrokenText) {
  CacheFixture f;
  auto& p = f.open();
  // The high render is stored before the low one, and the low one is still expected to win.
  ASSERT_TRUE(
      p.store_render(blob("both"), Resolution::high(512), std::nullopt, Json{{"from", "high"}}));
  ASSERT_TRUE(p.store_render(blob("both"), Resolution::low(), std::nullopt, Json{{"from", "low"}}));
  ASSERT_TRUE(
      p.store_render(blob("high"), Resolution::high(512), std::nullopt, Json{{"from", "high"}}));
  ASSERT_TRUE(p.store_render(blob("bad"), Resolution::low(), std::nullopt, Json::object()));
  // Broken text is written by SQL because store_render takes parsed JSON and could not produce it.
  f.sql("UPDATE renders SET metadata = 'nope' WHERE content_key = 'bad'");
  auto map = p.metadata_batch({blob("both"), blob("high"), blob("bad"), blob("none")});
  ASSERT_TRUE(map);
  // The unreadable and the unknown key are both left out of the map, and neither fails the batch.
  EXPECT_EQ(map->size(), 2u);
  EXPECT_EQ(map->at(blob("both"))["from"], "low");
  EXPECT_EQ(map->at(blob("high"))["from"], "high");
  EXPECT_TRUE(p.metadata_batch({})->empty());
}

TEST(CacheService, HasEntriesAndPromoteRender) {
  CacheFixture f;
  auto& p = f.open();
  ASSERT_TRUE(p.store_render(blob("src"), Resolution::low(), thumb_of("x"), Json{{"a", 1}}));
  ASSERT_TRUE(p.store_render(blob("src"), Resolution::high(512), thumb_of("y"), std::nullopt));
  ASSERT_TRUE(
      p.store_render(blob("has-low"), Resolution::low(), std::nullopt, Json{{"keep", true}}));
  EXPECT_EQ(*p.has_entries({}, Resolution::low()), std::vector<bool>{});
  EXPECT_EQ(*p.has_entries({blob("none"), blob("src")}, Resolution::low()),
            (std::vector<bool>{false, true}));
  // An entry counts for its own resolution only: has-low has a render, but not at 512.
  EXPECT_EQ(*p.has_entries({blob("has-low")}, Resolution::high(512)), std::vector<bool>{false});
  f.clock = 7000;
  // The four targets cover a key of zeros, which is skipped, one that already has a low render, an
  // empty key and a working-copy stamp.
  ASSERT_TRUE(p.promote_render(blob("src"), {blob("0000"), blob("has-low"), blob(""),
                                             ContentRef::working_copy_stamp("1_2", "a.png")}));
  EXPECT_EQ(f.sql("SELECT count(*) FROM renders WHERE content_key = '0000'"), "0");
  EXPECT_EQ(
      f.sql("SELECT metadata FROM renders WHERE content_key = 'has-low' AND resolution = 'low'"),
      R"({"keep":true})");
  // Promotion fills gaps: the low render that was there keeps its metadata and only the 512 one is
  // added.
  EXPECT_EQ(f.sql("SELECT count(*) FROM renders WHERE content_key = 'has-low'"), "2");
  // An empty key is accepted as a target here, unlike the key of zeros, and receives both sizes.
  EXPECT_EQ(f.sql("SELECT count(*) FROM renders WHERE content_key = ''"), "2");
  // The copy takes the current clock, 7000, as used_at but keeps the created_at of its source,
  // 1000.
  EXPECT_EQ(f.sql("SELECT content_kind, used_at, created_at FROM renders WHERE content_key = "
                  "'1_2:a.png' LIMIT 1"),
            "workdir|7000|1000");
  // Copied renders refer to the pictures of the source, so four more picture-bearing rows or more
  // add no images.
  EXPECT_EQ(f.sql("SELECT count(*) FROM images"), "2");
}

// Copies of several sources in one call; a copy the database refuses keeps the ones before it
// and copies nothing after it.
TEST(CacheService, PromoteRenderPairsStopsAtTheFirstRefusedCopy) {
  CacheFixture f;
  auto& p = f.open();
  for (const char* key : {"wc-a", "wc-b", "wc-c"})
    ASSERT_TRUE(p.store_render(blob(key), Resolution::low(), std::nullopt, Json{{"k", key}}));
  // The pair aimed at zeros is passed over without counting as a refusal, so the pair after it is
  // still copied.
  ASSERT_TRUE(p.promote_render_pairs(
      {{blob("wc-a"), blob("va")}, {blob("wc-b"), blob("0000")}, {blob("wc-b"), blob("vb")}}));
  EXPECT_EQ(f.sql("SELECT content_key || '=' || metadata FROM renders WHERE content_key LIKE 'v%' "
                  "OR content_key = '0000' ORDER BY content_key"),
            "va={\"k\":\"wc-a\"}\nvb={\"k\":\"wc-b\"}");

  // The trigger aborts the insert of one chosen key, which makes the middle copy fail at a known
  // place.
  f.sql(
      "CREATE TRIGGER refuse BEFORE INSERT ON renders WHEN NEW.content_key = 'refused' "
      "BEGIN SELECT RAISE(ABORT, 'no room'); END");
  auto stopped = p.promote_render_pairs(
      {{blob("wc-a"), blob("xa")}, {blob("wc-b"), blob("refused")}, {blob("wc-c"), blob("xc")}});
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(stopped.error().message().starts_with("promote render: "))
      << stopped.error().message();
  EXPECT_NE(stopped.error().message().find("no room"), std::string::npos);
  // Only xa is there: the copy before the refusal was kept and the one after it was never tried.
  EXPECT_EQ(f.sql("SELECT content_key FROM renders WHERE content_key LIKE 'x%' OR content_key = "
                  "'refused' ORDER BY content_key"),
            "xa");
  // The connection is usable afterwards: no transaction was left open.
  ASSERT_TRUE(p.promote_render_pairs({{blob("wc-c"), blob("xc")}}));
  EXPECT_EQ(f.sql("SELECT count(*) FROM renders WHERE content_key = 'xc'"), "1");
}

TEST(CacheService, MetadataOrExtractUsesTheCacheFirst) {
  CacheFixture f;
  auto t = add_thumbnail(f, {"png"});
  t->body = [](auto, std::uint32_t max, auto) -> qm2::core::ExtractResult<Extraction> {
    return Extraction{std::nullopt, Json{{"max", max}}};
  };
  auto& p = f.open();
  // Stored at an unusual high size to show that any resolution of the content can answer a
  // metadata request.
  ASSERT_TRUE(p.store_render(blob("cached"), Resolution::high(9), std::nullopt, Json{{"c", 1}}));
  std::atomic<int> loads{0};
  EXPECT_EQ(**p.metadata_or_extract(blob("cached"), loader_of("x", &loads), "png", "a"),
            (Json{{"c", 1}}));
  EXPECT_EQ(loads.load(), 0);
  // Nothing is cached for this key, so an extraction at low runs; the extractor is given 256 as
  // its limit and returns it as metadata.
  EXPECT_EQ(**p.metadata_or_extract(blob("new"), loader_of("x", &loads), "png", "a"),
            (Json{{"max", 256}}));
  EXPECT_EQ(f.sql("SELECT resolution FROM renders WHERE content_key = 'new'"), "low");
}
