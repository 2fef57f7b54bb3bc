#include "desktop/metadata_resolver.hpp"

#include <gtest/gtest.h>

#include <facilities/image/image.hpp>
#include <facilities/runtime/clock.hpp>
#include <qm2-file-metadata/cache_db.hpp>
#include <qm2-git-service/state.hpp>

#include "desktop/thumbnail_commands.hpp"
#include "opened_project.hpp"
#include "provider_fixture.hpp"

namespace {

namespace fs = std::filesystem;
namespace fm = qm2::file_metadata;
namespace rt = facilities::runtime;

// The engine's asset files: the file's text is its label, its class "Actor". A file whose text
// is "wait" waits until the gate opens.
struct AssetExtractor final : qm2::core::Extractor {
  std::shared_ptr<std::atomic<bool>> gate = std::make_shared<std::atomic<bool>>(true);
  std::vector<std::string> extensions() const override { return {"dasset", "dmap"}; }
  qm2::core::ExtractResult<qm2::core::Extraction> extract(std::span<const std::uint8_t> bytes,
                                                          std::uint32_t, std::string_view,
                                                          std::string_view) const override {
    const std::string text(bytes.begin(), bytes.end());
    while (text == "wait" && !gate->load())
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    facilities::image::Image im{2, 2, facilities::image::Layout::Rgb8,
                                std::vector<std::uint8_t>(12, 90)};
    qm2::core::Thumbnail t{*facilities::image::encode_png(im), "png", 2, 2};
    return qm2::core::Extraction{std::move(t),
                                 qm2::core::Json{{"actor_label", text}, {"object_class", "Actor"}}};
  }
};

struct ResolveMetadata : ::testing::Test {
  qm2::git::test::ProviderRepo repo;
  OpenedProject front;
  std::shared_ptr<AssetExtractor> extractor = std::make_shared<AssetExtractor>();
  // The apply task's rounds wait on this clock.
  rt::ManualClock clock{rt::ManualClock::SleepMode::UntilAdvanced};

  ResolveMetadata() {
    auto registry = std::make_shared<qm2::core::ExtractorRegistry>();
    registry->add_thumbnail(extractor);
    registry->add_metadata(extractor);
    front.state->extractors = registry;
    const fs::path db = front.data.path() / "thumbnails" / "file-metadata.db";
    fs::create_directories(db.parent_path());
    front.state->metadata_provider = std::make_shared<fm::MetadataProvider>(
        front.data.path() / "thumbnails" / "files",
        *fm::open_thumbnail_cache(db, front.data.path() / "thumbnails" / "files"), registry);
    front.state->thumbnail_scheduler =
        std::make_shared<fm::ExtractionScheduler>(front.state->metadata_provider);
    front.state->clock = &clock;
  }
  ~ResolveMetadata() override {
    extractor->gate->store(true);
    // Withdraw what is left so a run still going ends, then let its task see that.
    front.state->thumbnail_scheduler->cancel_caller(desktop::kResolverFullGroup);
    front.state->thumbnail_scheduler->cancel_caller(desktop::kResolverChangesGroup);
    (void)task_ended();
  }

