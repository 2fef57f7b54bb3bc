/*
 * Tests how a batch of thumbnail requests is split in two: what the planner can settle at once
 * goes out through the send callback, and the rest comes back from next() as jobs. PlanFixture
 * collects both sides, answers in sent and jobs from plan(), so a test can check on which side a
 * request landed. Renders and overrides are seeded through the shared provider before planning
 * starts. A job's bytes are obtained by calling its loader, which lets the tests tell a working
 * file from a revision read.
 */
#include "qm2-file-metadata/thumbnail_planning.hpp"

#include "cache_fixture.hpp"
#include "facilities/image/image.hpp"

namespace {

struct PlanFixture : CacheFixture {
  std::shared_ptr<fm::MetadataProvider> shared;
  std::vector<fm::ThumbnailResult> sent;
  facilities::text::Uuid project =
      *facilities::text::parse_uuid("67e55044-10b1-426f-9247-bb680e5fe0c8");

  PlanFixture() {
    // The extension lists decide which cached renders count as complete. A png or psd has only a
    // thumbnail extractor, so a picture without metadata is all there is to have. An mp4 or jpg
    // also has a metadata extractor, so a cached picture without facts may still call for a job.
    registry->add_thumbnail(
        std::make_shared<ScriptedExtractor>(std::vector<std::string>{"png", "jpg", "psd"}));
    registry->add_metadata(
        std::make_shared<ScriptedExtractor>(std::vector<std::string>{"mp4", "jpg"}));
    registry->add_thumbnail(std::make_shared<ScriptedExtractor>(std::vector<std::string>{"mp4"}));
    auto conn = fm::open_thumbnail_cache(db_path, files);
    shared = std::make_shared<fm::MetadataProvider>(files, std::move(*conn), registry, options);
  }

  // Gives the facts shared by the tests and leaves the readers, changed paths and tree versions at
  // their defaults; a test that needs them sets them on the returned copy.
  fm::ThumbnailPlanContext context() {
    fm::ThumbnailPlanContext c;
    c.project = project;
    c.provider = shared;
    c.resolution = Resolution::low();
    // The callback captures the fixture itself, so the fixture must outlive any planner built from
    // this context.
    c.send = [this](const fm::ThumbnailResult& r) { sent.push_back(r); };
    c.registry = registry;
    c.project_root = dir / "project";
    return c;
  }

  // Runs the planner until next() returns nothing, so sent and the returned jobs are both final
  // when the test looks at them. Answers are added to sent, not replaced, so a test that plans
  // twice with one fixture has to clear it in between.
  std::vector<fm::PlannedThumbnailJob> plan(std::vector<fm::ThumbnailRequest> requests,
                                            fm::ThumbnailPlanContext c) {
    fm::ThumbnailPlanner planner(std::move(requests), std::move(c));
    std::vector<fm::PlannedThumbnailJob> jobs;
    while (auto j = planner.next()) jobs.push_back(std::move(*j));
    return jobs;
  }
};

// A real, decodable picture for use as an override: 4 x 4 pixels of 3 bytes each make the 48
// bytes.
fm::Bytes png_bytes() {
  facilities::image::Image im{4, 4, facilities::image::Layout::Rgb8,
                              std::vector<std::uint8_t>(48, 9)};
  return *facilities::image::encode_png(im);
}

}  // namespace

