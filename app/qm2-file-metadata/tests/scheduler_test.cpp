/*
 * Drives ExtractionScheduler through queueing, joining, cancelling, priorities and memory limits.
 * SchedulerFixture supplies a real cache and a scripted extractor that can stop at a Gate; a test
 * parks a worker there, submits or cancels further jobs while they are sure to be waiting, and
 * then opens the gate. Answers arrive through sinks of a Replies object, in the order in which
 * they were given. With a single worker that order also shows the order of service, and a late
 * "fence" job proves that earlier work is done.
 */
#include "qm2-file-metadata/scheduler.hpp"

#include <condition_variable>
#include <fstream>
#include <latch>
#include <map>
#include <set>
#include <thread>

#include "cache_fixture.hpp"
#include "facilities/image/image.hpp"
#include "facilities/runtime/thread_pool.hpp"
#include "qm2-file-metadata/extractor_set.hpp"
#include "qm2-file-metadata/extractors/media_info.hpp"

namespace {

// An extractor that holds every extraction until the test opens the gate.
struct Gate {
  // Guards open and entered, which the workers and the test thread both use.
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  // Counts arrivals and is not lowered when an extraction leaves, so wait_entered(n) refers to the
  // total so far.
  int entered = 0;
  void wait_open() {
    std::unique_lock l(m);
    // The arrival is announced before the wait, so wait_entered returns while the extraction is
    // still held.
    ++entered;
    // The test and the held extractions wait on the same condition variable; waking just one could
    // pick a thread whose condition is still false.
    cv.notify_all();
    cv.wait(l, [&] { return open; });
  }
  void wait_entered(int n) {
    std::unique_lock l(m);
    cv.wait(l, [&] { return entered >= n; });
  }
  void release() {
    std::lock_guard l(m);
    // The gate is not closed again, so extractions that arrive later pass straight through.
    open = true;
    cv.notify_all();
  }
};

// Collects replies; waits for a number of them.
struct Replies {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::pair<std::string, fm::JobReply>> got;
  fm::ReplySink sink(std::string who) {
    // The sink keeps a bare pointer to this object. Tests declare Replies after the scheduler, so
    // it is destroyed first; a test must therefore wait for the replies it still expects before it
    // returns.
    return [this, who](fm::JobReply r) {
      std::lock_guard l(m);
      got.emplace_back(who, std::move(r));
      cv.notify_all();
    };
  }
  void wait_for(std::size_t n) {
    std::unique_lock l(m);
    // Waits without a time limit for at least n replies, counting cancelled ones too.
    cv.wait(l, [&] { return got.size() >= n; });
  }
  std::vector<std::pair<std::string, fm::JobReply>> snapshot() {
    // Returns a copy made under the lock, so a test can walk it while workers add more replies.
    std::lock_guard l(m);
    return got;
  }
};

struct SchedulerFixture : CacheFixture {
  // The extractor's body reaches this gate through the fixture pointer, so tests declare the
  // fixture before the scheduler and it outlives the workers' use of it.
  Gate gate;
  std::shared_ptr<ScriptedExtractor> extractor =
      std::make_shared<ScriptedExtractor>(std::vector<std::string>{"png"});
  std::shared_ptr<fm::MetadataProvider> cache;

  explicit SchedulerFixture(bool gated = true) {
    extractor->body = [this, gated](auto, std::uint32_t max,
                                    auto) -> qm2::core::ExtractResult<Extraction> {
      if (gated) gate.wait_open();
      // The requested size goes into both the bytes and the metadata: a low render gives "img256"
      // and {"max":256}, so a reply shows what was asked for.
      return Extraction{thumb_of("img" + std::to_string(max), max, max), Json{{"max", max}}};
    };
    // Registered before the provider is built on the same registry, and ahead of any job.
    registry->add_thumbnail(extractor);
    auto conn = fm::open_thumbnail_cache(db_path, files);
    cache = std::make_shared<fm::MetadataProvider>(files, std::move(*conn), registry, options);
  }

