/*
 * Runs the thumbnail commands against a real cache database, then the two stages that a metadata
 * resolver's results pass through. The command tests dispatch by name, as the front end does, and
 * read the stored rows back with the sqlite3 shell. On the resolver side,
 * collect_resolved_metadata turns each job reply into an entry of a shared list and raises a done
 * flag when the expected total is reached. metadata_apply_task drains such a list on its own
 * thread, labels the project's trees and announces the change with an event. List and flag are
 * shared between threads, so the last entry has to be appended before the flag goes up.
 */
#include "desktop/thumbnail_commands.hpp"

#include <gtest/gtest.h>

#include <facilities/image/image.hpp>
#include <qm2-file-metadata/cache_db.hpp>
#include <qm2-file-metadata/pins.hpp>

#include <testing/shell_output.hpp>

#include <thread>
#include "desktop/vorn_service_access.hpp"
#include "opened_project.hpp"
#include "testing/recording_app_handle.hpp"
#include "vorn_repo.hpp"

namespace {

namespace fs = std::filesystem;
namespace fm = qm2::file_metadata;
namespace img = facilities::image;
using nlohmann::json;

// The PNG travels as a JSON array of byte values, the form in which the command takes imageData.
// The width is widened before multiplying so that the pixel count is not computed in 32 bits; 4 x
// 4 gives 48 bytes of RGB.
json png_json(std::uint32_t w, std::uint32_t h) {
  img::Image im{w, h, img::Layout::Rgb8, std::vector<std::uint8_t>(std::size_t{w} * h * 3, 90)};
  auto bytes = *img::encode_png(im);
  return json(bytes);
}

// An extractor whose loads wait until the test lets them go.
struct Gate {
  // Guards both flags. The loader sets entered and the test sets open, and one condition variable
  // carries both signals, so each side waits with a predicate and each change is followed by
  // notify_all.
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  bool entered = false;
};
// Claims the extension "blk" that the resolver test's jobs use. The waiting happens in the job's
// loader, so this one only has to return a default Extraction.
struct NoopExtractor final : qm2::core::Extractor {
  std::vector<std::string> extensions() const override { return {"blk"}; }
  qm2::core::ExtractResult<qm2::core::Extraction> extract(std::span<const std::uint8_t>,
                                                          std::uint32_t, std::string_view,
                                                          std::string_view) const override {
    return qm2::core::Extraction{};
  }
};

struct ThumbnailCommands : ::testing::Test {
  OpenedProject front;
  std::shared_ptr<qm2::core::ExtractorRegistry> registry =
      std::make_shared<qm2::core::ExtractorRegistry>();
  fs::path db = front.data.path() / "thumbnails" / "file-metadata.db";