TEST(ThumbnailPlanning, AnswersFromTheCacheAndYieldsTheRest) {
  PlanFixture f;
  // The stamp is the same for each path, so the keys differ only in their path, as in
  // "wc:1_1:a.png".
  auto wc = [](const std::string& path) { return ContentRef::working_copy_stamp("1_1", path); };
  ASSERT_TRUE(f.shared->store_render(wc("a.png"), Resolution::low(), thumb_of("a"), std::nullopt));
  ASSERT_TRUE(f.shared->store_render(wc("b.mp4"), Resolution::low(), thumb_of("b"), std::nullopt));
  ASSERT_TRUE(
      f.shared->store_render(wc("c.jpg"), Resolution::low(), thumb_of("c"), Json{{"width", 3}}));
  // Two entries with metadata but no picture, differing in their folder: the one under
  // __ExternalActors__ still becomes a job, while the one under Content/Other is answered with its
  // metadata and a null path.
  ASSERT_TRUE(f.shared->store_render(wc("Content/__ExternalActors__/L/a.png"), Resolution::low(),
                                     std::nullopt, Json{{"a", 1}}));
  ASSERT_TRUE(f.shared->store_render(wc("Content/Other/a.png"), Resolution::low(), std::nullopt,
                                     Json{{"p", 1}}));
  std::vector<fm::ThumbnailRequest> requests;
  requests.push_back({"nonsense", "x.png", std::nullopt, std::nullopt});
  for (const char* path : {"doc.xyz", "a.png", "b.mp4", "c.jpg",
                           "Content/__ExternalActors__/L/a.png", "Content/Other/a.png"}) {
    requests.push_back({wc(path).text(), path, std::nullopt, std::nullopt});
  }
  auto jobs = f.plan(requests, f.context());
  std::vector<std::string> job_paths;
  for (const auto& j : jobs) job_paths.push_back(*j.rel_path);
  // Three of the seven requests become jobs, in the order they were made. b.mp4 is among them
  // because its render was stored without metadata although an extractor handles mp4.
  EXPECT_EQ(job_paths,
            (std::vector<std::string>{"b.mp4", "c.jpg", "Content/__ExternalActors__/L/a.png"}));
  EXPECT_EQ(jobs[0].file_path, f.dir / "project" / "b.mp4");
  // The other four are answered, also in request order: the bad key, the extension no extractor
  // handles (doc.xyz), the complete a.png and the metadata-only entry.
  ASSERT_EQ(f.sent.size(), 4u);
  // A key that does not parse is answered too, with an error naming it.
  EXPECT_EQ(
      fm::thumbnail_result_json(f.sent[0]),
      R"({"key":"nonsense","path":null,"metadata":null,"cancelled":false,"unsupported":false,"error":"invalid thumbnail key: nonsense"})");
  EXPECT_EQ(
      fm::thumbnail_result_json(f.sent[1]),
      R"({"key":"wc:1_1:doc.xyz","path":null,"metadata":null,"cancelled":false,"unsupported":true})");
  EXPECT_EQ(f.sent[2].key, "wc:1_1:a.png");
  EXPECT_TRUE(f.sent[2].path.has_value());
  EXPECT_FALSE(f.sent[2].metadata.has_value());
  EXPECT_EQ(f.sent[3].key, "wc:1_1:Content/Other/a.png");
  EXPECT_FALSE(f.sent[3].path.has_value());
  EXPECT_EQ(f.sent[3].metadata, (Json{{"p", 1}}));
}

TEST(ThumbnailPlanning, AFetchRevisionWithoutAReaderIsAnsweredFromTheRenderCache) {
  PlanFixture f;
  const auto content = ContentRef::working_copy_stamp("1_1", "b.mp4");
  ASSERT_TRUE(f.shared->store_render(content, Resolution::low(), thumb_of("b"), std::nullopt));
  // The context has no reader, so nothing can fetch "r1". The cached picture, which would
  // otherwise lead to a job for its missing metadata, is therefore sent as it is.
  auto jobs = f.plan({{content.text(), "b.mp4", "r1", std::nullopt}}, f.context());
  EXPECT_TRUE(jobs.empty());
  ASSERT_EQ(f.sent.size(), 1u);
  EXPECT_TRUE(f.sent[0].path.has_value());
  EXPECT_FALSE(f.sent[0].metadata.has_value());
}

namespace {
// Records what it was asked and returns fixed bytes. A read by path and revision is noted as
// "path@rev" and a read by address as "#address", so one string shows both the route taken and its
// argument; the expected reads in the later table use the same notation.
struct Reader : fm::RevisionReader {
  std::vector<std::string> asked;
  qm2::core::ExtractResult<fm::Bytes> read_at(const std::filesystem::path&, const std::string& rel,
                                              const std::string& rev) override {
    asked.push_back(rel + "@" + rev);
    return to_bytes("from-revision");
  }
  qm2::core::ExtractResult<fm::Bytes> read_content(const std::filesystem::path&,
                                                   const std::string& address) override {
    asked.push_back("#" + address);
    return to_bytes("stored");
  }
};
}  // namespace