  // The key is just the text a reply carries; jobs with equal content and resolution are the same
  // work even when their keys differ. The counter behind loads, if given, must outlive the job.
  fm::SubmittedJob job(std::string key, ContentRef content, fm::ReplySink sink,
                       Resolution res = Resolution::low(), std::atomic<int>* loads = nullptr) {
    fm::PlannedThumbnailJob j{std::move(content),
                              "png",
                              std::move(key),
                              std::nullopt,
                              std::nullopt,
                              std::nullopt,
                              std::nullopt,
                              res,
                              loader_of("bytes", loads),
                              false};
    return {std::move(j), std::move(sink)};
  }
};

fm::SchedulerOptions workers(unsigned n) {
  fm::SchedulerOptions o;
  o.workers = n;
  return o;
}

std::vector<fm::SubmittedJob> one(fm::SubmittedJob j) {
  std::vector<fm::SubmittedJob> v;
  // Moved in one by one because a braced list would copy: the elements of an initializer list are
  // const.
  v.push_back(std::move(j));
  return v;
}

}  // namespace

TEST(Scheduler, TwoCallersShareOneExtractionAndTheFirstKeyText) {
  SchedulerFixture f;
  fm::ExtractionScheduler s(f.cache, workers(2));
  Replies replies;
  std::atomic<int> loads{0};
  s.submit_jobs("a", 1,
                one(f.job("key-a", blob("c"), replies.sink("a"), Resolution::low(), &loads)));
  // Makes sure the first extraction is under way, so the second caller joins a running job and
  // does not find a finished render in the cache.
  f.gate.wait_entered(1);
  s.submit_jobs("b", 3,
                one(f.job("key-b", blob("c"), replies.sink("b"), Resolution::low(), &loads)));
  f.gate.release();
  replies.wait_for(2);
  auto got = replies.snapshot();
  ASSERT_EQ(got.size(), 2u);
  for (auto& [who, r] : got) {
    // The second caller is also answered with "key-a", the key of the submission that created the
    // job.
    EXPECT_EQ(r.key, "key-a") << who;
    EXPECT_FALSE(r.cancelled);
    EXPECT_TRUE(r.fresh);
    EXPECT_TRUE(r.image.has_value());
    EXPECT_EQ(r.metadata, (Json{{"max", 256}}));
  }
  EXPECT_EQ(loads.load(), 1);
  EXPECT_EQ(f.extractor->calls.load(), 1);
}

TEST(Scheduler, ANewBatchWithdrawsTheCallersWaitersBeforeItsJobsRun) {
  SchedulerFixture f;
  fm::ExtractionScheduler s(f.cache, workers(1));
  Replies replies;
  s.submit_jobs("me", 1, one(f.job("running", blob("r"), replies.sink("running"))));
  // The single worker is now held, so what follows stays queued until the gate opens.
  f.gate.wait_entered(1);
  std::vector<fm::SubmittedJob> first;
  first.push_back(f.job("queued", blob("q"), replies.sink("queued")));
  first.push_back(f.job("shared", blob("s"), replies.sink("shared-mine")));
  s.submit_jobs("me", 1, std::move(first));  // withdraws "running"'s waiter
  // Joins the queued "shared" job, which gives that job a waiter that survives the next batch from
  // "me".
  s.submit_jobs("other", 1, one(f.job("shared-other", blob("s"), replies.sink("shared-other"))));
  // A new batch from "me": both earlier waiters are answered as cancelled before it returns.
  s.submit_jobs("me", 2, one(f.job("new", blob("n"), replies.sink("new"))));
  {
    // Read without waiting: the cancelled replies must already be there when submit_jobs returns.
    auto got = replies.snapshot();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].first, "running");
    EXPECT_TRUE(got[0].second.cancelled);
    EXPECT_EQ(got[0].second.elapsed_ms, 0u);
    // The two were withdrawn by the same call, so the order between them is left open.
    std::set<std::string> cancelled{got[1].first, got[2].first};
    EXPECT_EQ(cancelled, (std::set<std::string>{"queued", "shared-mine"}));
    for (auto& g : got) EXPECT_TRUE(g.second.cancelled);
  }
  f.gate.release();
  // Three cancelled replies and two real ones. The extraction of "running" still finishes, but has
  // nobody left to answer.
  replies.wait_for(5);
  auto got = replies.snapshot();
  ASSERT_EQ(got.size(), 5u);
  std::set<std::string> answered{got[3].first, got[4].first};
  EXPECT_EQ(answered, (std::set<std::string>{"shared-other", "new"}));
  for (std::size_t i = 3; i < 5; ++i) EXPECT_FALSE(got[i].second.cancelled);
  // The "shared" job stayed queued for "other" and kept its first key text.
  for (std::size_t i = 3; i < 5; ++i) {
    if (got[i].first == "shared-other") {
      EXPECT_EQ(got[i].second.key, "shared");
    }
  }
}