  std::expected<json, std::string> resolve(json args) {
    const json defaults{{"recursive", false}, {"changesOnly", false}, {"readOnly", false}};
    for (const auto& [k, v] : defaults.items())
      if (!args.contains(k)) args[k] = v;
    return front.dispatch("resolve_metadata", project_args(std::move(args)));
  }
  std::shared_ptr<qm2::git_service::GitService> service() {
    return (*lookup_project(*front.state, kId))->git->git_service();
  }
  // The node's display name and class in the project tree, or the changes tree.
  std::optional<std::pair<std::optional<std::string>, std::optional<std::string>>> names(
      const std::string& path, bool changes = false) {
    auto state = service()->state();
    const qm2::vcs::ArenaTree tree = changes ? state->changes.get()->tree : *state->tree.get();
    const auto* node = qm2::vcs::node_at(tree, path);
    if (!node) return std::nullopt;
    return std::pair{node->display_name, node->object_class};
  }
  std::optional<std::string> label(const std::string& path, bool changes = false) {
    auto n = names(path, changes);
    return n ? n->first : std::nullopt;
  }
  // Moves the apply task on a round at a time until `ready` holds, giving the extractions real
  // time between rounds (at most about 20 s).
  template <class F>
  bool rounds_until(F ready) {
    for (int i = 0; i < 2000; ++i) {
      if (ready()) return true;
      // (A task that ended never sleeps again: wait for it a little only.)
      for (int spin = 0; spin < 100 && clock.sleepers() == 0 && !ready(); ++spin)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      const auto before = clock.sleep_count();
      clock.advance(std::chrono::milliseconds(500));
      for (int spin = 0; spin < 1000 && clock.sleep_count() == before; ++spin)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return ready();
  }
  // The run's task has drained its last batch and ended: it sleeps no more.
  bool task_ended() {
    for (int attempt = 0; attempt < 50; ++attempt) {
      if (!rounds_until([&] { return clock.sleepers() == 0; })) return false;
      const auto sleeps = clock.sleep_count();
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      if (clock.sleepers() == 0 && clock.sleep_count() == sleeps) return true;
    }
    return false;
  }
  void expect_task_ended() { EXPECT_TRUE(task_ended()) << "the apply task still runs"; }
  std::size_t tree_events() {
    std::size_t n = 0;
    for (const auto& e : front.since_opening())
      if (e.name == "vcs://state/tree") {
        EXPECT_EQ(e.payload, "null");
        ++n;
      }
    return n;
  }
};

TEST_F(ResolveMetadata, FolderRunsExtractOnceThenAnswerFromTheCache) {
  fs::create_directories(repo.path() / "Maps" / "Sub");
  repo.commit_file("Maps/Door.dasset", "Door", "door");
  repo.commit_file("Maps/Sub/Lamp.DMAP", "Lamp", "lamp");
  repo.commit_file("Maps/pic.png", "png", "pic");
  repo.commit_file("Top.dasset", "Top", "top");
  repo.dir.write("Maps/Door.dasset", "Door edited");
  repo.dir.write("Maps/New.dasset", "New");
  front.open(repo.handles);

  // The folder's direct files: the changed and the new file by their working-copy keys, into
  // the changes tree only; files below it and other kinds are not looked at.
  auto first = resolve({{"folderPath", "Maps"}});
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(first->is_null());
  ASSERT_TRUE(rounds_until([&] {
    return label("Maps/Door.dasset", true) == "Door edited" && label("Maps/New.dasset", true);
  }));
  EXPECT_EQ(names("Maps/New.dasset", true)->second, "Actor");
  EXPECT_EQ(label("Maps/Door.dasset"), std::nullopt);
  EXPECT_EQ(label("Maps/Sub/Lamp.DMAP"), std::nullopt);
  expect_task_ended();
  EXPECT_GE(tree_events(), 1u);
  front.mark();

  // Everything, recursively: what the first run extracted is in the cache and equal to the
  // trees (no event for it); the rest is extracted and lands in the project tree.
  auto all = resolve({{"recursive", true}});
  ASSERT_TRUE(all) << all.error();
  ASSERT_TRUE(rounds_until(
      [&] { return label("Maps/Sub/Lamp.DMAP") == "Lamp" && label("Top.dasset") == "Top"; }));
  EXPECT_EQ(label("Maps/Door.dasset"), std::nullopt) << "a changed file labels the changes tree";
  expect_task_ended();
  EXPECT_GE(tree_events(), 1u);
  front.mark();

  // Again: every name comes from the cache at once, equal to the trees: no task, no event.
  const auto sleeps = clock.sleep_count();
  ASSERT_TRUE(resolve({{"recursive", true}}));
  EXPECT_EQ(tree_events(), 0u);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(clock.sleepers(), 0u);
  EXPECT_EQ(clock.sleep_count(), sleeps);
  // A name changed in the tree behind the cache's back is set again from the cache, announced
  // once, with no extraction.
  service()->state()->tree.modify([](qm2::vcs::ArenaTree& t) {
    return qm2::vcs::set_node_metadata(t, "Top.dasset", {"Renamed", std::nullopt});
  });
  ASSERT_TRUE(resolve({{"recursive", true}}));
  EXPECT_EQ(label("Top.dasset"), "Top");
  EXPECT_EQ(tree_events(), 1u);
}

TEST_F(ResolveMetadata, ExplicitEntriesAndTheirErrors) {
  repo.commit_file("Hero.DASSET", "Hero", "hero");
  repo.commit_file("pic.png", "png", "pic");
  repo.dir.write("notes.txt", "dirty");  // so the opening refresh is seen to its end
  front.open(repo.handles);
  const std::string hero = "blob:" + repo.rev("HEAD:Hero.DASSET");

  // An empty list reads no tree and queues nothing.
  ASSERT_TRUE(resolve({{"entries", json::array()}, {"recursive", true}}));
  EXPECT_EQ(clock.sleepers(), 0u);
  // Both element forms; a picture and a text that is no key are skipped.
  auto run = resolve({{"entries", json::array({json::array({hero, "Hero.DASSET"}),
                                               {{"key", "blob:x"}, {"rel_path", "pic.png"}},
                                               {{"key", "zip:1"}, {"rel_path", "B.dasset"}}})}});
  ASSERT_TRUE(run) << run.error();
  ASSERT_TRUE(rounds_until([&] { return label("Hero.DASSET") == "Hero"; }));
  expect_task_ended();

  const struct {
    json entries;
    const char* error;
  } bad[] = {
      {json::array({{{"rel_path", "a.dasset"}}}), "missing field `key`"},
      {json::array({{{"key", "blob:a"}}}), "missing field `rel_path`"},
      {json::array({json::array({"blob:a"})}),
       "invalid length 1, expected struct ResolveMetadataEntry with 2 elements"},
      {json::array({7}), "expected struct ResolveMetadataEntry"},
  };
  for (const auto& c : bad) {
    auto refused = resolve({{"entries", c.entries}});
    ASSERT_FALSE(refused) << c.entries;
    EXPECT_EQ(refused.error(),
              std::string("invalid args `entries` for command `resolve_metadata`: ") + c.error);
  }
  auto closed =
      front.dispatch("resolve_metadata", {{"projectId", "00000000-0000-4000-8000-000000000001"},
                                          {"recursive", true},
                                          {"changesOnly", false},
                                          {"readOnly", false}});
  EXPECT_EQ(closed.error(), "project 00000000-0000-4000-8000-000000000001 is not open");
}

TEST_F(ResolveMetadata, CancellingTheRunEndsItsTask) {
  repo.commit_file("Slow.dasset", "wait", "slow");
  repo.dir.write("notes.txt", "dirty");
  front.open(repo.handles);
  extractor->gate->store(false);
  ASSERT_TRUE(resolve({{"recursive", true}}));
  ASSERT_TRUE(front.dispatch("cancel_metadata_resolver", json::object()));
  // The withdrawn request is answered as cancelled: the run is over though the extraction
  // still runs for nobody.
  expect_task_ended();
  extractor->gate->store(true);
  EXPECT_EQ(label("Slow.dasset"), std::nullopt);
}

}  // namespace