  ThumbnailCommands() {
    // SQLite creates a missing database file but not its folder, so the folder has to exist before
    // the cache is opened.
    fs::create_directories(db.parent_path());
    registry->add_thumbnail(std::make_shared<NoopExtractor>());
    front.state->extractors = registry;
    front.state->metadata_provider = std::make_shared<fm::MetadataProvider>(
        front.data.path() / "thumbnails" / "files",
        *fm::open_thumbnail_cache(db, front.data.path() / "thumbnails" / "files"), registry);
    // The scheduler works on the same provider that the commands and pin() use, so all of them see
    // one cache.
    front.state->thumbnail_scheduler =
        std::make_shared<fm::ExtractionScheduler>(front.state->metadata_provider);
  }
  // Records a 40 x 30 picture as the pin of a path, under the fixed working-copy stamp "1_2" and,
  // when given, a content address as well. It returns void because gtest allows fatal assertions
  // only in void functions.
  void pin(const std::string& path, const std::optional<std::string>& address) {
    img::Image im{40, 30, img::Layout::Rgb8, std::vector<std::uint8_t>(40 * 30 * 3, 7)};
    ASSERT_TRUE(fm::record_thumbnail_pin(*front.state->metadata_provider,
                                         qm2::core::ContentRef::working_copy_stamp("1_2", path),
                                         *img::encode_png(im), {path, kId}, address));
  }
  // Asks through a separate sqlite3 process, so the answer is what the database holds and not what
  // the provider remembers. Several rows at one address count once, and no rows give an empty
  // string.
  std::string versions() {
    return testing_support::shell_output(
        "sqlite3 '" + db.string() +
        "' \"SELECT DISTINCT version FROM overrides ORDER BY version\"");
  }
};

TEST_F(ThumbnailCommands, UnpinWorksOnTheCacheWithOrWithoutAKey) {
  // The project is not open and the file does not exist: the cache alone decides.
  pin("Maps/a.png", std::string("aaaa"));
  // Only the first pass, the one without a key, is to answer true; the later two find no pin left
  // to clear. None of the three names the address "aaaa", so its rows outlive them all.
  for (const json& key : {json(nullptr), json("not a key"), json("wc:1_2:Maps/a.png")}) {
    // The pin was recorded with a forward slash; the backslash form has to find the same entry.
    json args{{"projectId", kIdText}, {"relPath", "Maps\\a.png"}};
    if (!key.is_null()) args["key"] = key;
    auto r = front.dispatch("unpin_thumbnail", args);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, key.is_null()) << key;
    EXPECT_EQ(versions(), "aaaa");
  }
  auto r = front.dispatch(
      "unpin_thumbnail",
      {{"projectId", kIdText}, {"relPath", "Maps/a.png"}, {"key", "ver:aaaa|Maps/a.png"}});
  // The rows recorded at the "ver:" key's address go with the main clear.
  EXPECT_EQ(*r, true);
  EXPECT_EQ(versions(), "");
  // A "blob:" key's appearance goes in the first clear, so the main clear finds none.
  pin("Maps/a.png", std::string("bbbb"));
  r = front.dispatch("unpin_thumbnail",
                     {{"projectId", kIdText}, {"relPath", "Maps/a.png"}, {"key", "blob:bbbb"}});
  EXPECT_EQ(*r, false);
  EXPECT_EQ(versions(), "");
}

TEST_F(ThumbnailCommands, CustomPicturesAndPinQuestions) {
  auto bad =
      front.dispatch("set_custom_thumbnail", {{"key", "nope"}, {"imageData", png_json(4, 4)}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "invalid key: nope");
  auto stored = front.dispatch("set_custom_thumbnail",
                               {{"key", "blob:c1"}, {"imageData", png_json(200, 100)}});
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_EQ(testing_support::identified_size(stored->get<std::string>()), "200 x 100");
  // A picture larger than the limit is scaled with its proportions kept: 1024 x 512 shrinks by 4
  // to 256 x 128, while the 200 x 100 one above keeps its size.
  stored = front.dispatch("set_custom_thumbnail",
                          {{"key", "wc:5_6:x.png"}, {"imageData", png_json(1024, 512)}});
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_EQ(testing_support::identified_size(stored->get<std::string>()), "256 x 128");
  // The key is valid here, so the refusal has to come from decoding zero bytes and not from the
  // key check.
  auto empty =
      front.dispatch("set_custom_thumbnail", {{"key", "blob:c2"}, {"imageData", json::array()}});
  ASSERT_FALSE(empty);
  EXPECT_TRUE(empty.error().starts_with("extraction failed: custom thumbnail decode: "))
      << empty.error();

  // Pinned without an address, by path and working-copy stamp alone. The answers come in the order
  // of relPaths, and an empty question gets an empty array.
  pin("Maps/a.png", std::nullopt);
  auto pinned = front.dispatch("has_pinned_thumbnails",
                               {{"projectId", kIdText}, {"relPaths", {"Maps\\a.png", "b.png"}}});
  ASSERT_TRUE(pinned) << pinned.error();
  EXPECT_EQ(*pinned, json::array({true, false}));
  EXPECT_EQ(*front.dispatch("has_pinned_thumbnails",
                            {{"projectId", kIdText}, {"relPaths", json::array()}}),
            json::array());
}

TEST_F(ThumbnailCommands, CancellingTheResolverAnswersItsWaitingRequestsOnce) {
  auto gate = std::make_shared<Gate>();
  std::mutex mu;
  std::vector<fm::JobReply> replies;
  auto job = [&](const std::string& key, const std::string& group) {
    fm::PlannedThumbnailJob j{.content = qm2::core::ContentRef::blob(key),
                              .extension = "blk",
                              .key = key,
                              .project_root = {},
                              .rel_path = {},
                              .file_path = {},
                              .override_target = {},
                              .resolution = qm2::core::Resolution::low(),
                              .loader = {},
                              .read_only = false};
    // The loader holds the gate by shared pointer, so the gate lives as long as any job that still
    // refers to it. It reports that it has begun, then blocks its worker until open is set.
    j.loader = [gate]() -> qm2::core::ExtractResult<fm::Bytes> {
      std::unique_lock l(gate->mu);
      gate->entered = true;
      gate->cv.notify_all();
      gate->cv.wait(l, [&] { return gate->open; });
      return fm::Bytes{1};
    };
    std::vector<fm::SubmittedJob> jobs;
    jobs.push_back({std::move(j), [&](fm::JobReply r) {
                      std::lock_guard l(mu);
                      replies.push_back(std::move(r));
                    }});
    front.state->thumbnail_scheduler->submit_jobs(group, 2, std::move(jobs));
  };
  job("k1", kResolverFullGroup);
  {
    // Without this wait the cancel could arrive before k1 has started, and the test would not
    // cover a job that is already running.
    std::unique_lock l(gate->mu);
    gate->cv.wait(l, [&] { return gate->entered; });
  }
  // The second job sits in the resolver's other group, so one command has to cancel both. The
  // second dispatch then finds nothing to cancel and still succeeds.
  job("k2", kResolverChangesGroup);
  for (int i = 0; i < 2; ++i) {
    auto r = front.dispatch("cancel_metadata_resolver", json::object());
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->is_null());
  }
  {
    std::lock_guard l(mu);
    // Nothing waits before this count: both cancelled replies must have arrived by the time the
    // command answered, although k1's loader is still blocked.
    ASSERT_EQ(replies.size(), 2u);
    for (const auto& r : replies) {
      EXPECT_TRUE(r.cancelled);
      EXPECT_FALSE(r.image);
      EXPECT_FALSE(r.error);
    }
  }
  {
    std::lock_guard l(gate->mu);
    gate->open = true;
    gate->cv.notify_all();
  }
  // The gate is open by now, so the held loader can return. The reply callbacks lock mu and refer
  // to locals of this test, so the scheduler is dropped while those exist and before mu is taken
  // again. The count must still be 2.
  front.state->thumbnail_scheduler.reset();
  std::lock_guard l(mu);
  EXPECT_EQ(replies.size(), 2u);
}

}  // namespace