TEST(Scheduler, AResubmittedKeyIsAnsweredByItsOwnJobNotTheWithdrawnOne) {
  SchedulerFixture f;
  fm::ExtractionScheduler s(f.cache, workers(1));
  Replies replies;
  s.submit_jobs("me", 1, one(f.job("k", blob("c"), replies.sink("old"))));
  f.gate.wait_entered(1);
  s.cancel_caller("me");
  // cancel_caller answers the waiter before it returns, so no wait is needed here either.
  ASSERT_EQ(replies.snapshot().size(), 1u);
  // The same content as the job still held at the gate, under a new key. Had it been attached to
  // the withdrawn job, its reply would carry "k" and be fresh.
  s.submit_jobs("me", 1, one(f.job("k2", blob("c"), replies.sink("new"))));
  f.gate.release();
  replies.wait_for(2);
  // Let the scheduler finish both jobs: a third submission's reply comes after them (one worker).
  s.submit_jobs("fence", 0, one(f.job("f", blob("fence"), replies.sink("fence"))));
  replies.wait_for(3);
  auto got = replies.snapshot();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].first, "old");
  EXPECT_TRUE(got[0].second.cancelled);
  EXPECT_EQ(got[1].first, "new");
  EXPECT_EQ(got[1].second.key, "k2");
  EXPECT_FALSE(got[1].second.cancelled);
  EXPECT_TRUE(got[1].second.image.has_value());
  EXPECT_FALSE(got[1].second.fresh);  // answered from what the withdrawn job stored
  EXPECT_EQ(got[2].first, "fence");
}

TEST(Scheduler, ReadOnlyJobsAreAnsweredFromTheCacheOnly) {
  SchedulerFixture f(false);
  fm::ExtractionScheduler s(f.cache, workers(1));
  Replies replies;
  // Stored directly through the provider, so the hit does not depend on an earlier extraction.
  ASSERT_TRUE(
      f.cache->store_render(blob("cached"), Resolution::low(), thumb_of("c"), Json{{"m", 1}}));
  std::atomic<int> loads{0};
  // Both jobs share the counter, so its final zero covers the hit as well as the miss.
  auto miss = f.job("miss", blob("none"), replies.sink("miss"), Resolution::low(), &loads);
  miss.job.read_only = true;
  auto hit = f.job("hit", blob("cached"), replies.sink("hit"), Resolution::low(), &loads);
  hit.job.read_only = true;
  std::vector<fm::SubmittedJob> jobs;
  jobs.push_back(std::move(miss));
  jobs.push_back(std::move(hit));
  s.submit_jobs("ro", 1, std::move(jobs));
  replies.wait_for(2);
  for (auto& [who, r] : replies.snapshot()) {
    if (who == "miss") {
      // For a read-only job a cache miss is the final answer; it is reported as this error and no
      // extraction follows.
      EXPECT_EQ(r.error, "unsupported format");
    } else {
      EXPECT_TRUE(r.image.has_value());
      EXPECT_EQ(r.metadata, (Json{{"m", 1}}));
    }
  }
  EXPECT_EQ(loads.load(), 0);
}

TEST(Scheduler, AHighRenderLeavesALowCopyBehind) {
  SchedulerFixture f(false);
  fm::ExtractionScheduler s(f.cache, workers(1));
  Replies replies;
  // The extractor's thumbnail must decode for the copy: use a real PNG.
  f.extractor->body = [](auto, std::uint32_t, auto) -> qm2::core::ExtractResult<Extraction> {
    facilities::image::Image im{300, 200, facilities::image::Layout::Rgb8,
                                std::vector<std::uint8_t>(300 * 200 * 3, 7)};
    auto png = facilities::image::encode_png(im);
    return Extraction{Thumbnail{*png, "png", 300, 200}, Json{{"k", 1}}};
  };
  s.submit_jobs("c", 2, one(f.job("k", blob("hi"), replies.sink("c"), Resolution::high(512))));
  replies.wait_for(1);
  EXPECT_TRUE(replies.snapshot()[0].second.image.has_value());
  // Queried right after the reply, so the low copy and its metadata must be stored before the
  // caller is answered.
  EXPECT_EQ(f.sql("SELECT resolution, metadata FROM renders ORDER BY resolution"),
            "high_512|{\"k\":1}\nlow|{\"k\":1}");
  // The longer side goes from 300 to 256, and 200 * 256 / 300 = 170.67 rounds to 171.
  EXPECT_EQ(
      f.sql("SELECT i.width, i.height FROM renders r JOIN images i ON i.sha = r.image_sha WHERE "
            "r.resolution = 'low'"),
      "256|171");
}