TEST(ThumbnailPlanning, CacheMissesBecomeJobsWithTheRightLoader) {
  PlanFixture f;
  ASSERT_TRUE(f.shared->store_render(ContentRef::working_copy_stamp("1_1", "b.mp4"),
                                     Resolution::low(), thumb_of("b"), std::nullopt));
  auto reader = std::make_shared<Reader>();
  auto ctx = f.context();
  ctx.git = reader;
  f.dir.write("outside/ext.png", "external");
  f.dir.write("project/Art/a.png", "working");
  // Three sources, one for each loader. The first has a cached render without facts and a revision
  // that the reader can fetch. The second names an absolute path, which must win over the working
  // file of the same relative path, hence the different contents "external" and "working". The
  // third is a plain working copy request whose path is spelled with a backslash.
  auto jobs = f.plan(
      {{"wc:1_1:b.mp4", "b.mp4", "r1", std::nullopt},
       {"ver:abc|Art/a.png", "Art/a.png", std::nullopt, (f.dir / "outside/ext.png").string()},
       {"wc:1_1:Art/a.png", "Art\\a.png", std::nullopt, std::nullopt}},
      ctx);
  // Prints any reply sent too early, so that a wrong job count below comes with its cause.
  for (const auto& r : f.sent)
    ADD_FAILURE() << "answered at once: " << fm::thumbnail_result_json(r);
  ASSERT_EQ(jobs.size(), 3u);
  EXPECT_EQ(*jobs[0].loader(), to_bytes("from-revision"));
  EXPECT_EQ(reader->asked, std::vector<std::string>{"b.mp4@r1"});
  // Bytes that come from a revision have no file on disk to point to.
  EXPECT_FALSE(jobs[0].file_path.has_value());
  EXPECT_EQ(*jobs[1].loader(), to_bytes("external"));
  EXPECT_EQ(jobs[1].file_path, f.dir / "outside/ext.png");
  EXPECT_EQ(jobs[2].extension, "png");
  ASSERT_TRUE(jobs[2].override_target.has_value());
  // The override target uses forward slashes whatever the request used, so both spellings lead to
  // the same override.
  EXPECT_EQ(jobs[2].override_target->rel_path, "Art/a.png");
  EXPECT_EQ(jobs[2].key, "wc:1_1:Art/a.png");
}

TEST(ThumbnailPlanning, ACommittedVersionUsesTheWorkingCopyOverrideOnlyWhenTheTreeHoldsIt) {
  PlanFixture f;
  // The override is stored under content "x", not under the requested "v1", so only its target
  // path and project can connect it to the request.
  ASSERT_TRUE(f.shared->set_override(ContentRef::blob("x"), Resolution::low(), png_bytes(),
                                     qm2::core::OverrideTarget{"Art/a.png", f.project}));
  // The tree places the file at v1 in each case. The override applies only when the set of changed
  // paths is known, does not hold the file, and the working copy is not skipped. An absent set is
  // not an empty one: it means the changes are unknown, and the file can't then be taken as
  // unchanged.
  struct Case {
    std::string name;
    bool skip;
    std::optional<std::unordered_set<std::string>> changed;
    bool uses_override;
  } cases[] = {
      {"held", false, std::unordered_set<std::string>{}, true},
      {"skip", true, std::unordered_set<std::string>{}, false},
      {"changed", false, std::unordered_set<std::string>{"Art/a.png"}, false},
      {"unknown", false, std::nullopt, false},
  };
  for (const auto& c : cases) {
    f.sent.clear();
    auto ctx = f.context();
    ctx.skip_working_copy = c.skip;
    ctx.changed_paths = c.changed;
    ctx.tree_versions = {{"Art/a.png", "v1"}};
    auto jobs = f.plan({{"ver:v1|Art/a.png", "Art/a.png", std::nullopt, std::nullopt}}, ctx);
    EXPECT_TRUE(jobs.empty()) << c.name;
    ASSERT_EQ(f.sent.size(), 1u) << c.name;
    EXPECT_EQ(f.sent[0].path.has_value(), c.uses_override) << c.name;
    // Without the override the key no longer describes the file, and the reply says so.
    EXPECT_EQ(f.sent[0].error.has_value(), !c.uses_override) << c.name;
  }
}