namespace {

// Sets up the state of one run that expects the given number of outcomes. Two keys, a working-copy
// one and a committed one, lead to the same path, so results can differ by key alone. Copies of
// the sink share the list, the counter and the flag through their pointers.
desktop::ResolverReplySink resolver_run(std::size_t total) {
  desktop::ResolverReplySink sink;
  sink.key_paths = std::make_shared<const std::unordered_map<std::string, std::string>>(
      std::unordered_map<std::string, std::string>{
          {"wc:1_2:__ExternalActors__/a.uasset", "__ExternalActors__/a.uasset"},
          {"ver:v1|__ExternalActors__/a.uasset", "__ExternalActors__/a.uasset"},
          {"blob:b", "b.uasset"}});
  sink.results = std::make_shared<desktop::ResolverReplySink::Results>();
  sink.completed = std::make_shared<std::atomic<std::size_t>>(0);
  sink.done = std::make_shared<std::atomic<bool>>(false);
  sink.total = total;
  return sink;
}

// The braces fill JobReply by position, so a change in the order of its fields has to be followed
// here.
fm::JobReply outcome(std::string key, std::optional<qm2::core::Json> metadata,
                     bool cancelled = false) {
  return {std::move(key), std::nullopt, std::nullopt, std::move(metadata), 0, cancelled, false};
}

TEST(ResolverReplies, LabelsAreCollectedAndEveryOutcomeCounts) {
  auto sink = resolver_run(5);
  using J = qm2::core::Json;
  desktop::collect_resolved_metadata(
      sink, outcome("wc:1_2:__ExternalActors__/a.uasset",
                    J{{"actor_label", "Door"}, {"object_class", "StaticMeshActor"}}));
  // A label that is not a string is dropped by itself: the number 7 leaves no label, while "Light"
  // is kept. The entry's last member is false because the key is not a "wc:" one.
  desktop::collect_resolved_metadata(sink,
                                     outcome("ver:v1|__ExternalActors__/a.uasset",
                                             J{{"actor_label", 7}, {"object_class", "Light"}}));
  // A key missing from key_paths and a cancelled reply add no entry but still count. That makes
  // four of five, so the flag must be down after them.
  desktop::collect_resolved_metadata(sink, outcome("blob:unknown", J{{"actor_label", "X"}}));
  desktop::collect_resolved_metadata(sink, outcome("blob:b", std::nullopt, true));
  EXPECT_FALSE(sink.done->load());
  // Metadata that is not an object still gives an entry, with neither value set. It is the fifth
  // outcome, so it raises the flag.
  desktop::collect_resolved_metadata(sink, outcome("blob:b", J::array({1, 2})));
  EXPECT_TRUE(sink.done->load());
  EXPECT_EQ(sink.results->list,
            (std::vector<desktop::ResolvedFileMetadata>{
                {"__ExternalActors__/a.uasset", "Door", "StaticMeshActor", true},
                {"__ExternalActors__/a.uasset", std::nullopt, "Light", false},
                {"b.uasset", std::nullopt, std::nullopt, false}}));
}

TEST(ResolverReplies, FailedRunsFromManyThreadsRaiseDoneOnce) {
  constexpr std::size_t kTotal = 400;
  auto sink = resolver_run(kTotal);
  std::vector<std::thread> workers;
  for (int t = 0; t < 8; ++t)
    workers.emplace_back([&] {
      // Eight threads with 50 outcomes each make 400. The total has to stay divisible by 8, or the
      // count never reaches it and the flag stays down.
      for (std::size_t i = 0; i < kTotal / 8; ++i)
        desktop::collect_resolved_metadata(sink, outcome("blob:b", std::nullopt));
    });
  // Joining first makes it sound to read the list below without its mutex.
  for (auto& w : workers) w.join();
  EXPECT_TRUE(sink.done->load());
  EXPECT_EQ(sink.completed->load(), kTotal);
  EXPECT_TRUE(sink.results->list.empty());
}

TEST(ResolverReplies, OnlyFilesAreSelected) {
  qm2::vcs::TreeNode file, folder, link;
  file.path = "a.uasset";
  folder.path = "Maps";
  folder.kind = qm2::vcs::GitEntryKind::Directory;
  link.path = "l";
  link.kind = qm2::vcs::GitEntryKind::Symlink;
  // The file is passed twice and comes back twice: folders and links are dropped, duplicates are
  // not.
  auto picked = desktop::select_metadata_files({&folder, &file, &link, &file});
  ASSERT_EQ(picked.size(), 2u);
  EXPECT_EQ(picked[0].path, "a.uasset");
  EXPECT_TRUE(desktop::select_metadata_files({&folder}).empty());
}

}  // namespace

