#include "desktop/three_d.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

namespace {
namespace fs = std::filesystem;
namespace td = desktop::three_d;
using Json = nlohmann::ordered_json;

// Keeps each emitted event as a name and payload pair, in order of arrival, so tests can count
// events and compare exact JSON text. Emitting always succeeds, and there is no resource folder.
class RecordingApp : public qm2::operations::AppHandle {
 public:
  std::vector<std::pair<std::string, std::string>> events;
  std::expected<void, std::string> emit(std::string_view name, std::string payload) override {
    events.emplace_back(std::string(name), std::move(payload));
    return {};
  }
  std::optional<fs::path> resource_dir() const override { return std::nullopt; }
};

// Byte i holds i * 17, which is 0x11 times i, so the sixteen bytes run 00, 11, 22 up to ff (15 *
// 17 = 255, the largest value that fits). Every expected payload spells this id out as
// 00112233-4455-6677-8899-aabbccddeeff.
facilities::text::Uuid test_id() {
  facilities::text::Uuid id{};
  for (std::size_t i = 0; i < id.bytes.size(); ++i) id.bytes[i] = static_cast<std::uint8_t>(i * 17);
  return id;
}

// The generator is static, so it is seeded once per process and each later call draws a new
// number. The random suffix keeps repeated or parallel runs from meeting each other's files.
fs::path temp_dir(const std::string& name) {
  static std::mt19937_64 rng(std::random_device{}());
  fs::path d = fs::temp_directory_path() / ("qm2-three-d-" + name + std::to_string(rng()));
  fs::create_directories(d);
  return d;
}

// The stream is a temporary that closes at the end of the statement, so the text is on disk before
// the function returns and the code under test can open the file at once.
void write(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

// A file that cannot be opened gives an empty vector, not an error.
std::vector<std::uint8_t> read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(PreviewProgress, ThrottlesWithinAStageOnTheInjectedClock) {
  // Each advance counts from the previous step, not from the last event sent. The third step is
  // therefore 70 ms after the first report and still silent, because 0.101 and 0.10 are both 10
  // percent: within a stage, time and a new percent are both needed.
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
    // The running total is checked after every step, so a wrong event is caught at the step that
    // caused it, and the fraction is printed to identify that step.
    EXPECT_EQ(app.events.size(), expected) << s.fraction;
  }
  EXPECT_EQ(app.events[0].first, "three_d:progress");
  // The last event is the 1.7 report, as the 1.0 after it was held back. Clamping serves only the
  // throttle's comparison; the payload carries the fraction as it was given.
  EXPECT_EQ(
      app.events.back().second,
      R"({"requestId":"00112233-4455-6677-8899-aabbccddeeff","stage":"building","fraction":1.7})");
}

// Fractions go out unclamped and in short form: 0.1f must print as 0.1, not as the longer digits
// it gets when widened to double. JSON has no NaN, so that becomes null.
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

// One triangle in the text form of STL, without the usual "outer loop" and "endloop" lines; the
// conversion is expected to accept it all the same.
const char* kStl =
    "solid s\nfacet normal 0 0 1\nvertex 0 0 0\nvertex 1 0 0\nvertex 0 1 0\nendfacet\nendsolid s\n";

TEST(DirectConversion, ConvertsReportsAndCancels) {
  const fs::path dir = temp_dir("direct");
  write(dir / "part.stl", kStl);
  RecordingApp app;
  auto flag = std::make_shared<std::atomic<bool>>(false);
  // The progress object shares this flag with the test, so storing true in it later cancels the
  // next conversion without building a new object.
  td::PreviewProgress progress(app, flag, test_id());
  auto names = td::run_direct_conversion((dir / "part.stl").string(), (dir / "out.glb").string(),
                                         std::nullopt, progress);
  ASSERT_TRUE(names) << names.error();
  EXPECT_TRUE(names->empty());
  EXPECT_TRUE(fs::exists(dir / "out.glb"));
  // A small direct conversion sends exactly one event, the start of the writing stage at fraction
  // 0.
  ASSERT_EQ(app.events.size(), 1u);
  EXPECT_NE(app.events[0].second.find(R"("stage":"writing","fraction":0)"), std::string::npos);
  flag->store(true);
  auto cancelled = td::run_direct_conversion((dir / "part.stl").string(), (dir / "c.glb").string(),
                                             std::nullopt, progress);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error(), "conversion cancelled");
  write(dir / "bad.stl", "abc");
  // The flag must be lowered again, or the broken file would report the cancellation instead of
  // its own load error.
  flag->store(false);
  auto bad = td::run_direct_conversion((dir / "bad.stl").string(), (dir / "b.glb").string(),
                                       std::nullopt, progress);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "failed to load file: binary STL too small");
}

