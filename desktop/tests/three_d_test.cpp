#include "desktop/three_d.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>

#include <nlohmann/json.hpp>

namespace {
namespace fs = std::filesystem;
namespace td = desktop::three_d;
using Json = nlohmann::ordered_json;

class RecordingApp : public qm2::operations::AppHandle {
 public:
  std::vector<std::pair<std::string, std::string>> events;
  std::expected<void, std::string> emit(std::string_view name, std::string payload) override {
    events.emplace_back(std::string(name), std::move(payload));
    return {};
  }
  std::optional<fs::path> resource_dir() const override { return std::nullopt; }
};

facilities::text::Uuid test_id() {
  facilities::text::Uuid id{};
  for (std::size_t i = 0; i < id.bytes.size(); ++i) id.bytes[i] = static_cast<std::uint8_t>(i * 17);
  return id;
}

fs::path temp_dir(const std::string& name) {
  static std::mt19937_64 rng(std::random_device{}());
  fs::path d = fs::temp_directory_path() / ("qm2-three-d-" + name + std::to_string(rng()));
  fs::create_directories(d);
  return d;
}

void write(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

std::vector<std::uint8_t> read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(PreviewProgress, ThrottlesWithinAStageOnTheInjectedClock) {
  struct Step {
    int advance_ms;
    std::uint8_t stage;
    float fraction;
    bool emits;
  } steps[] = {
      {0, 0, 0.10f, true},     // the first report always goes out
      {10, 0, 0.11f, false},   // 10 ms later, new percent: too soon
      {60, 0, 0.101f, false},  // 60 ms later but the same whole percent (10)
      {1, 1, 0.0f, true},      // a new stage goes out at once
      {50, 1, 0.02f, true},    // 50 ms and a new percent
      {50, 1, 1.7f, true},     // clamped to 100 for the throttle
      {50, 1, 1.0f, false},    // still 100
  };
  RecordingApp app;
  facilities::runtime::ManualClock clock;
  td::PreviewProgress progress(app, std::make_shared<std::atomic<bool>>(false), test_id(), clock);
  std::size_t expected = 0;
  for (const auto& s : steps) {
    clock.advance(std::chrono::milliseconds(s.advance_ms));
    progress.report(s.stage, s.fraction);
    if (s.emits) ++expected;
    EXPECT_EQ(app.events.size(), expected) << s.fraction;
  }
  EXPECT_EQ(app.events[0].first, "three_d:progress");
  EXPECT_EQ(
      app.events.back().second,
      R"({"requestId":"00112233-4455-6677-8899-aabbccddeeff","stage":"building","fraction":1.7})");
}

TEST(PreviewProgress, PayloadTexts) {
  const auto id = test_id();
  EXPECT_EQ(
      td::progress_payload(id, "reading", -0.2f),
      R"({"requestId":"00112233-4455-6677-8899-aabbccddeeff","stage":"reading","fraction":-0.2})");
  EXPECT_EQ(
      td::progress_payload(id, "writing", std::nanf("")),
      R"({"requestId":"00112233-4455-6677-8899-aabbccddeeff","stage":"writing","fraction":null})");
  EXPECT_EQ(
      td::progress_payload(id, "building", 0.1f),
      R"({"requestId":"00112233-4455-6677-8899-aabbccddeeff","stage":"building","fraction":0.1})");
}

const char* kStl =
    "solid s\nfacet normal 0 0 1\nvertex 0 0 0\nvertex 1 0 0\nvertex 0 1 0\nendfacet\nendsolid s\n";

TEST(DirectConversion, ConvertsReportsAndCancels) {
  const fs::path dir = temp_dir("direct");
  write(dir / "part.stl", kStl);
  RecordingApp app;
  auto flag = std::make_shared<std::atomic<bool>>(false);
  td::PreviewProgress progress(app, flag, test_id());
  auto names = td::run_direct_conversion((dir / "part.stl").string(), (dir / "out.glb").string(),
                                         std::nullopt, progress);
  ASSERT_TRUE(names) << names.error();
  EXPECT_TRUE(names->empty());
  EXPECT_TRUE(fs::exists(dir / "out.glb"));
  ASSERT_EQ(app.events.size(), 1u);
  EXPECT_NE(app.events[0].second.find(R"("stage":"writing","fraction":0)"), std::string::npos);
  flag->store(true);
  auto cancelled = td::run_direct_conversion((dir / "part.stl").string(), (dir / "c.glb").string(),
                                             std::nullopt, progress);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error(), "conversion cancelled");
  write(dir / "bad.stl", "abc");
  flag->store(false);
  auto bad = td::run_direct_conversion((dir / "bad.stl").string(), (dir / "b.glb").string(),
                                       std::nullopt, progress);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "failed to load file: binary STL too small");
}