namespace {

// The metadata application task on a real Vorn working copy, its rounds on a held clock.
class MetadataApply : public ::testing::Test {
 protected:
  void SetUp() override {
    repo.write("art/hero.png", "png");
    repo.write("readme.txt", "hello");
    repo.stage({"art", "readme.txt"});
    repo.commit("first");
    // Edited after the commit, so readme.txt is in the changes tree as well, while hero.png is
    // only in the full tree. Tests of both kinds of label rely on this difference.
    repo.write("readme.txt", "edited");
    auto service = qm2::vorn_service::open_vorn_service(repo.root());
    ASSERT_TRUE(service->load_tree());
    ASSERT_TRUE(service->load_changes(true));
    project->kind = desktop::ProjectKind::Vorn;
    // The project and the fixture share one service, so label() reads the very state that the task
    // changes.
    project->vorn = std::make_shared<desktop::VornServiceAdapter>(service);
    vorn = service;
  }
  void start() {
    task = std::thread([this] {
      desktop::metadata_apply_task(pending, done, project, app, clock);
      // Set only after the task has returned, which lets round() tell an ended task from one that
      // is not yet asleep again.
      ended = true;
    });
  }
  void add(desktop::ResolvedFileMetadata r) {
    std::lock_guard lock(pending->mutex);
    pending->list.push_back(std::move(r));
  }
  // One round: the task is asleep, the time moves on, the round runs and the task sleeps again
  // (or ends).
  void round() {
    // Just after the clock moves, the old sleeper may still be counted. Waiting for the sleep
    // count to pass this value keeps the last loop from taking it for the next sleep and returning
    // before the round has run.
    const auto before = clock.sleep_count();
    while (clock.sleepers() != 1) std::this_thread::yield();
    clock.advance(std::chrono::milliseconds(500));
    while (clock.sleep_count() == before) std::this_thread::yield();
    while (clock.sleepers() != 1 && !finished()) std::this_thread::yield();
  }
  bool finished() { return ended.load(); }
  // Counts from the start of the test, not per round, so expectations add up. Every recorded
  // event, whatever its name, must carry the payload "null".
  std::size_t tree_events() {
    std::size_t n = 0;
    for (const auto& e : app->events()) {
      EXPECT_EQ(e.payload, "null");
      n += e.name == "vcs://state/tree";
    }
    return n;
  }
  std::optional<std::string> label(const std::string& path, bool changes = false) {
    // A copy, so that the node found below stays valid while the task replaces or changes the
    // service's tree. A path that is absent and a node without a label both give nullopt.
    const qm2::vcs::ArenaTree tree =
        changes ? vorn->state()->changes.get()->tree : *vorn->state()->tree.get();
    const auto* n = qm2::vcs::node_at(tree, path);
    return n ? n->display_name : std::nullopt;
  }