TEST(Scheduler, AnActorFileWithoutImageGetsTheImageOfItsAsset) {
  SchedulerFixture f(false);
  f.extractor->body = [](auto, std::uint32_t, auto) -> qm2::core::ExtractResult<Extraction> {
    // Both jobs get this same metadata without a picture, so the difference in their replies comes
    // from their relative paths.
    return Extraction{std::nullopt, Json{{"asset", "/Game/Rock"}}};
  };
  std::atomic<int> lookups{0};
  fm::SchedulerOptions options = workers(1);
  // Set before the scheduler is built from these options. The callback runs on a worker and refers
  // to lookups, which is why that counter is atomic.
  options.actor_thumbnail =
      [&](const Json& meta, const std::filesystem::path&, const std::string& rel, auto&, auto&,
          auto&) -> qm2::core::ExtractResult<std::optional<std::filesystem::path>> {
    ++lookups;
    EXPECT_EQ(meta["asset"], "/Game/Rock");
    EXPECT_EQ(rel, "Content/__ExternalActors__/L/A.png");
    return std::optional<std::filesystem::path>("/thumbs/rock.webp");
  };
  fm::ExtractionScheduler s(f.cache, options);
  Replies replies;
  auto actor = f.job("a", blob("actor"), replies.sink("a"));
  actor.job.project_root = f.dir.path();
  actor.job.rel_path = "Content/__ExternalActors__/L/A.png";
  auto plain = f.job("p", blob("plain"), replies.sink("p"));
  plain.job.project_root = f.dir.path();
  plain.job.rel_path = "Content/Other/A.png";
  std::vector<fm::SubmittedJob> jobs;
  jobs.push_back(std::move(actor));
  jobs.push_back(std::move(plain));
  s.submit_jobs("c", 1, std::move(jobs));
  replies.wait_for(2);
  for (auto& [who, r] : replies.snapshot()) {
    if (who == "a") {
      EXPECT_EQ(r.image, std::filesystem::path("/thumbs/rock.webp"));
    } else {
      // The path lies outside __ExternalActors__, so the lookup is not consulted although the
      // metadata names an asset.
      EXPECT_FALSE(r.image.has_value());
    }
  }
  EXPECT_EQ(lookups.load(), 1);
}

namespace {
// A cache whose every operation throws, to show that a failing task never ends a worker.
struct ThrowingCache : fm::CacheService {
  // Declared noreturn so that the overrides can end with this call and need no return value of
  // their own types.
  [[noreturn]] static void boom() { throw std::runtime_error("disk on fire"); }
  qm2::core::ExtractResult<fm::RenderLookup> lookup_or_extract(const ContentRef&, const Resolution&,
                                                               fm::ContentLoader, std::string_view,
                                                               std::string_view) override {
    boom();
  }
  qm2::core::ExtractResult<std::optional<Json>> metadata_or_extract(const ContentRef&,
                                                                    fm::ContentLoader,
                                                                    std::string_view,
                                                                    std::string_view) override {
    boom();
  }
  qm2::core::ExtractResult<fm::MetadataMap> metadata_batch(
      const std::vector<ContentRef>&) override {
    boom();
  }
  qm2::core::ExtractResult<void> promote_render(const ContentRef&,
                                                const std::vector<ContentRef>&) override {
    boom();
  }
  qm2::core::ExtractResult<std::vector<bool>> has_entries(const std::vector<ContentRef>&,
                                                          const Resolution&) override {
    boom();
  }
  qm2::core::ExtractResult<std::filesystem::path> set_override(
      const ContentRef&, const Resolution&, fm::Bytes,
      const std::optional<qm2::core::OverrideTarget>&) override {
    boom();
  }
  qm2::core::ExtractResult<std::optional<std::filesystem::path>> working_copy_override_image(
      const qm2::core::OverrideTarget&, const Resolution&) override {
    boom();
  }
  qm2::core::ExtractResult<bool> clear_override_for_content(
      const qm2::core::OverrideTarget&, const std::optional<ContentRef>&) override {
    boom();
  }
  qm2::core::ExtractResult<std::vector<bool>> has_overrides(
      const std::vector<qm2::core::OverrideTarget>&) override {
    boom();
  }
  qm2::core::ExtractResult<bool> promote_override(const qm2::core::OverrideTarget&,
                                                  std::string_view, const Resolution&,
                                                  bool) override {
    boom();
  }
  qm2::core::ExtractResult<std::optional<fm::RenderView>> render_for_version(
      const qm2::core::OverrideTarget&, std::string_view, const Resolution&) override {
    boom();
  }
  qm2::core::ExtractResult<std::optional<std::filesystem::path>> override_image(
      const qm2::core::OverrideTarget&, std::string_view, const Resolution&) override {
    boom();
  }
  qm2::core::ExtractResult<bool> clear_override(const qm2::core::OverrideTarget&,
                                                const std::optional<std::string>&) override {
    boom();
  }
};
}  // namespace

