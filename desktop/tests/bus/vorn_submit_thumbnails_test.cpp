// Thumbnails asked for as the page asks for them right after a submit, and right after a
// project opens: the keys the tree shows, through the command table, on a real Vorn project.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <optional>
#include <thread>

#include <facilities/image/image.hpp>
#include <facilities/runtime/clock.hpp>
#include <qm2-file-metadata/cache_db.hpp>
#include <qm2-file-metadata/scheduler.hpp>
#include <qm2-vorn/backend/op_frame.hpp>
#include <vorn/call_delegation.hpp>

#include "desktop/thumbnail_commands.hpp"
#include "desktop/vorn_thumbnail_promotion.hpp"
#include "lifecycle_fixture.hpp"
#include "vorn-grpc-server/loopback_remote.hpp"
#include "vorn_bus_project.hpp"

namespace desktop::test {
namespace {

namespace fm = qm2::file_metadata;
using nlohmann::json;
using qm2::vorn_backend::test::VornRepo;

const std::string kThumbProject = "78787878-7878-4878-8878-787878787878";

// Renders a png file as a 2 x 2 picture with its text as metadata.
struct PngExtractor final : qm2::core::Extractor {
  std::vector<std::string> extensions() const override { return {"png"}; }
  qm2::core::ExtractResult<qm2::core::Extraction> extract(std::span<const std::uint8_t> bytes,
                                                          std::uint32_t, std::string_view,
                                                          std::string_view) const override {
    facilities::image::Image im{2, 2, facilities::image::Layout::Rgb8,
                                std::vector<std::uint8_t>(12, 90)};
    qm2::core::Thumbnail t{*facilities::image::encode_png(im), "png", 2, 2};
    return qm2::core::Extraction{
        std::move(t), qm2::core::Json{{"text", std::string(bytes.begin(), bytes.end())}}};
  }
};

// The program's thumbnail cache in `fe`'s data folder, rendering png files with PngExtractor.
void open_png_thumbnails(FrontEnd& fe) {
  auto registry = std::make_shared<qm2::core::ExtractorRegistry>();
  auto png = std::make_shared<PngExtractor>();
  registry->add_thumbnail(png);
  registry->add_metadata(png);
  fe.state->extractors = registry;
  const auto folder = fe.data.path() / "thumbnails";
  std::filesystem::create_directories(folder);
  auto cache = fm::open_thumbnail_cache(folder / "file-metadata.db", folder / "files");
  ASSERT_TRUE(cache);
  fe.state->metadata_provider =
      std::make_shared<fm::MetadataProvider>(folder / "files", std::move(*cache), registry);
  fe.state->thumbnail_scheduler =
      std::make_shared<fm::ExtractionScheduler>(fe.state->metadata_provider);
}

// request_thumbnails of the low rendition as the grid sends it, its replies on channel `n`.
Outcome request_thumbnails(FrontEnd& fe, const std::string& project, json requests,
                           std::uint64_t n) {
  return fe.call("request_thumbnails", {{"projectId", project},
                                        {"requests", std::move(requests)},
                                        {"resolution", ""},
                                        {"caller", "grid"},
                                        {"priority", 1},
                                        {"readOnly", false},
                                        {"channel", "__CHANNEL__:" + std::to_string(n)}});
}

struct VornSubmitThumbnails : ::testing::Test {
  vorn::testing::LoopbackRemote remote;
  VornRepo repo{remote.address() + "/team/project", "5d5d5d5d5d5d5d5d5d5d5d5d5d5d5d5d"};
  FrontEnd fe;
  std::shared_ptr<qm2::vorn_service::VornProjectService> service;
  std::shared_ptr<ThumbnailPromotionHook> promotion;

  void SetUp() override {
    repo.write("art/hero.png", "hero v1");
    repo.write("art/tree.png", "tree v1");
    repo.stage({"art"});
    repo.commit("base");
    repo.push();
    open_png_thumbnails(fe);
    service = open_bus_vorn_project(fe, repo, kThumbProject);
    // The promotion the desktop installs on every Vorn project it opens.
    promotion = std::make_shared<ThumbnailPromotionHook>(PromotionHandles{
        service, fe.state->metadata_provider, fe.state->thumbnail_scheduler, nullptr});
    service->register_operation_hook(promotion);
    ASSERT_TRUE(service->load_tree());
    ASSERT_TRUE(service->load_changes());
  }

