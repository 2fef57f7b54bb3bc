// Thumbnails asked for as the page asks for them right after a submit: the keys the tree
// shows, through the command table, on a real Vorn project with its thumbnail promotion.
#include <gtest/gtest.h>

#include <facilities/image/image.hpp>
#include <qm2-file-metadata/cache_db.hpp>
#include <qm2-file-metadata/scheduler.hpp>

#include "desktop/vorn_thumbnail_promotion.hpp"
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
    const auto out = fe.call("request_thumbnails", {{"projectId", kThumbProject},
                                                    {"requests", std::move(requests)},
                                                    {"resolution", ""},
                                                    {"caller", "grid"},
                                                    {"priority", 1},
                                                    {"readOnly", false},
                                                    {"channel", "__CHANNEL__:" + std::to_string(n)}});
    EXPECT_TRUE(out.ok) << out.value.dump();
    auto log = fe.channel(n);
    EXPECT_TRUE(log->wait_until([&](const auto& m) { return m.size() >= count; }));
    return log->messages();
  }
};

TEST_F(VornSubmitThumbnails, CommittedFilesGetTheirPicturesRightAfterASubmit) {
  repo.write("art/hero.png", "hero v2");
  const auto out = fe.call("vorn_submit", {{"projectId", kThumbProject},
                                           {"message", "hero"},
                                           {"selection", {{"mode", "paths"},
                                                          {"paths", {"art/hero.png"}}}}});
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

}  // namespace
}  // namespace desktop::test