TEST(Scheduler, AThrowingCacheTaskIsReportedAndTheWorkerGoesOn) {
  SchedulerFixture f(false);
  // The fixture serves just for its job() helper here; its own working cache is not used.
  fm::ExtractionScheduler s(std::make_shared<ThrowingCache>(), workers(1));
  Replies replies;
  s.submit_jobs("c", 1, one(f.job("k1", blob("a"), replies.sink("1"))));
  // Comes from another caller because a second batch from "c" would withdraw the first waiter.
  // With one worker, this reply also proves that the thread survived the first exception.
  s.submit_jobs("d", 1, one(f.job("k2", blob("b"), replies.sink("2"))));
  replies.wait_for(2);
  for (auto& [who, r] : replies.snapshot()) {
    EXPECT_EQ(r.error, "thumbnail task failed: disk on fire") << who;
    EXPECT_TRUE(r.fresh);
  }
}

TEST(Scheduler, HigherPrioritiesAreServedFirst) {
  SchedulerFixture f;
  fm::ExtractionScheduler s(f.cache, workers(1));
  Replies replies;
  s.submit_jobs("block", 9, one(f.job("b", blob("block"), replies.sink("block"))));
  // While the worker is held, the three jobs queue from lowest to highest priority, the reverse of
  // the order expected, so serving them as they arrived would fail the test.
  f.gate.wait_entered(1);
  s.submit_jobs("low", 0, one(f.job("l", blob("low"), replies.sink("low"))));
  s.submit_jobs("mid", 1, one(f.job("m", blob("mid"), replies.sink("mid"))));
  s.submit_jobs("high", 3, one(f.job("h", blob("high"), replies.sink("high"))));
  f.gate.release();
  replies.wait_for(4);
  auto got = replies.snapshot();
  std::vector<std::string> order;
  for (auto& g : got) order.push_back(g.first);
  EXPECT_EQ(order, (std::vector<std::string>{"block", "high", "mid", "low"}));
}

// A call that joins a queued job raises it to its own level: the job is served before a job
// queued at a level between the two.
TEST(Scheduler, JoiningAQueuedJobRaisesItsPriority) {
  SchedulerFixture f;
  fm::ExtractionScheduler s(f.cache, workers(1));
  Replies replies;
  s.submit_jobs("block", 9, one(f.job("b", blob("block"), replies.sink("block"))));
  f.gate.wait_entered(1);
  s.submit_jobs("low", 1, one(f.job("l", blob("shared"), replies.sink("low"))));
  s.submit_jobs("mid", 2, one(f.job("m", blob("mid"), replies.sink("mid"))));
  // Has the same content as "low", so it adds a waiter and lifts the queued job from level 1 to 3,
  // past "mid" at 2.
  s.submit_jobs("high", 3, one(f.job("h", blob("shared"), replies.sink("high"))));
  f.gate.release();
  replies.wait_for(4);
  std::vector<std::string> order;
  for (auto& g : replies.snapshot()) order.push_back(g.first);
  ASSERT_EQ(order.size(), 4u);
  EXPECT_EQ(order[0], "block");
  // One job answers both waiters, and which of them hears first is left open.
  EXPECT_EQ(std::set<std::string>(order.begin() + 1, order.begin() + 3),
            (std::set<std::string>{"low", "high"}));
  EXPECT_EQ(order[3], "mid");
  // The blocker, the shared content and "mid": joining added no extraction.
  EXPECT_EQ(f.extractor->calls.load(), 3);
}