// Builds a GLB: a 12-byte header (magic, version 2, total length), an 8-byte chunk header (JSON
// length and type), the JSON padded with spaces to a multiple of four, then `after` unchanged. For
// "{}" the JSON grows to 4 bytes and the total is 24. Anything in `after` must bring its own chunk
// header, since none is added here.
std::vector<std::uint8_t> glb_of(const std::string& json, const std::vector<std::uint8_t>& after) {
  std::string j = json;
  while (j.size() % 4) j.push_back(' ');
  std::vector<std::uint8_t> b;
  auto put = [&](std::uint32_t v) {
    // GLB integers are little-endian, so the lowest byte goes first whatever the host's byte
    // order.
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

// The JSON length sits at offset 12 and the text starts at 20, so the input must hold at least
// that much. Padding spaces are harmless to the parser. The ordered JSON type keeps keys in file
// order, which lets the tests compare dumped text exactly.
Json json_of(const std::vector<std::uint8_t>& b) {
  std::uint32_t jl;
  std::memcpy(&jl, b.data() + 12, 4);
  return Json::parse(b.begin() + 20, b.begin() + 20 + jl);
}

TEST(FixUsdGlb, RepairsSkinnedNodesAndSamplersAndKeepsTheBinaryBytes) {
  const fs::path dir = temp_dir("fix");
  // A complete binary chunk: length 8, the type "BIN" with a zero byte, then eight data bytes.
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
  // Only the integer 9729 is replaced; the same value written as 9729.0 stays, and a sampler
  // without a filter does not gain one.
  EXPECT_EQ(j["samplers"].dump(), R"([{"minFilter":9987},{"minFilter":9729.0},{}])");
  // Node 3 has a "skin" key, and even a null one counts. It is taken out of node 0's children, and
  // a children list that is empty, whether by this removal or from the start, is dropped
  // altogether.
  EXPECT_FALSE(j["nodes"][0].contains("children"));
  EXPECT_FALSE(j["nodes"][1].contains("children"));
  // The skinned node also loses its own translation and matrix, leaving only the skin.
  EXPECT_EQ(j["nodes"][3].dump(), R"({"skin":null})");
  // Node 3 becomes a root of scene 0, which reached it through node 0. Scene 1 already lists it
  // and gets no duplicate, and the scene without a node list stays as it was.
  EXPECT_EQ(j["scenes"].dump(), R"([{"nodes":[0,3]},{"nodes":[3]},{}])");
  ASSERT_GE(b.size(), tail.size());
  // The JSON changes length, so the binary chunk may move, but its header and data must stay
  // identical at the end of the file.
  EXPECT_EQ(std::vector<std::uint8_t>(b.end() - static_cast<long>(tail.size()), b.end()), tail);
  std::uint32_t total;
  std::memcpy(&total, b.data() + 8, 4);
  // The total length in the header has to be rewritten to match the new file size.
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
    // Only the start is compared, because the JSON parse error goes on with the parser's own
    // wording.
    EXPECT_TRUE(r.error().starts_with(c.error)) << r.error();
    // A refused file must be left byte for byte as it was.
    EXPECT_EQ(read(dir / "x.glb"), c.bytes);
  }
  auto cut = glb_of("{}", {});
  // Byte 12 is the low byte of the JSON length, so the chunk now claims 200 bytes in a 24-byte
  // file.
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
  // The fallback number is the position counted from 1, so the second entry becomes "Animation 2".
  // A name that is present but empty is kept as it is.
  EXPECT_EQ(*names, (std::vector<std::string>{"Walk", "Animation 2", ""}));
  write_bytes(dir / "b.glb", glb_of("[1]", {}));
  // A JSON root that is not an object simply has no animations, whereas a missing file is an
  // error.
  EXPECT_TRUE(td::read_glb_animation_names((dir / "b.glb").string())->empty());
  EXPECT_FALSE(td::read_glb_animation_names((dir / "missing.glb").string()));
}

// A toolchain folder whose bin/usdcat is our stand-in, told what to do by its ".conf" file.
struct FakeToolchain {
  fs::path dir;
  fs::path tool() const { return dir / "bin" / "usdcat"; }
  explicit FakeToolchain(const fs::path& d, const std::string& conf) : dir(d) {
    fs::create_directories(dir / "bin");
    fs::create_symlink(QM_FAKE_USDCAT, tool());
    write(fs::path(tool().string() + ".conf"), conf);
  }
  // What the stand-in saw: "pid", "arg" and "env" lines.
  std::multimap<std::string, std::string> seen() const {
    // "arg" and "env" occur many times, hence a multimap. Entries with equal keys keep their
    // insertion order, so arguments come back in the order they were recorded.
    std::multimap<std::string, std::string> out;
    std::ifstream in(tool().string() + ".seen");
    std::string line;
    while (std::getline(in, line)) {
      // The split is at the first '=', so "env=PATH=/x" gives the key "env" and the value
      // "PATH=/x".
      auto eq = line.find('=');
      out.emplace(line.substr(0, eq), line.substr(eq + 1));
    }
    return out;
  }
  bool started() const { return fs::exists(tool().string() + ".seen"); }
};

// True while `pid` is a process of ours, zombie included.
bool process_exists(const std::string& pid) { return fs::exists("/proc/" + pid); }

// True while `pid` runs; a dead process that is not our child waits for its own reaper.
bool process_runs(const std::string& pid) {
  std::ifstream in("/proc/" + pid + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The state letter stands two characters after the ')' that closes the process name; in "12 (sh)
  // S 1" the bracket is at 6 and the state at 8. Searching from the end copes with names that
  // contain brackets. For a process that is gone the text is empty, nothing is found, and the
  // answer is false.
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// Gives the repair one of each thing to act on: a primitive to pass the geometry check, a sampler
// to change, a skinned child to move to the scene, and an unnamed animation for the numbered
// fallback.
const char* kUsdGlbJson =
    R"({"asset":{"version":"2.0"},"meshes":[{"primitives":[{"attributes":{}}]}],)"
    R"("samplers":[{"minFilter":9729}],"nodes":[{"children":[1]},{"skin":0,"scale":[2,2,2]}],)"
    R"("scenes":[{"nodes":[0]}],"animations":[{"name":"Walk"},{}]})";

bool never_cancelled() { return false; }

TEST(UsdConversion, ConvertsThroughTheToolAndRepairsItsGlb) {
  const fs::path dir = temp_dir("usd-ok");
  const std::vector<std::uint8_t> bin = {4, 0, 0, 0, 'B', 'I', 'N', 0, 9, 8, 7, 6};
  write_bytes(dir / "tool.glb", glb_of(kUsdGlbJson, bin));
  FakeToolchain kit(dir / "usd", "glb=" + (dir / "tool.glb").string() + "\n");
  const std::string out = (dir / "out.glb").string();
  auto names = td::run_usd_conversion((dir / "scene.usdz").string(), out, kit.dir, never_cancelled);
  ASSERT_TRUE(names) << names.error();
  EXPECT_EQ(*names, (std::vector<std::string>{"Walk", "Animation 2"}));
  const auto b = read(out);
  EXPECT_EQ(std::vector<std::uint8_t>(b.end() - static_cast<long>(bin.size()), b.end()), bin);
  const Json j = json_of(b);
  EXPECT_EQ(j["samplers"][0]["minFilter"], 9987);
  EXPECT_EQ(j["scenes"][0]["nodes"].dump(), "[0,1]");

  const auto seen = kit.seen();
  std::vector<std::string> args;
  for (auto [it, end] = seen.equal_range("arg"); it != end; ++it) args.push_back(it->second);
  EXPECT_EQ(args,
            (std::vector<std::string>{(dir / "scene.usdz").string(), "--flatten", "-o", out}));
  // The environment is compared as a whole, so a variable leaking in from the test process would
  // fail the test. A set is used because order does not matter, and the tree mark variable is left
  // out because it is added for process tracking.
  std::set<std::string> env;
  for (auto [it, end] = seen.equal_range("env"); it != end; ++it) {
    if (!it->second.starts_with(std::string(facilities::process::Child::kTreeMarkVariable) + "="))
      env.insert(it->second);
  }
  const std::string u = kit.dir.string();
  std::set<std::string> expected = {
      "PATH=" + u + "/bin:" + u + "/lib:" + u + "/python310:/usr/local/bin:/usr/bin:/bin",
      "LD_LIBRARY_PATH=" + u + "/lib"};
  // TMPDIR is handed on only when the test process has it, so the expectation depends on where the
  // test runs.
  if (const char* t = std::getenv("TMPDIR")) expected.insert(std::string("TMPDIR=") + t);
  EXPECT_EQ(env, expected);
  // Even a zombie would still have a /proc entry, so this shows that the tool was reaped before
  // the call returned.
  EXPECT_FALSE(process_exists(seen.find("pid")->second));
}

std::string stand_in_stderr(int count) {
  std::string s;
  for (int i = 0; i < count; ++i) {
    if (i % 2 == 0)
      s += "\xc3\xa9";
    else
      s.push_back(static_cast<char>('0' + (i / 2) % 10));
  }
  return s;
}

TEST(UsdConversion, FailuresOfTheToolQuoteItsExitAndTheTailOfItsErrors) {
  const fs::path dir = temp_dir("usd-fail");
  write_bytes(dir / "tool.glb", glb_of(kUsdGlbJson, {}));
  const std::string glb = "glb=" + (dir / "tool.glb").string() + "\n";
  // The last 300 characters of 1000, each "é" one character: 150 of two bytes, 150 digits.
  const auto last_300 = [](const std::string& s) { return s.substr(s.size() - 450); };
  // Exit code 0 without an output file is still a failure, and so is a nonzero exit with a usable
  // one. Invalid UTF-8 leaves the quoted text empty. In the last case the tool succeeds, so the
  // repair's refusal is reported and the tool's error text is not quoted.
  struct Case {
    std::string conf;
    std::string error;
  } cases[] = {
      {"exit=0\nstderr_text=no prims\n", "usdcat failed (exit: exit code: 0): no prims"},
      {glb + "exit=3\nstderr_chars=1000\n",
       "usdcat failed (exit: exit code: 3): " + last_300(stand_in_stderr(1000))},
      {"exit=2\nstderr_invalid=1\n", "usdcat failed (exit: exit code: 2): "},
      {"signal=9\nstderr_text=x\n", "usdcat failed (exit: signal 9): x"},
      // A very long stream is read while the tool runs and only its tail is kept.
      {"exit=1\nstderr_chars=2000001\n",
       "usdcat failed (exit: exit code: 1): " + last_300(stand_in_stderr(2000001))},
      {"stderr_text=empty stage\nglb=" + (dir / "empty.glb").string() + "\n",
       "the USD stage flattened to no geometry - referenced layers or textures are probably not "
       "available locally"},
  };
  // The table above only names this file; it has to exist before the loop starts the tool.
  write_bytes(dir / "empty.glb", glb_of(R"({"meshes":[]})", {}));
  int n = 0;
  for (const auto& c : cases) {
    // A folder per case keeps an earlier case's output or record from being taken for this one's.
    FakeToolchain kit(dir / ("usd" + std::to_string(n++)), c.conf);
    const fs::path out = kit.dir / "out.glb";
    auto r = td::run_usd_conversion("in.usd", out.string(), kit.dir, never_cancelled);
    ASSERT_FALSE(r) << c.conf;
    EXPECT_EQ(r.error(), c.error) << c.conf;
    EXPECT_FALSE(process_exists(kit.seen().find("pid")->second)) << c.conf;
  }
}

TEST(UsdConversion, RefusedBeforeTheToolStarts) {
  const fs::path dir = temp_dir("usd-refused");
  auto absent =
      td::run_usd_conversion("a.usd", (dir / "o.glb").string(), std::nullopt, never_cancelled);
  EXPECT_EQ(absent.error(), "USD sidecar is not bundled - USD conversion unavailable");
  // The folder becomes part of PATH, where ':' separates entries, so such a name would be split in
  // two. The missing record file shows that the refusal came before any start.
  FakeToolchain colon(dir / "tool:chain", "");
  auto r = td::run_usd_conversion("a.usd", (dir / "o.glb").string(), colon.dir, never_cancelled);
  EXPECT_EQ(r.error(), "path segment contains `:`");
  EXPECT_FALSE(colon.started());
  // A folder without the tool: the start fails with the system's reason.
  fs::create_directories(dir / "empty" / "bin");
  auto missing =
      td::run_usd_conversion("a.usd", (dir / "o.glb").string(), dir / "empty", never_cancelled);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("usdcat spawn: ")) << missing.error();
}

TEST(UsdConversion, EnvironmentLeavesOutAnUnsetTemporaryFolder) {
  auto env = td::usdcat_environment("/opt/usd", std::nullopt);
  ASSERT_TRUE(env);
  ASSERT_EQ(env->size(), 2u);
  EXPECT_EQ((*env)[0].name, "PATH");
  EXPECT_EQ((*env)[1].name, "LD_LIBRARY_PATH");
  auto with = td::usdcat_environment("/opt/usd", "/tmp/x");
  ASSERT_EQ(with->size(), 3u);
  EXPECT_EQ(*(*with)[2].value, "/tmp/x");
}

TEST(UsdConversion, ExitStatusTexts) {
  using facilities::process::ExitStatus;
  EXPECT_EQ(td::exit_status_text(ExitStatus{0, std::nullopt}), "exit code: 0");
  EXPECT_EQ(td::exit_status_text(ExitStatus{255, std::nullopt}), "exit code: 255");
  // As an int this value is negative, and it is shown as eight hex digits, while ordinary codes
  // such as 255 stay decimal.
  EXPECT_EQ(td::exit_status_text(ExitStatus{static_cast<int>(0xc0000005u), std::nullopt}),
            "exit code: 0xc0000005");
  EXPECT_EQ(td::exit_status_text(ExitStatus{std::nullopt, 15}), "signal 15");
}

TEST(UsdConversion, ErrorTailCountsCharactersAndDropsInvalidStreams) {
  // One invalid sequence anywhere empties the whole text, including valid chunks before it, as
  // with "ok" followed by 0xff. The last case has 299 + 1 + 1 = 301 characters, so exactly one "a"
  // falls off the front and the three-byte sign counts once.
  struct Case {
    std::vector<std::string> chunks;
    std::string text;
  } cases[] = {
      {{"abc"}, "abc"},
      // A character split across two reads is still one character.
      {{"x\xc3", "\xa9y"}, "x\xc3\xa9y"},
      {{"ok", "\xff"}, ""},
      {{"\xc0\xaf"}, ""},          // overlong
      {{"\xed\xa0\x80"}, ""},      // surrogate
      {{"\xf4\x90\x80\x80"}, ""},  // beyond U+10FFFF
      {{"cut \xe2\x82"}, ""},      // ends inside a character
      {{std::string(299, 'a') + "\xe2\x82\xac" + "b"},
       std::string(298, 'a') + "\xe2\x82\xac" + "b"},
  };
  for (const auto& c : cases) {
    td::ErrorTail tail;
    for (const auto& ch : c.chunks) tail.append(ch);
    EXPECT_EQ(tail.text(), c.text);
  }
}

TEST(UsdConversion, CancelEndsTheToolAndItsChildAndReapsIt) {
  const fs::path dir = temp_dir("usd-cancel");
  FakeToolchain kit(dir / "usd", "hang=child\n");
  // Cancelled once the tool has started its child (it may take a moment).
  auto cancel = [&] { return fs::exists(kit.tool().string() + ".child"); };
  auto r = td::run_usd_conversion("a.usd", (dir / "o.glb").string(), kit.dir, cancel);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "cancelled");
  EXPECT_FALSE(process_exists(kit.seen().find("pid")->second));
  // The child it left in a group of its own, holding the error pipe, is gone too.
  std::string child_pid;
  std::ifstream(kit.tool().string() + ".child") >> child_pid;
  ASSERT_FALSE(child_pid.empty());
  // The test is not this process's parent and cannot reap it, so a zombie is accepted here, unlike
  // for the tool itself.
  EXPECT_FALSE(process_runs(child_pid));
}

TEST(UsdConversion, TimesOutAtTheFirstLookAfterTheLimit) {
  const fs::path dir = temp_dir("usd-timeout");
  FakeToolchain kit(dir / "usd", "hang=1\n");
  facilities::runtime::ManualClock clock;
  // The manual clock moves 50 ms with every look, so the limit comes at once; each look first
  // waits for the tool to have started, so that the one ended is really running.
  auto started = [&] {
    // The wait uses real time, since the manual clock does not measure how long the tool takes to
    // start. The 60 s cap keeps the test from hanging if it never does.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!kit.started() && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
    // The callback never asks for cancellation, so only the time limit can end the run.
    return false;
  };
  auto r = td::run_usd_conversion("a.usd", (dir / "o.glb").string(), kit.dir, started, clock);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "usd conversion timed out");
  // 180 s is still within: the run ends at the look after it.
  EXPECT_EQ(clock.sleep_count(), 3601u);
  EXPECT_FALSE(process_exists(kit.seen().find("pid")->second));
}

}  // namespace
