// The preview bodies' log events, read back from a capturing pipeline (a process of its own:
// the other desktop tests start the real logging).

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "desktop/app_state.hpp"
#include "desktop/call.hpp"
#include "desktop/command_table.hpp"
#include "desktop/three_d.hpp"
#include "desktop/three_d_commands.hpp"
#include "testing/log_capture.hpp"

namespace {
namespace fs = std::filesystem;
namespace td = desktop::three_d;

// Lets the conversion code run without a window: an emitted event is dropped and reported as sent,
// and no resource folder is offered.
class SilentApp : public qm2::operations::AppHandle {
 public:
  std::expected<void, std::string> emit(std::string_view, std::string) override { return {}; }
  std::optional<fs::path> resource_dir() const override { return std::nullopt; }
};

// The generator is seeded once per process and then advanced, so two calls with the same name
// still get different folders, and parallel runs of the tests do not meet in one.
fs::path fresh(const std::string& name) {
  static std::mt19937_64 rng(std::random_device{}());
  fs::path d = fs::temp_directory_path() / (name + std::to_string(rng()));
  fs::create_directories(d);
  return d;
}

// Taking the events also empties the capture, so calling this and discarding the result gives the
// next step a clean start. Events of targets other than "app" are lost with the same call.
std::vector<testing_support::CapturedEvent> app_events() {
  std::vector<testing_support::CapturedEvent> out;
  for (auto& e : testing_support::take_captured_events())
    if (e.target == "app") out.push_back(std::move(e));
  return out;
}

// The emptiness check is needed because a search in an empty string also ends in npos. "12"
// passes, while "", "-1" and "12.5" fail. The commands' test uses it for the byte count too.
bool is_whole_ms(const testing_support::CapturedEvent& e, const char* name) {
  const auto text = e.text(name);
  return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

TEST(PreviewLog, DirectConversionLogsItsStagesAndFailuresLogNothing) {
  testing_support::install_log_capture();
  const fs::path dir = fresh("three-d-log");
  // The unnamed stream is closed at the end of this statement, so the text is on disk before the
  // conversion reads it. One facet is enough for a mesh.
  std::ofstream(dir / "part.stl")
      << "solid s\nfacet normal 0 0 1\nvertex 0 0 0\nvertex 1 0 0\nvertex 0 1 0\nendfacet\n"
         "endsolid s\n";
  SilentApp app;
  td::PreviewProgress progress(app, std::make_shared<std::atomic<bool>>(false), {});
  (void)app_events();
  const std::string src = (dir / "part.stl").string();
  ASSERT_TRUE(td::run_direct_conversion(src, (dir / "o.glb").string(), std::nullopt, progress));
  auto events = app_events();
  // Has to stop the test on failure, since the next line indexes the list.
  ASSERT_EQ(events.size(), 1u);
  const auto& e = events[0];
  EXPECT_EQ(e.level, qm2::logging::Level::Info);
  EXPECT_EQ(e.text("message"), "3d preview conversion stages");
  EXPECT_EQ(e.text("src"), src);
  // The durations differ from run to run, so their form is checked and not their value.
  for (const char* f : {"load_ms", "build_ms", "write_ms"}) EXPECT_TRUE(is_whole_ms(e, f)) << f;

  // Three bytes that are no STL in either form. The failure comes back in the return value, and
  // the log stays empty.
  std::ofstream(dir / "bad.stl") << "abc";
  ASSERT_FALSE(td::run_direct_conversion((dir / "bad.stl").string(), (dir / "b.glb").string(),
                                         std::nullopt, progress));
  EXPECT_TRUE(app_events().empty());
}

// Runs a fake tool at the place where the conversion looks for usdcat, below the folder passed to
// it, and measures it with a clock the test controls.
TEST(PreviewLog, UsdConversionLogsTheToolsTime) {
  testing_support::install_log_capture();
  const fs::path dir = fresh("three-d-usd-log");
  const std::string json = R"({"meshes":[{"primitives":[{}]}]})";
  std::string glb = "glTF";
  // Appends a 32-bit number with its lowest byte first, as the GLB format demands whatever the
  // machine's own order: 52 becomes the bytes 52, 0, 0, 0.
  auto put = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) glb.push_back(static_cast<char>(v >> (8 * i)));
  };
  put(2);
  // The total length counts the 12-byte file header and the 8-byte chunk header, 20 together, plus
  // the JSON. The JSON here has 32 bytes, which gives 52. A chunk must be a multiple of 4 bytes
  // long, so a changed JSON text may need trailing spaces.
  put(static_cast<std::uint32_t>(20 + json.size()));
  put(static_cast<std::uint32_t>(json.size()));
  glb += "JSON" + json;
  std::ofstream(dir / "tool.glb", std::ios::binary) << glb;
  fs::create_directories(dir / "usd" / "bin");
  fs::create_symlink(QM_FAKE_USDCAT, dir / "usd" / "bin" / "usdcat");
  // Sits beside the link and names the GLB prepared above for the fake tool.
  std::ofstream(dir / "usd" / "bin" / "usdcat.conf") << "glb=" << (dir / "tool.glb").string();
  (void)app_events();
  // Each look moves the time by the 50 ms asked for, and yields a real millisecond so that the
  // tool gets to run.
  struct LookClock final : facilities::runtime::SleepClock {
    // Both the time and the sleeps come from this manual clock, so the logged duration depends on
    // the number of sleeps and not on the speed of the machine.
    facilities::runtime::ManualClock manual;
    facilities::runtime::Clock::time_point now() const override { return manual.now(); }
    bool sleep_for(facilities::runtime::Clock::duration d,
                   const facilities::runtime::CancellationToken& t) override {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      return manual.sleep_for(d, t);
    }
  } clock;
  // No file "in.usdc" is created: the output comes from the fake tool, and the name is needed just
  // for the log.
  auto r = td::run_usd_conversion(
      "in.usdc", (dir / "o.glb").string(), dir / "usd", [] { return false; }, clock);
  ASSERT_TRUE(r) << r.error();
  auto events = app_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, qm2::logging::Level::Info);
  EXPECT_EQ(events[0].text("message"), "3d preview usd conversion");
  EXPECT_EQ(events[0].text("src"), "in.usdc");
  // Whole milliseconds of the injected clock: 50 for every look that found the tool running.
  const auto ms = std::stoull(events[0].text("usdcat_ms"));
  EXPECT_EQ(ms % 50, 0u);
  // Three sleeps must log 150. A tool that has already ended at the first look gives no sleep and
  // 0, which passes both checks.
  EXPECT_EQ(ms, 50 * clock.manual.sleep_count());
}