std::vector<std::uint8_t> glb_of(const std::string& json, const std::vector<std::uint8_t>& after) {
  std::string j = json;
  while (j.size() % 4) j.push_back(' ');
  std::vector<std::uint8_t> b;
  auto put = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  b.insert(b.end(), {'g', 'l', 'T', 'F'});
  put(2);
  put(static_cast<std::uint32_t>(20 + j.size() + after.size()));
  put(static_cast<std::uint32_t>(j.size()));
  b.insert(b.end(), {'J', 'S', 'O', 'N'});
  for (char c : j) b.push_back(static_cast<std::uint8_t>(c));
  b.insert(b.end(), after.begin(), after.end());
  return b;
}

void write_bytes(const fs::path& p, const std::vector<std::uint8_t>& b) {
  std::ofstream(p, std::ios::binary)
      .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

Json json_of(const std::vector<std::uint8_t>& b) {
  std::uint32_t jl;
  std::memcpy(&jl, b.data() + 12, 4);
  return Json::parse(b.begin() + 20, b.begin() + 20 + jl);
}

TEST(FixUsdGlb, RepairsSkinnedNodesAndSamplersAndKeepsTheBinaryBytes) {
  const fs::path dir = temp_dir("fix");
  const std::vector<std::uint8_t> tail = {8, 0, 0, 0, 'B', 'I', 'N', 0, 1, 2, 3, 4, 5, 6, 7, 8};
  write_bytes(
      dir / "a.glb",
      glb_of(
          R"({"meshes":[{"primitives":[{}]}],"samplers":[{"minFilter":9729},{"minFilter":9729.0},{}],)"
          R"("nodes":[{"children":[3]},{"children":[]},{},{"skin":null,"translation":[1,2,3],"matrix":[]}],)"
          R"("scenes":[{"nodes":[0]},{"nodes":[3]},{}]})",
          tail));
  ASSERT_TRUE(td::fix_usd_glb((dir / "a.glb").string()));
  const auto b = read(dir / "a.glb");
  const Json j = json_of(b);
  EXPECT_EQ(j["samplers"].dump(), R"([{"minFilter":9987},{"minFilter":9729.0},{}])");
  EXPECT_FALSE(j["nodes"][0].contains("children"));
  EXPECT_FALSE(j["nodes"][1].contains("children"));
  EXPECT_EQ(j["nodes"][3].dump(), R"({"skin":null})");
  EXPECT_EQ(j["scenes"].dump(), R"([{"nodes":[0,3]},{"nodes":[3]},{}])");
  ASSERT_GE(b.size(), tail.size());
  EXPECT_EQ(std::vector<std::uint8_t>(b.end() - static_cast<long>(tail.size()), b.end()), tail);
  std::uint32_t total;
  std::memcpy(&total, b.data() + 8, 4);
  EXPECT_EQ(total, b.size());
}

TEST(FixUsdGlb, RefusedFiles) {
  const fs::path dir = temp_dir("fix-bad");
  const std::string no_geometry =
      "the USD stage flattened to no geometry - referenced layers or textures are probably not "
      "available locally";
  struct Case {
    std::vector<std::uint8_t> bytes;
    std::string error;
  } cases[] = {
      {glb_of("[]", {}), no_geometry},
      {glb_of(R"({"meshes":[{"primitives":[]}]})", {}), no_geometry},
      {{'g', 'l', 'T', 'F'}, "output is not a GLB"},
      {glb_of("{", {}), "GLB JSON parse: "},
  };
  for (const auto& c : cases) {
    write_bytes(dir / "x.glb", c.bytes);
    auto r = td::fix_usd_glb((dir / "x.glb").string());
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with(c.error)) << r.error();
    EXPECT_EQ(read(dir / "x.glb"), c.bytes);
  }
  auto cut = glb_of("{}", {});
  cut[12] = 200;
  write_bytes(dir / "cut.glb", cut);
  EXPECT_EQ(td::fix_usd_glb((dir / "cut.glb").string()).error(), "GLB JSON chunk out of bounds");
  // A JSON chunk that takes the whole file: the rewrite ends after the padded JSON.
  write_bytes(dir / "whole.glb", glb_of(R"({"meshes":[{"primitives":[{}]}]})", {}));
  ASSERT_TRUE(td::fix_usd_glb((dir / "whole.glb").string()));
  const auto w = read(dir / "whole.glb");
  std::uint32_t jl;
  std::memcpy(&jl, w.data() + 12, 4);
  EXPECT_EQ(w.size(), 20u + jl);
}

TEST(GlbAnimationNames, NamesOrNumberedFallbacks) {
  const fs::path dir = temp_dir("names");
  write_bytes(dir / "a.glb", glb_of(R"({"animations":[{"name":"Walk"},{},{"name":""}]})", {}));
  auto names = td::read_glb_animation_names((dir / "a.glb").string());
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, (std::vector<std::string>{"Walk", "Animation 2", ""}));
  write_bytes(dir / "b.glb", glb_of("[1]", {}));
  EXPECT_TRUE(td::read_glb_animation_names((dir / "b.glb").string())->empty());
  EXPECT_FALSE(td::read_glb_animation_names((dir / "missing.glb").string()));
}

}  // namespace