// The caller that queued a job withdraws, then the one it was left to: nobody waits, so the job
// never runs.
TEST(Scheduler, AJobLeftToACallerThatWithdrawsNeverRuns) {
  SchedulerFixture f;
  fm::ExtractionScheduler s(f.cache, workers(1));
  Replies replies;
  s.submit_jobs("block", 9, one(f.job("b", blob("block"), replies.sink("block"))));
  f.gate.wait_entered(1);
  std::atomic<int> loads{0};
  s.submit_jobs("first", 1,
                one(f.job("k", blob("left"), replies.sink("first"), Resolution::low(), &loads)));
  s.submit_jobs("second", 1,
                one(f.job("k", blob("left"), replies.sink("second"), Resolution::low(), &loads)));
  // The job stays queued after this, since "second" still waits for it.
  s.cancel_caller("first");
  s.cancel_caller("second");
  // Its priority is below that of the abandoned job, so that job would have run first if it were
  // still queued.
  s.submit_jobs("fence", 0, one(f.job("f", blob("fence"), replies.sink("fence"))));
  f.gate.release();
  // Two cancelled replies, the blocker and the fence.
  replies.wait_for(4);
  auto got = replies.snapshot();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[3].first, "fence");
  EXPECT_EQ(loads.load(), 0);
  EXPECT_EQ(f.extractor->calls.load(), 2);
}