  qm2::vorn_backend::test::VornRepo repo;
  std::shared_ptr<qm2::vorn_service::VornProjectService> vorn;
  std::shared_ptr<desktop::ProjectService> project = std::make_shared<desktop::ProjectService>();
  std::shared_ptr<testing_support::RecordingAppHandle> app =
      std::make_shared<testing_support::RecordingAppHandle>();
  std::shared_ptr<desktop::ResolverReplySink::Results> pending =
      std::make_shared<desktop::ResolverReplySink::Results>();
  std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
  // A sleep on this clock ends only when the test advances it, so the rounds do not depend on real
  // time.
  facilities::runtime::ManualClock clock{
      facilities::runtime::ManualClock::SleepMode::UntilAdvanced};
  std::atomic<bool> ended{false};
  // Runs on members of this fixture, so each test joins it before the fixture is destroyed.
  std::thread task;
};

TEST_F(MetadataApply, BatchesEveryHalfSecondAnnounceOnlyRealChangesAndTheGuardEndsTheTask) {
  start();
  add({"art/hero.png", "Hero", "Texture2D", false});
  add({"readme.txt", "Read me", std::nullopt, true});
  round();
  EXPECT_EQ(label("art/hero.png"), "Hero");
  EXPECT_EQ(label("readme.txt", true), "Read me") << "a working-copy key labels the changes tree";
  EXPECT_EQ(label("readme.txt"), std::nullopt);
  EXPECT_EQ(tree_events(), 1u) << "one event for the batch";

  // The same values, no values, a path the tree lacks: nothing changes, nothing is announced.
  add({"art/hero.png", "Hero", "Texture2D", false});
  // Missing values mean nothing new is known. If they cleared "Hero", that would be a change and a
  // second event would follow.
  add({"art/hero.png", std::nullopt, std::nullopt, false});
  add({"gone.txt", "Gone", std::nullopt, false});
  round();
  EXPECT_EQ(tree_events(), 1u);
  EXPECT_EQ(label("gone.txt"), std::nullopt);

  // The resolver leaves early (a failure path): its guard still raises the flag, and what it
  // appended last is drained before the task ends.
  {
    // Declared before the append, the guard raises the flag when the block ends, after the entry
    // is in the list. A task that sees the flag therefore finds the entry too.
    desktop::ResolverDoneGuard guard(done);
    add({"art/hero.png", "Hero 2", std::nullopt, false});
  }
  round();
  task.join();
  EXPECT_TRUE(finished());
  EXPECT_EQ(label("art/hero.png"), "Hero 2");
  EXPECT_EQ(tree_events(), 2u);
  // Three rounds, three sleeps: the final drain does not cost another one.
  EXPECT_EQ(clock.sleep_count(), 3u);
}

TEST_F(MetadataApply, AResolverDoneBeforeTheFirstRoundGetsOneRoundAndTheDrain) {
  add({"art/hero.png", "Hero", std::nullopt, false});
  // Raised before the thread exists, so the task finds it set at its first look. No second sleep
  // follows, and round() returns because the task has ended.
  done->store(true);
  start();
  round();
  task.join();
  EXPECT_EQ(clock.sleep_count(), 1u) << "it sleeps once before it can end";
  EXPECT_EQ(label("art/hero.png"), "Hero");
  EXPECT_EQ(tree_events(), 1u);
}

}  // namespace