// A version's render cached without its facts (no metadata extractor claimed the file then)
// becomes a job where the working tree holds the file; where nothing can read it, and where a
// picture chosen for the version stands in for the render, it is answered as it is.
TEST(ThumbnailPlanning, AVersionsRenderWithoutItsFactsIsAJobWhereTheFileCanBeRead) {
  struct Case {
    std::string name;
    std::unordered_set<std::string> changed;
    std::optional<std::string> fetch_rev;
    bool pinned;
    bool job;
  } cases[] = {
      {"held", {}, std::nullopt, false, true},
      {"changed", {"b.mp4"}, std::nullopt, false, false},
      {"revision without a reader", {}, "r1", false, false},
      {"pinned", {}, std::nullopt, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PlanFixture f;
    const qm2::core::OverrideTarget target{"b.mp4", f.project};
    auto stored = f.shared->store_render(ContentRef::blob("v1"), Resolution::low(), thumb_of("b"),
                                         std::nullopt);
    ASSERT_TRUE(stored);
    // The reply is expected to carry the path of the stored render, unless a pinned picture
    // replaces it below.
    std::filesystem::path answer = *stored;
    if (c.pinned) {
      auto pin =
          f.shared->set_override(ContentRef::blob("v1"), Resolution::low(), png_bytes(), target);
      ASSERT_TRUE(pin);
      // Once the override is promoted to v1, the reply must point to the override's picture and no
      // longer to the render, so the expected path changes with it.
      ASSERT_TRUE(f.shared->promote_override(target, "v1", Resolution::low(), true));
      answer = *pin;
    }
    auto ctx = f.context();
    ctx.changed_paths = c.changed;
    ctx.tree_versions = {{"b.mp4", "v1"}};
    auto jobs = f.plan({{"ver:v1|b.mp4", "b.mp4", c.fetch_rev, std::nullopt}}, ctx);
    if (c.job) {
      EXPECT_TRUE(f.sent.empty());
      ASSERT_EQ(jobs.size(), 1u);
      EXPECT_EQ(jobs[0].file_path, f.dir / "project" / "b.mp4");
      continue;
    }
    EXPECT_TRUE(jobs.empty());
    ASSERT_EQ(f.sent.size(), 1u);
    EXPECT_EQ(f.sent[0].path, answer.string());
    EXPECT_FALSE(f.sent[0].metadata);
    // The streamed text is evaluated only when the expectation fails, which is when an error is
    // there to read.
    EXPECT_FALSE(f.sent[0].error) << *f.sent[0].error;
  }
}

// A request that stopped waiting while the tree and the changes were still loading: a
// committed version that the tree does not place at another version is read from the revision
// (the stored content at its address, or Git's "HEAD"), a render without its facts included;
// everything else is planned as it is once they are in.
TEST(ThumbnailPlanning, PastTheWaitACommittedVersionTheTreeCannotPlaceIsReadFromTheRevision) {
  // Which reader the context gets. With vorn a committed version is read by its content address
  // ("#v1"); with git it is read by path at a revision ("Art/b.mp4@HEAD").
  enum class With { none, git, vorn };
  struct Case {
    std::string name;
    bool pending;
    std::optional<std::string> tree_version;
    std::optional<std::unordered_set<std::string>> changed;
    With reader;
    std::string key;
    std::optional<std::string> fetch_rev;
    bool render_without_facts;
    // What the job's loader asked of the reader ("" for the working file); none: no job.
    std::optional<std::string> reads;
    bool stale;  // answered as a key that no longer describes the file
  };
  const std::unordered_set<std::string> none;
  const std::unordered_set<std::string> changed{"Art/b.mp4"};
  const std::string ver = "ver:v1|Art/b.mp4";
  const auto no = std::nullopt;
  // While facts are pending, a tree at v1 is not enough to use the working file, since it may have
  // been changed; the stored content is read instead. A tree at v2 settles the matter without the
  // changes: key v1 is stale. A given fetch_rev is used in place of the address, and a working
  // copy key reads the working file. Once the facts are in, v1 is read from the working file only
  // if the tree holds it unchanged.
  const Case cases[] = {
      {"tree not listed", true, no, no, With::vorn, ver, no, false, "#v1", false},
      {"tree not listed, changes in", true, no, none, With::vorn, ver, no, false, "#v1", false},
      {"tree at the key's version", true, "v1", no, With::vorn, ver, no, false, "#v1", false},
      {"render without its facts", true, no, no, With::vorn, ver, no, true, "#v1", false},
      {"git", true, no, no, With::git, ver, no, false, "Art/b.mp4@HEAD", false},
      {"a blob key", true, no, no, With::vorn, "blob:v1", no, false, "#v1", false},
      {"tree at another version", true, "v2", no, With::vorn, ver, no, false, no, true},
      {"no reader", true, no, no, With::none, ver, no, false, no, false},
      {"fetch_rev", true, no, no, With::vorn, ver, "r1", false, "Art/b.mp4@r1", false},
      {"working copy", true, no, no, With::vorn, "wc:1_1:Art/b.mp4", no, false, "", false},
      {"in, not in the tree", false, no, none, With::vorn, ver, no, false, no, true},
      {"in, changed", false, "v1", changed, With::vorn, ver, no, false, no, true},
      {"in, held", false, "v1", none, With::vorn, ver, no, false, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PlanFixture f;
    f.dir.write("project/Art/b.mp4", "working");
    if (c.render_without_facts)
      ASSERT_TRUE(f.shared->store_render(ContentRef::blob("v1"), Resolution::low(), thumb_of("b"),
                                         std::nullopt));
    auto reader = std::make_shared<Reader>();
    auto ctx = f.context();
    ctx.facts_pending = c.pending;
    ctx.changed_paths = c.changed;
    // Without a version the map stays at its default, which stands for a tree that does not list
    // the file.
    if (c.tree_version) ctx.tree_versions = {{"Art/b.mp4", *c.tree_version}};
    if (c.reader == With::git) ctx.git = reader;
    if (c.reader == With::vorn) ctx.vorn = reader;
    auto jobs = f.plan({{c.key, "Art/b.mp4", c.fetch_rev, std::nullopt}}, ctx);
    if (c.reads) {
      for (const auto& r : f.sent)
        ADD_FAILURE() << "answered at once: " << fm::thumbnail_result_json(r);
      ASSERT_EQ(jobs.size(), 1u);
      auto bytes = jobs[0].loader();
      ASSERT_TRUE(bytes) << bytes.error().display();
      // An empty string means the working file: the bytes come from disk and the reader must not
      // have been asked at all.
      if (c.reads->empty()) {
        EXPECT_EQ(*bytes, to_bytes("working"));
        EXPECT_EQ(jobs[0].file_path, f.dir / "project" / "Art/b.mp4");
        EXPECT_TRUE(reader->asked.empty());
      } else {
        EXPECT_FALSE(jobs[0].file_path.has_value());
        EXPECT_EQ(reader->asked, std::vector<std::string>{*c.reads});
      }
      continue;
    }
    EXPECT_TRUE(jobs.empty());
    ASSERT_EQ(f.sent.size(), 1u);
    EXPECT_FALSE(f.sent[0].path);
    EXPECT_FALSE(f.sent[0].metadata);
    // Path and metadata are absent from both kinds of answer, so the error alone separates a stale
    // key from a version that merely has no reader.
    EXPECT_EQ(f.sent[0].error.has_value(), c.stale);
  }
}

TEST(ThumbnailPlanning, PathExtensions) {
  // The case of the extension is kept. A name that only starts with a dot has no extension, a dot
  // in a folder name does not count, and of several dots the last one decides.
  EXPECT_EQ(fm::path_extension("Art/hero.PSD"), "PSD");
  EXPECT_EQ(fm::path_extension("Art/.hidden"), "");
  EXPECT_EQ(fm::path_extension("Art.d/noext"), "");
  EXPECT_EQ(fm::path_extension("a\\b.tar.gz"), "gz");
}

// A file is read into a buffer of its own size: no larger buffer while it grows, none kept.
TEST(ThumbnailPlanning, AFileIsLoadedIntoABufferOfItsSize) {
  CacheFixture f;
  const auto path = f.dir / "picture.bin";
  // The odd 3 bytes keep the size off any block boundary, so a buffer rounded up to whole blocks
  // would show in its capacity.
  std::string text(5 * 1024 * 1024 + 3, '\0');
  // The shift applies to the product, giving 0, 3, 7, 11 and so on. The varying bytes make a
  // stretch left at zero fail the comparison.
  for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>(i * 31 >> 3);
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the loader opens it.
  std::ofstream(path, std::ios::binary) << text;
  auto bytes = fm::file_path_loader(path)();
  ASSERT_TRUE(bytes) << bytes.error().display();
  EXPECT_EQ(*bytes, to_bytes(text));
  EXPECT_EQ(bytes->capacity(), bytes->size());
  auto missing = fm::file_path_loader(f.dir / "gone.bin")();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().source(), std::make_error_code(std::errc::no_such_file_or_directory));
}