namespace {

// Computes the CRC-32 that PNG puts behind each chunk, bit by bit and without a table, starting
// from all ones and inverting the result.
std::uint32_t png_crc(std::string_view bytes) {
  std::uint32_t crc = 0xFFFFFFFFu;
  // Unsigned, so that bytes from 0x80 up are not sign-extended into the upper bits of the sum.
  for (unsigned char b : bytes) {
    crc ^= b;
    // 0u - (crc & 1u) is all ones when the lowest bit is set and zero otherwise, so the polynomial
    // is applied without a branch.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return crc ^ 0xFFFFFFFFu;
}

// Appends v high byte first, as PNG requires: 300 becomes 00 00 01 2C.
void put_u32(std::string& out, std::uint32_t v) {
  for (int i = 3; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// A PNG whose header declares `side` pixels square and whose image data is cut short.
std::string png_declaring(std::uint32_t side) {
  std::string out("\x89PNG\r\n\x1a\n", 8);
  auto chunk = [&](const char* type, const std::string& data) {
    // The length counts the data alone, while the checksum below covers the type and the data.
    put_u32(out, static_cast<std::uint32_t>(data.size()));
    const std::string body = std::string(type, 4) + data;
    out += body;
    put_u32(out, png_crc(body));
  };
  std::string header;
  put_u32(header, side);
  put_u32(header, side);
  // Bit depth 8 and colour type 2 (RGB), then three zero bytes. The explicit length is needed
  // because the constructor would otherwise stop at the first zero byte.
  header += std::string("\x08\x02\x00\x00\x00", 5);
  chunk("IHDR", header);
  // Just the two zlib header bytes and one byte of data, far too little for the declared size. The
  // checksums are right, so it is the pixel data that falls short.
  chunk("IDAT", std::string("\x78\x9c\x62", 3));
  chunk("IEND", "");
  return out;
}

// A job for a file of `mib` MiB written into the fixture's folder, loaded from there.
fm::SubmittedJob file_job(SchedulerFixture& f, const std::string& key, int mib, fm::ReplySink sink,
                          std::atomic<int>* loads = nullptr) {
  // The file is real so that its size can be weighed against the memory bound, while the loader is
  // given nothing but the short text "bytes". Extraction thus stays cheap whatever mib is.
  const auto path = f.dir / (key + ".bin");
  {
    std::ofstream out(path, std::ios::binary);
    const std::string mebibyte(1 << 20, 'x');
    for (int i = 0; i < mib; ++i) out << mebibyte;
  }
  fm::PlannedThumbnailJob j{blob(key),
                            "png",
                            key,
                            std::nullopt,
                            std::nullopt,
                            path,
                            std::nullopt,
                            Resolution::low(),
                            loader_of("bytes", loads),
                            false};
  return {std::move(j), std::move(sink)};
}

fm::SchedulerOptions bounded(unsigned n, std::uint64_t mib) {
  fm::SchedulerOptions o = workers(n);
  // Converts MiB to bytes: 10 << 20 is 10,485,760.
  o.extraction_memory = mib << 20;
  return o;
}

}  // namespace

// An image whose decode fails: the reply says why, with or without the media facts the
// media-information library read from its header beside it.
TEST(Scheduler, AFailedImageDecodeIsAnsweredWithItsErrorBesideTheFacts) {
  if (!fm::MediaInfoExtractor::load(fm::kSystemMediaInfoLibrary)) GTEST_SKIP() << "libmediainfo0v5";
  // 2^31 - 1 is the largest side a PNG header may declare.
  const std::string hostile = png_declaring(2147483647u);
  std::map<bool, fm::JobReply> answered;
  // Each round has its own database and registry, so the second cannot be answered from what the
  // first stored.
  for (bool with_library : {false, true}) {
    CacheFixture f;
    fm::ExtractorSetOptions set;
    if (with_library) set.mediainfo_library = fm::kSystemMediaInfoLibrary;
    // The real extractors take the place of the scripted one, and must do so before the provider
    // is built on the registry.
    f.registry = fm::build_extractor_registry(set);
    auto conn = fm::open_thumbnail_cache(f.db_path, f.files);
    ASSERT_TRUE(conn);
    auto cache =
        std::make_shared<fm::MetadataProvider>(f.files, std::move(*conn), f.registry, f.options);
    fm::ExtractionScheduler s(cache, workers(1));
    Replies replies;
    fm::PlannedThumbnailJob j{blob("hostile"),    "png",        "k",          std::nullopt,
                              std::nullopt,       std::nullopt, std::nullopt, Resolution::low(),
                              loader_of(hostile), false};
    s.submit_jobs("c", 1, one({std::move(j), replies.sink("c")}));
    replies.wait_for(1);
    // Copied out because the fixture and the replies end with this round.
    answered[with_library] = replies.snapshot().at(0).second;
  }
  const fm::JobReply& bare = answered[false];
  const fm::JobReply& with_facts = answered[true];
  EXPECT_FALSE(bare.image);
  ASSERT_TRUE(bare.error);
  EXPECT_NE(bare.error->find("png"), std::string::npos) << *bare.error;
  EXPECT_FALSE(with_facts.image);
  // The facts come in addition to the error: the text must be the same with and without the
  // library.
  EXPECT_EQ(with_facts.error, bare.error);
  ASSERT_TRUE(with_facts.metadata);
  EXPECT_EQ((*with_facts.metadata)["width"], 2147483647u) << with_facts.metadata->dump();
}

// Four workers, a bound of 10 MiB and files of 4 MiB: two extractions run at once and the
// third starts when one of them ends; a file larger than the whole bound runs alone.
TEST(Scheduler, ExtractionsStartAsTheirFilesFitTheMemoryBound) {
  SchedulerFixture f;
  fm::ExtractionScheduler s(f.cache, bounded(4, 10));
  Replies replies;
  std::vector<fm::SubmittedJob> jobs;
  for (const char* key : {"a", "b", "c"}) jobs.push_back(file_job(f, key, 4, replies.sink(key)));
  s.submit_jobs("grid", 1, std::move(jobs));
  // 4 + 4 = 8 MiB fit into 10; a third file would make 12.
  f.gate.wait_entered(2);
  // That something does not happen cannot be waited for, so the third extraction gets a fair time
  // to show up.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(f.extractor->calls.load(), 2) << "a third file would not fit beside two";
  // 12 MiB exceed the whole bound, so a strict limit would keep this job waiting for ever; it has
  // to be let in once nothing else runs.
  s.submit_jobs("big", 1, one(file_job(f, "huge", 12, replies.sink("huge"))));
  f.gate.release();
  replies.wait_for(4);
  for (auto& [who, r] : replies.snapshot()) {
    EXPECT_TRUE(r.image.has_value()) << who << ": " << r.error.value_or("");
    EXPECT_FALSE(r.cancelled) << who;
  }
  EXPECT_EQ(f.extractor->calls.load(), 4);
}

// A job waiting for memory whose waiters all withdraw is answered as cancelled and never loads
// its file.
TEST(Scheduler, AJobWithdrawnWhileItWaitsForMemoryNeverLoads) {
  SchedulerFixture f;
  // Two files of 8 MiB exceed the bound together, so the second worker has to wait although it is
  // free.
  fm::ExtractionScheduler s(f.cache, bounded(2, 10));
  Replies replies;
  s.submit_jobs("first", 1, one(file_job(f, "held", 8, replies.sink("held"))));
  f.gate.wait_entered(1);
  std::atomic<int> loads{0};
  s.submit_jobs("second", 1, one(file_job(f, "waits", 8, replies.sink("waits"), &loads)));
  // Gives the second worker time to take the job and reach its wait for memory, so that the
  // cancellation meets it there and not in the queue.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  s.cancel_caller("second");
  // The gate is still closed, so this reply must come without any memory having been freed.
  replies.wait_for(1);
  f.gate.release();
  replies.wait_for(2);
  auto got = replies.snapshot();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].first, "waits");
  EXPECT_TRUE(got[0].second.cancelled);
  EXPECT_EQ(got[1].first, "held");
  EXPECT_TRUE(got[1].second.image.has_value());
  EXPECT_EQ(loads.load(), 0);
  EXPECT_EQ(f.extractor->calls.load(), 1);
}

namespace {
// Global because the hook is a plain function pointer and can capture nothing.
std::atomic<int> g_rests{0};
void count_rest() noexcept { ++g_rests; }
}  // namespace

// A worker that runs out of work rests its thread (the hook the Vorn library installs gives
// back what the thread's allocator heap keeps) before it waits for the next batch.
TEST(Scheduler, AWorkerOutOfWorkRestsItsThreadBeforeItWaits) {
  SchedulerFixture f(false);
  fm::ExtractionScheduler s(f.cache, workers(1));
  // The worker is already running and may rest before or after this line, so the count is compared
  // with its value at the reply and not with zero.
  facilities::runtime::set_worker_rest_hook(&count_rest);
  Replies replies;
  // Read on the worker as it answers, before it looks for more work.
  std::atomic<int> at_reply{-1};
  auto sink = replies.sink("grid");
  s.submit_jobs("grid", 1, one(f.job("k", blob("rest"), [&](fm::JobReply r) {
                  // Stored before the reply is passed on, so the test thread finds the value set
                  // once wait_for returns.
                  at_reply = g_rests.load();
                  sink(std::move(r));
                })));
  replies.wait_for(1);
  // Polls for up to about ten seconds, because resting comes after the reply and sends no signal.
  for (int i = 0; i < 1000 && g_rests.load() == at_reply; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_GT(g_rests.load(), at_reply);
  // The hook belongs to the whole process; left in place, it would go on counting in later tests.
  facilities::runtime::set_worker_rest_hook(nullptr);
}

// Each extraction that loaded its file gives the memory it freed back after its reply; one the
// cache answers loads nothing and gives nothing back.
TEST(Scheduler, AnExtractionThatLoadedItsFileGivesBackWhatItFreed) {
  SchedulerFixture f(false);
  std::atomic<int> given{0};
  fm::SchedulerOptions options = bounded(1, 10);
  options.give_back_memory = [&] { ++given; };
  fm::ExtractionScheduler s(f.cache, options);
  Replies replies;
  // Memory is given back after the reply, so waiting for replies is not enough. This polls for
  // about ten seconds at most and leaves the verdict to the checks that follow.
  auto settle = [&](int want) {
    for (int i = 0; i < 1000 && given.load() < want; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  };
  std::atomic<int> loads{0};
  s.submit_jobs("grid", 1, one(file_job(f, "first", 1, replies.sink("first"), &loads)));
  replies.wait_for(1);
  settle(1);
  EXPECT_EQ(given.load(), 1);
  // The same content again: a cache hit, on the same single worker.
  s.submit_jobs("grid", 1, one(file_job(f, "first", 1, replies.sink("again"), &loads)));
  replies.wait_for(2);
  // Read on the worker as it answers the next job, after the cached one was done with.
  std::atomic<int> before_second{-1};
  auto sink = replies.sink("second");
  s.submit_jobs("grid", 1,
                one(file_job(
                    f, "second", 1,
                    [&](fm::JobReply r) {
                      // With one worker, the cached job is completely finished by now, so a call
                      // it had made would show in this count.
                      before_second = given.load();
                      sink(std::move(r));
                    },
                    &loads)));
  replies.wait_for(3);
  settle(2);
  // One load each for "first" and "second"; the repeated "first" adds none.
  EXPECT_EQ(loads.load(), 2);
  EXPECT_EQ(before_second.load(), 1) << "the cached answer gave back too";
  EXPECT_EQ(given.load(), 2);
  for (auto& [who, r] : replies.snapshot()) EXPECT_TRUE(r.image.has_value()) << who;
}