  // The key the page's tree shows for `path`.
  std::string tree_key(const std::string& path) {
    const auto tree = service->state()->tree.get();
    const auto* node = qm2::vcs::node_at(*tree, path);
    EXPECT_TRUE(node && node->thumbnail_key) << path;
    return node && node->thumbnail_key ? *node->thumbnail_key : "";
  }

  // request_thumbnails as the grid sends it; the replies on channel `n`, once `count` came.
  std::vector<nlohmann::ordered_json> ask(json requests, std::uint64_t n, std::size_t count) {
    const auto out = request_thumbnails(fe, kThumbProject, std::move(requests), n);
    EXPECT_TRUE(out.ok) << out.value.dump();
    auto log = fe.channel(n);
    EXPECT_TRUE(log->wait_until([&](const auto& m) { return m.size() >= count; }));
    return log->messages();
  }
};

TEST_F(VornSubmitThumbnails, CommittedFilesGetTheirPicturesRightAfterASubmit) {
  repo.write("art/hero.png", "hero v2");
  const auto out =
      fe.call("vorn_submit", {{"projectId", kThumbProject},
                              {"message", "hero"},
                              {"selection", {{"mode", "paths"}, {"paths", {"art/hero.png"}}}}});
  ASSERT_TRUE(out.ok) << out.value.dump();
  promotion->wait_idle();
  const std::string hero = tree_key("art/hero.png");
  const std::string tree = tree_key("art/tree.png");
  ASSERT_TRUE(hero.starts_with("ver:")) << hero;
  ASSERT_TRUE(tree.starts_with("ver:")) << tree;
  const auto got = ask(json::array({{{"key", hero}, {"rel_path", "art/hero.png"}},
                                    {{"key", tree}, {"rel_path", "art/tree.png"}}}),
                       1, 2);
  ASSERT_EQ(got.size(), 2u);
  for (const auto& reply : got) {
    EXPECT_TRUE(reply["path"].is_string()) << reply.dump();
    EXPECT_FALSE(reply.contains("error")) << reply.dump();
  }
}

TEST_F(VornSubmitThumbnails, EveryRequestGetsAPictureUnsupportedOrAnError) {
  const auto got = ask(json::array({{{"key", "nonsense"}, {"rel_path", "art/hero.png"}},
                                    {{"key", "ver:" + std::string(64, 'a') + "|art/hero.png"},
                                     {"rel_path", "art/hero.png"}}}),
                       2, 2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].dump(), nlohmann::ordered_json({{"key", "nonsense"},
                                                   {"path", nullptr},
                                                   {"metadata", nullptr},
                                                   {"cancelled", false},
                                                   {"unsupported", false},
                                                   {"error", "invalid thumbnail key: nonsense"}})
                               .dump());
  EXPECT_TRUE(got[1]["path"].is_null()) << got[1].dump();
  EXPECT_FALSE(got[1]["unsupported"].get<bool>());
  ASSERT_TRUE(got[1].contains("error")) << got[1].dump();
  EXPECT_NE(got[1]["error"].get<std::string>().find("art/hero.png"), std::string::npos)
      << got[1].dump();
}

// Polls `cond` for at most 20 s.
template <class F>
bool within_20s(F cond) {
  for (int i = 0; i < 2000 && !cond(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return cond();
}

// A project made from a plain folder with no server and no sign-in, its two pictures submitted,
// then opened again as the next start of the program opens it: no snapshot, so its tree comes
// with the background load, whose listing the test holds until it lets it go. "art/shaded.png"
// was rendered without its facts (by a run that had no metadata extractor for it);
// "art/bare.png" has nothing cached, as on a new machine.
struct VornOpeningThumbnails : ::testing::Test {
  FrontEnd fe;
  std::filesystem::path folder = fe.data.path() / "work" / "art";
  std::string id;
  std::map<std::string, std::string> keys;  // path -> the key its tree node showed
  const std::map<std::string, std::string> committed = {{"art/shaded.png", "shaded v1"},
                                                        {"art/bare.png", "bare v1"}};
  facilities::runtime::ManualClock clock{
      facilities::runtime::ManualClock::SleepMode::UntilAdvanced};
  // Once holding, the library's tree listings wait until `listings_released` is cancelled.
  facilities::runtime::CancellationToken listings_released;
  std::shared_ptr<std::atomic<int>> held_listings = std::make_shared<std::atomic<int>>(0);
  std::optional<qm2::vorn_backend::ScopedBackendCall> holding;
  std::future<Outcome> asked;  // the request_thumbnails call, answered once the command returns

  void SetUp() override {
    vorn::start_library();
    fe.state->start_vorn_project = start_vorn_project;
    std::filesystem::create_directories(folder);
    auto created =
        fe.call("create_project", {{"name", "Art"}, {"path", folder.string()}, {"vcs", "vorn"}});
    ASSERT_TRUE(created.ok) << created.value.dump();
    id = created.value["id"];
    ASSERT_TRUE(fe.call("open_project", {{"projectId", id}}).ok);
    // The opening's own load ends before the files are written, so no late listing of it
    // replaces the one after the submit.
    ASSERT_TRUE(within_20s([&] { return settled(); }));
    for (const auto& [path, text] : committed)
      qm2::project_service::test::write_file(folder / path, text);
    const auto submitted = fe.call(
        "vorn_submit",
        {{"projectId", id},
         {"message", "art"},
         {"selection", {{"mode", "paths"}, {"paths", {"art/shaded.png", "art/bare.png"}}}}});
    ASSERT_TRUE(submitted.ok) << submitted.value.dump();
    const auto tree = project()->vorn->vorn_service()->state()->tree.get();
    ASSERT_TRUE(tree);
    for (const auto& [path, text] : committed) {
      const auto* node = qm2::vcs::node_at(*tree, path);
      ASSERT_TRUE(node && node->thumbnail_key && node->blob_id) << path;
      ASSERT_TRUE(node->thumbnail_key->starts_with("ver:")) << *node->thumbnail_key;
      keys[path] = *node->thumbnail_key;
    }
    fe.state->open_projects.write()->clear();
    // The cache as the earlier run left it, which rendered "art/shaded.png" without its facts.
    open_png_thumbnails(fe);
    const auto shaded = qm2::core::ContentRef::parse(keys["art/shaded.png"]);
    ASSERT_TRUE(shaded);
    facilities::image::Image im{2, 2, facilities::image::Layout::Rgb8,
                                std::vector<std::uint8_t>(12, 30)};
    ASSERT_TRUE(fe.state->metadata_provider->store_render(
        *shaded, qm2::core::Resolution::low(),
        qm2::core::Thumbnail{*facilities::image::encode_png(im), "png", 2, 2}, std::nullopt));
  }

  void TearDown() override {
    // A command still waiting and the held load end before the folders go.
    clock.advance(kThumbnailFactsWait);
    if (asked.valid()) asked.wait();
    listings_released.cancel();
    if (project()) {
      EXPECT_TRUE(within_20s([&] { return settled(); }));
    }
  }

  std::shared_ptr<ProjectService> project() {
    auto p = lookup_project(*fe.state, *facilities::text::parse_uuid(id));
    return p ? *p : nullptr;
  }
  // The tree and the changes of the open project are in.
  bool loaded() {
    auto p = project();
    return p && p->vorn->tree_loaded() && p->vorn->cached_changes().has_value();
  }
  // The opening's background load went as far as its last listing.
  bool settled() {
    auto p = project();
    return loaded() && p->vorn->vorn_service()->state()->branches.is_loaded();
  }

  // Opens the project again, its tree listing held: the open answers, the listing waits. With
  // `first_fails` the open's listing fails instead, and only the later ones are held.
  void reopen_with_the_tree_held(bool first_fails = false) {
    holding.emplace([released = listings_released, held = held_listings,
                     failing = std::make_shared<std::atomic<bool>>(first_fails)](
                        vorn::EventHandler handler, vorn::VornCallGlobals globals,
                        vorn::CallRequest request,
                        const vorn::CallRunOptions& options) -> std::uint32_t {
      if (std::holds_alternative<vorn::VornRepositoryDumpArgs>(request)) {
        if (failing->exchange(false)) return 53;
        ++*held;
        (void)released.wait_for(std::chrono::seconds(60));
      }
      return vorn::delegate_call(std::move(handler), std::move(globals), std::move(request),
                                 options);
    });
    const auto opened = fe.call("open_project", {{"projectId", id}});
    ASSERT_TRUE(opened.ok) << opened.value.dump();
    if (first_fails) {
      ASSERT_TRUE(within_20s([&] { return project()->vorn->tree_load_failed(); }));
    } else {
      ASSERT_TRUE(within_20s([&] { return held_listings->load() > 0; }));
    }
    ASSERT_FALSE(project()->vorn->tree_loaded());
  }

  // Asks for both pictures on the test's clock, the call in `asked`, the replies on channel `n`.
  void ask_both(std::uint64_t n = 1) {
    fe.state->clock = &clock;
    json requests = json::array();
    for (const auto& [path, key] : keys) requests.push_back({{"key", key}, {"rel_path", path}});
    asked = std::async(std::launch::async,
                       [this, requests, n] { return request_thumbnails(fe, id, requests, n); });
  }
  // The waiting command's answer after its next look.
  Outcome answer_at_next_look() {
    const auto wake = clock.next_wake();
    if (!wake) return {false, "the command is not waiting"};
    clock.advance(*wake - clock.now());
    return answer();
  }
  // The command's answer, once it returned.
  Outcome answer() {
    if (asked.wait_for(std::chrono::seconds(20)) != std::future_status::ready)
      return {false, "the command did not return"};
    return asked.get();
  }

  // Each picture arrived with its committed facts, none as a key that no longer describes
  // its file.
  void expect_pictures_with_facts(std::uint64_t n = 1) {
    auto log = fe.channel(n);
    ASSERT_TRUE(log->wait_until([](const auto& m) { return m.size() >= 2; }));
    const auto got = log->messages();
    ASSERT_EQ(got.size(), 2u);
    std::map<std::string, std::string> texts;
    for (const auto& reply : got) {
      EXPECT_TRUE(reply["path"].is_string()) << reply.dump();
      EXPECT_FALSE(reply.contains("error")) << reply.dump();
      EXPECT_FALSE(reply["cancelled"].get<bool>()) << reply.dump();
      if (reply["metadata"].is_object())
        texts[reply["key"].get<std::string>()] = reply["metadata"].value("text", "");
    }
    for (const auto& [path, text] : committed) EXPECT_EQ(texts[keys[path]], text) << path;
  }
};

// The tree still loading when the page asks: the command's wait takes it in with the changes,
// so the first grid after an open gets what a grid a second later gets.
TEST_F(VornOpeningThumbnails, PicturesAskedWhileTheTreeLoadsGetTheirFactsOnceItIsIn) {
  reopen_with_the_tree_held();
  const auto start = clock.now();
  ask_both();
  ASSERT_TRUE(within_20s([&] { return clock.sleepers() > 0; })) << "the command did not wait";
  listings_released.cancel();
  ASSERT_TRUE(within_20s([&] { return loaded(); }));
  // The command's next look finds the tree and the changes in.
  const auto out = answer_at_next_look();
  ASSERT_TRUE(out.ok) << out.value.dump();
  EXPECT_LT(clock.now() - start, kThumbnailFactsWait);
  expect_pictures_with_facts();
}

// The tree not in when the wait runs out: a committed key is read from the revision by its
// version, neither from the working file (edited since, unknown to the command) nor taken for
// a changed file.
TEST_F(VornOpeningThumbnails, PicturesAskedPastTheWaitAreReadFromTheRevision) {
  qm2::project_service::test::write_file(folder / "art/bare.png", "bare, edited");
  reopen_with_the_tree_held();
  ask_both();
  ASSERT_TRUE(within_20s([&] { return clock.sleepers() > 0; })) << "the command did not wait";
  clock.advance(kThumbnailFactsWait);
  const auto out = answer();
  ASSERT_TRUE(out.ok) << out.value.dump();
  expect_pictures_with_facts();
  EXPECT_FALSE(project()->vorn->tree_loaded());
}

// The open's tree listing failed: no tree is on its way, so the command does not wait for one
// and reads each committed key from the revision. A tree load started after that (a refresh) is
// waited for as the open's own is.
TEST_F(VornOpeningThumbnails, AFailedTreeLoadEndsTheWaitUntilTheNextLoadStarts) {
  reopen_with_the_tree_held(true);
  const auto start = clock.now();
  ask_both(1);
  const auto out = answer();
  ASSERT_TRUE(out.ok) << out.value.dump();
  EXPECT_EQ(clock.now(), start);
  expect_pictures_with_facts(1);

  auto service = project()->vorn->vorn_service();
  auto reload = std::async(std::launch::async, [service] { return service->load_tree(); });
  ASSERT_TRUE(within_20s([&] { return held_listings->load() > 0; }));
  EXPECT_FALSE(project()->vorn->tree_load_failed());
  ask_both(2);
  ASSERT_TRUE(within_20s([&] { return clock.sleepers() > 0; })) << "the command did not wait";
  listings_released.cancel();
  ASSERT_TRUE(reload.get());
  ASSERT_TRUE(within_20s([&] { return loaded(); }));
  const auto again = answer_at_next_look();
  ASSERT_TRUE(again.ok) << again.value.dump();
  EXPECT_LT(clock.now() - start, kThumbnailFactsWait);
  expect_pictures_with_facts(2);
}

}  // namespace
}  // namespace desktop::test