// Runs each command twice with the same arguments: the first run has to convert, the second has to
// be answered from the cache.
TEST(PreviewLog, CommandsLogConversionsHitsAndTheirTimes) {
  testing_support::install_log_capture();
  const fs::path dir = fresh("three-d-command-log");
  std::ofstream(dir / "part.stl")
      << "solid s\nfacet normal 0 0 1\nvertex 0 0 0\nvertex 1 0 0\nvertex 0 1 0\nendfacet\n"
         "endsolid s\n";
  auto state = std::make_shared<desktop::AppState>();
  state->data_dir = dir / "data";
  // Builds a new call for each run but shares one state, and with it the data folder, which is how
  // the second run can find the result of the first. The body is called directly, without a
  // dispatcher.
  const auto run = [&](const char* command, nlohmann::json extra) {
    desktop::Call call(*desktop::find_command(command));
    call.args = {{"projectId", "00000000-0000-4000-8000-000000000001"},
                 {"relPath", "models/Part.stl"},
                 {"requestId", "00000000-0000-4000-8000-000000000002"},
                 {"absPath", (dir / "part.stl").string()}};
    // Merges the case's own arguments over the common ones; an empty object changes nothing.
    call.args.update(extra);
    call.state = state;
    return call.spec().body(call);
  };
  (void)app_events();
  struct Case {
    const char* command;
    nlohmann::json extra;
    // Compared as a list, so the order of the fields counts as well as their names.
    std::vector<std::string> converted_fields;
  } cases[] = {
      {"three_d_prepare",
       nlohmann::json::object(),
       {"message", "file", "kind", "queued_ms", "total_ms", "glb_bytes"}},
      {"three_d_convert_anim",
       {{"animation", "Take"}},
       {"message", "file", "kind", "animation", "queued_ms", "total_ms", "glb_bytes"}},
  };
  for (const auto& c : cases) {
    auto converted = run(c.command, c.extra);
    ASSERT_TRUE(converted) << converted.error();
    auto events = app_events();
    ASSERT_EQ(events.size(), 2u) << c.command;  // the converter's stages, then the command's
    // Asking for an animation of the same file converts again although the still one is cached, so
    // this second event exists in both cases.
    const auto& e = events[1];
    EXPECT_EQ(e.level, qm2::logging::Level::Info);
    EXPECT_EQ(e.names(), c.converted_fields);
    EXPECT_EQ(e.text("message"), "3d preview converted");
    // The log shows the project's relative path, not the absolute path of the file that was read,
    // whose name is spelled differently here.
    EXPECT_EQ(e.text("file"), "models/Part.stl");
    EXPECT_EQ(e.text("kind"), c.extra.empty() ? "static" : "anim");
    for (const char* f : {"queued_ms", "total_ms", "glb_bytes"})
      EXPECT_TRUE(is_whole_ms(e, f)) << f;
    // The wait in the queue is part of the total, so it can equal it but not exceed it.
    EXPECT_LE(std::stoull(e.text("queued_ms")), std::stoull(e.text("total_ms")));
    EXPECT_EQ(e.text("glb_bytes"), std::to_string(converted->at("glb_bytes").get<std::uint64_t>()));

    ASSERT_TRUE(run(c.command, c.extra));
    auto hit = app_events();
    // A single event means that the converter did not run, as it would have logged its stages too.
    ASSERT_EQ(hit.size(), 1u) << c.command;
    EXPECT_EQ(hit[0].level, qm2::logging::Level::Debug);
    EXPECT_EQ(hit[0].text("message"), "3d preview cache hit");
    EXPECT_EQ(hit[0].text("file"), "models/Part.stl");
    EXPECT_EQ(hit[0].text("animation"), c.extra.empty() ? "<absent>" : "Take");
  }
}

}  // namespace
