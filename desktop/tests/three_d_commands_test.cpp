// The 3D preview commands as the page calls them: real model files converted into the data
// folder's conversions cache, the USD route through a stand-in for `usdcat` (no USD toolchain
// is packaged here), cancellation by request id and the cache's byte budget.

#include "desktop/three_d_commands.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <future>
#include <set>
#include <thread>

#include "desktop/media_cache.hpp"
#include "opened_project.hpp"
#include "testing/eventually.hpp"

namespace {

namespace fs = std::filesystem;

const fs::path kModels = QM_CONVERT3D_DATA;
const char* kStl =
    "solid s\nfacet normal 0 0 1\nvertex 0 0 0\nvertex 1 0 0\nvertex 0 1 0\nendfacet\nendsolid s\n";
const std::vector<std::string> kRigAnimations = {"Rig|Walk", "Rig|Wave"};

std::string new_request_id() {
  return facilities::text::uuid_to_string(facilities::text::uuid_v4());
}

// Waits for a condition that the code under test makes true; conversions under the sanitizer
// may take a while, so it gives up only after a minute.
template <class F>
bool eventually(F&& done) {
  return testing_support::eventually(std::forward<F>(done), std::chrono::minutes(1));
}

nlohmann::ordered_json glb_json(const fs::path& glb) {
  const std::string b = read_file(glb);
  std::uint32_t length = 0;
  if (b.size() < 20) return nullptr;
  std::memcpy(&length, b.data() + 12, 4);
  return nlohmann::ordered_json::parse(b.substr(20, length));
}

// A project whose working tree holds the test's models, open under kId.
struct ModelProject {
  OpenedProject o;
  testing_support::TempDir work{"models"};
  fs::path root = work.path() / "root";

  ModelProject() {
    fs::create_directories(root / "models");
    std::ofstream(root / "models" / "part.stl") << kStl;
    fs::copy_file(kModels / "rig.fbx", root / "models" / "rig.fbx");
    auto project = std::make_shared<ProjectService>();
    project->root = root;
    o.open_as(project);
  }
  fs::path conversions() const { return o.data.path() / "conversions"; }
  std::set<std::string> cache_entries() const {
    std::set<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(conversions(), ec)) out.insert(e.path().filename());
    return out;
  }
  std::expected<json, std::string> prepare(const std::string& rel, const std::string& request,
                                           std::optional<std::string> abs = std::nullopt) {
    json args = project_args({{"relPath", rel}, {"requestId", request}});
    if (abs) args["absPath"] = *abs;
    return o.dispatch("three_d_prepare", args);
  }
  std::expected<json, std::string> anim(const std::string& rel, const std::string& animation,
                                        const std::string& request) {
    return o.dispatch(
        "three_d_convert_anim",
        project_args({{"relPath", rel}, {"animation", animation}, {"requestId", request}}));
  }
  std::vector<testing_support::EmittedEvent> progress_of(const std::string& request) const {
    std::vector<testing_support::EmittedEvent> out;
    for (const auto& e : o.events->events())
      if (e.name == "three_d:progress" && json::parse(e.payload).at("requestId") == request)
        out.push_back(e);
    return out;
  }
  std::string key_of(const std::string& rel, std::optional<std::string> extra = std::nullopt) {
    return *three_d_cache_key(fs::weakly_canonical(root / rel), extra);
  }
};

TEST(ThreeDPrepare, ConvertsOnceAndAnswersLaterRequestsFromTheCache) {
  ModelProject p;
  const std::string request = new_request_id();
  auto first = p.prepare("models/rig.fbx", request);
  ASSERT_TRUE(first) << first.error();
  const std::string key = p.key_of("models/rig.fbx");
  const fs::path preview = p.conversions() / (key + "-static.glb");
  EXPECT_EQ(p.o.last_reply.dump(), R"({"glb_path":")" + preview.string() +
                                       R"(","animations":["Rig|Walk","Rig|Wave"],"glb_bytes":)" +
                                       std::to_string(fs::file_size(preview)) + "}");
  EXPECT_EQ(read_file(p.conversions() / (key + "-manifest.json")), R"(["Rig|Walk","Rig|Wave"])");
  // Only the preview and its manifest stay: the request's temporary output is gone.
  EXPECT_EQ(p.cache_entries(),
            (std::set<std::string>{key + "-static.glb", key + "-manifest.json"}));
  EXPECT_TRUE(glb_json(preview).contains("meshes"));
  // The converter's progress reached the page under the request's id, "writing" last.
  const auto progress = p.progress_of(request);
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(json::parse(progress.back().payload).at("stage"), "writing");

  // An unchanged file is answered from the cache: no conversion, no progress, the same file.
  struct stat before {};
  ::stat(preview.c_str(), &before);
  const std::string again = new_request_id();
  auto second = p.prepare("models/rig.fbx", again);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(*second, *first);
  EXPECT_TRUE(p.progress_of(again).empty());
  struct stat after {};
  ::stat(preview.c_str(), &after);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);

  // The cache outlives the run: a new application state on the same data folder finds it.
  OpenedProject next;
  auto project = std::make_shared<ProjectService>();
  project->root = p.root;
  next.open_as(project);
  next.state->data_dir = p.o.data.path();
  const std::string third = new_request_id();
  auto restarted = next.dispatch(
      "three_d_prepare", project_args({{"relPath", "models/rig.fbx"}, {"requestId", third}}));
  ASSERT_TRUE(restarted) << restarted.error();
  EXPECT_EQ(*restarted, *first);
  EXPECT_TRUE(next.events->events().empty());
}

TEST(ThreeDPrepare, AManifestThatIsGoneOrNotOursConvertsAgainAndKeepsThePreview) {
  ModelProject p;
  ASSERT_TRUE(p.prepare("models/part.stl", new_request_id()));
  const std::string key = p.key_of("models/part.stl");
  const fs::path preview = p.conversions() / (key + "-static.glb");
  const fs::path manifest = p.conversions() / (key + "-manifest.json");
  // A model without animations has an empty list.
  EXPECT_EQ(read_file(manifest), "[]");
  EXPECT_EQ(p.o.last_reply.at("animations").dump(), "[]");
  for (const char* bad : {"", "[1]", "[\"a\"] x", "{}", "[\"\xff\"]", "gone"}) {
    if (std::string_view(bad) == "gone")
      fs::remove(manifest);
    else
      std::ofstream(manifest, std::ios::trunc) << bad;
    struct stat before {};
    ::stat(preview.c_str(), &before);
    const std::string request = new_request_id();
    auto answer = p.prepare("models/part.stl", request);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_FALSE(p.progress_of(request).empty()) << bad;
    struct stat after {};
    ::stat(preview.c_str(), &after);
    EXPECT_EQ(after.st_ino, before.st_ino) << bad;
    EXPECT_EQ(read_file(manifest), "[]") << bad;
    EXPECT_EQ(p.cache_entries(),
              (std::set<std::string>{key + "-static.glb", key + "-manifest.json"}));
  }
  // Whitespace around the array is still a manifest of ours.
  std::ofstream(manifest, std::ios::trunc) << " \r\n\t[ \"Take\" ]\n ";
  const std::string request = new_request_id();
  auto hit = p.prepare("models/part.stl", request);
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->at("animations"), json::array({"Take"}));
  EXPECT_TRUE(p.progress_of(request).empty());
  // A manifest that cannot be written fails the request and leaves no temporary file.
  fs::remove(manifest);
  fs::create_directory(manifest);
  std::ofstream(manifest / "in-the-way") << "x";
  auto blocked = p.prepare("models/part.stl", new_request_id());
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error(), "Is a directory (os error 21)");
  EXPECT_EQ(p.cache_entries(),
            (std::set<std::string>{key + "-static.glb", key + "-manifest.json"}));
}

TEST(ThreeDPrepare, RefusedRequestsLeaveNothingBehind) {
  ModelProject p;
  fs::create_directories(p.work.path() / "outside");
  std::ofstream(p.work.path() / "outside" / "secret.stl") << kStl;
  fs::create_symlink(p.work.path() / "outside", p.root / "models" / "away");
  std::ofstream(p.root / "models" / "notes.txt") << "not a model";
  std::ofstream(p.root / "models" / "broken.stl") << "abc";
  fs::create_directories(p.root / "models" / "folder.stl");
  const std::string missing = fs::weakly_canonical(p.root).string() + "/models/gone.stl";
  struct Case {
    std::string rel;
    std::string error;
  } cases[] = {
      {"models/gone.stl", "stat " + missing + ": No such file or directory (os error 2)"},
      {"../outside/secret.stl", "invalid path: ../outside/secret.stl"},
      {(p.work.path() / "outside" / "secret.stl").string(),
       "invalid path: " + (p.work.path() / "outside" / "secret.stl").string()},
      {"models/away/secret.stl", "invalid path: models/away/secret.stl"},
      // Not a format the converter reads, and no USD toolchain to try.
      {"models/notes.txt", "USD sidecar is not bundled - USD conversion unavailable"},
      {"models/broken.stl", "failed to load file: binary STL too small"},
      {"models/folder.stl", "Is a directory"},
  };
  for (const auto& c : cases) {
    auto r = p.prepare(c.rel, new_request_id());
    ASSERT_FALSE(r) << c.rel;
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(p.o.state->conversion_cancels->size(), 0u) << c.rel;
    std::error_code ec;
    EXPECT_TRUE(fs::is_empty(p.conversions(), ec) || ec) << c.rel;
  }
  auto closed =
      p.o.dispatch("three_d_prepare", {{"projectId", "00000000-0000-4000-8000-000000000001"},
                                       {"relPath", "models/part.stl"},
                                       {"requestId", new_request_id()}});
  EXPECT_EQ(closed.error(), "project 00000000-0000-4000-8000-000000000001 is not open");
  auto bad_id = p.prepare("models/part.stl", "not-a-uuid");
  ASSERT_FALSE(bad_id);
  EXPECT_TRUE(bad_id.error().starts_with("invalid args `requestId` for command `three_d_prepare`"))
      << bad_id.error();
  // A file where the cache folder belongs: the folder's own error, the file kept.
  fs::remove_all(p.conversions());
  std::ofstream(p.conversions()) << "in the way";
  auto blocked = p.prepare("models/part.stl", new_request_id());
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error(), "Not a directory (os error 20)");
  EXPECT_EQ(read_file(p.conversions()), "in the way");
}

TEST(ThreeDPrepare, AnAbsolutePathNeedsNoOpenProjectAndTheRelativeOneChoosesTheConverter) {
  ModelProject p;
  testing_support::TempDir elsewhere{"elsewhere"};
  std::ofstream(elsewhere / "loose.stl") << kStl;
  const std::string abs = (elsewhere / "loose.stl").string();
  auto answer =
      p.o.dispatch("three_d_prepare", {{"projectId", "00000000-0000-4000-8000-000000000001"},
                                       {"relPath", "Loose.STL"},
                                       {"requestId", new_request_id()},
                                       {"absPath", abs}});
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->at("glb_path"),
            (p.conversions() / (*three_d_cache_key(abs, std::nullopt) + "-static.glb")).string());
  // The same file named as a USD file goes the USD way.
  fs::remove_all(p.conversions());
  auto usd = p.prepare("scene.usd", new_request_id(), abs);
  EXPECT_EQ(usd.error(), "USD sidecar is not bundled - USD conversion unavailable");
}

TEST(ThreeDPrepare, ExtensionsTheConverterReadsItself) {
  for (const char* yes : {"a.fbx", "A.OBJ", "x/y.Stl", "m.ply", "scene.GLTF", "a.b.gltf", "1.stl",
                          ".stl", ".gltf", "a.glb", "HERO.GLB"})
    EXPECT_TRUE(is_direct_3d_format(yes)) << yes;
  for (const char* no : {"a.usdz", "a.usd", "stl", "gltf", "glb", "a.stl.bak", "a.gltf2", ""})
    EXPECT_FALSE(is_direct_3d_format(no)) << no;
  EXPECT_EQ(
      three_d_temp_name("00ff", "static",
                        *facilities::text::parse_uuid("5a4b3c2d-1e0f-4a9b-8c7d-6e5f4a3b2c1d")),
      "00ff-static.5a4b3c2d-1e0f-4a9b-8c7d-6e5f4a3b2c1d.tmp.glb");
}

TEST(ThreeDConvertAnim, KeepsTheNamedAnimationInAPreviewOfItsOwn) {
  ModelProject p;
  const std::string request = new_request_id();
  auto wave = p.anim("models/rig.fbx", "Rig|Wave", request);
  ASSERT_TRUE(wave) << wave.error();
  const fs::path out = p.conversions() / (p.key_of("models/rig.fbx", "Rig|Wave") + "-anim.glb");
  EXPECT_EQ(p.o.last_reply.dump(), R"({"glb_path":")" + out.string() + R"(","glb_bytes":)" +
                                       std::to_string(fs::file_size(out)) + "}");
  const auto doc = glb_json(out);
  ASSERT_EQ(doc.at("animations").size(), 1u);
  EXPECT_EQ(doc["animations"][0]["name"], "Rig|Wave");
  EXPECT_FALSE(p.progress_of(request).empty());
  EXPECT_EQ(p.cache_entries(), std::set<std::string>{out.filename()});

  // Asked again: from the cache. Another animation: a preview of its own.
  const std::string again = new_request_id();
  EXPECT_EQ(*p.anim("models/rig.fbx", "Rig|Wave", again), *wave);
  EXPECT_TRUE(p.progress_of(again).empty());
  auto walk = p.anim("models/rig.fbx", "Rig|Walk", new_request_id());
  ASSERT_TRUE(walk) << walk.error();
  EXPECT_NE(walk->at("glb_path"), wave->at("glb_path"));
  EXPECT_EQ(glb_json(walk->at("glb_path").get<std::string>())["animations"][0]["name"], "Rig|Walk");
  // The still preview of the same file is another entry again.
  auto still = p.prepare("models/rig.fbx", new_request_id());
  ASSERT_TRUE(still) << still.error();
  EXPECT_EQ(p.cache_entries().size(), 4u);

  auto outside = p.anim("../x.fbx", "Rig|Wave", new_request_id());
  EXPECT_EQ(outside.error(), "invalid path: ../x.fbx");
}

// A toolchain folder whose bin/usdcat is the stand-in, told what to do by its ".conf" file.
struct FakeUsd {
  fs::path dir;
  fs::path tool() const { return dir / "bin" / "usdcat"; }
  FakeUsd(const fs::path& d, const std::string& conf) : dir(d) {
    fs::create_directories(dir / "bin");
    fs::create_symlink(QM_FAKE_USDCAT, tool());
    std::ofstream(tool().string() + ".conf") << conf;
  }
  int runs() const {
    std::ifstream in(tool().string() + ".runs");
    int n = 0;
    for (std::string l; std::getline(in, l);) ++n;
    return n;
  }
  std::string pid() const {
    std::ifstream in(tool().string() + ".seen");
    std::string line;
    std::getline(in, line);
    return line.substr(4);
  }
};

// A GLB as the tool writes it: one mesh, one animation.
void write_tool_glb(const fs::path& p) {
  std::string j = R"({"asset":{"version":"2.0"},"meshes":[{"primitives":[{"attributes":{}}]}],)"
                  R"("animations":[{"name":"Spin"}]})";
  while (j.size() % 4) j.push_back(' ');
  std::string b = "glTF";
  auto put = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<char>(v >> (8 * i)));
  };
  put(2);
  put(static_cast<std::uint32_t>(20 + j.size()));
  put(static_cast<std::uint32_t>(j.size()));
  b += "JSON" + j;
  std::ofstream(p, std::ios::binary) << b;
}

struct UsdProject : ModelProject {
  fs::path release = work.path() / "release";
  std::unique_ptr<FakeUsd> usd;
  explicit UsdProject(const std::string& extra_conf = "") {
    write_tool_glb(work.path() / "tool.glb");
    usd = std::make_unique<FakeUsd>(
        work.path() / "usd", "glb=" + (work.path() / "tool.glb").string() + "\n" + extra_conf);
    o.state->usd_dir = usd->dir;
    for (const char* name : {"a.usd", "b.usd", "c.usd"}) std::ofstream(root / name) << name;
  }
};

// A binary glTF goes to our own converter, as the text form does: no USD toolchain is needed
// (this one is the rig's still preview, as the converter wrote it); one cut short is refused and
// leaves nothing in the cache.
TEST(ThreeDPrepare, ABinaryGltfIsConvertedWithoutTheUsdToolchain) {
  ModelProject p;
  ASSERT_FALSE(p.o.state->usd_dir);
  auto rig = p.prepare("models/rig.fbx", new_request_id());
  ASSERT_TRUE(rig) << rig.error();
  fs::copy_file(rig->at("glb_path").get<std::string>(), p.root / "models" / "rig.glb");
  std::ofstream(p.root / "models" / "cut.glb") << "glTF";
  fs::remove_all(p.conversions());
  auto answer = p.prepare("models/rig.glb", new_request_id());
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_TRUE(answer->at("animations").is_array());
  EXPECT_GT(answer->at("glb_bytes").get<std::uint64_t>(), 0u);
  fs::remove_all(p.conversions());
  auto cut = p.prepare("models/cut.glb", new_request_id());
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().find("USD"), std::string::npos) << cut.error();
  std::error_code ec;
  EXPECT_TRUE(fs::is_empty(p.conversions(), ec) || ec);
}

TEST(ThreeDPrepare, TheUsdRouteConvertsThroughTheToolAndListsItsAnimations) {
  UsdProject p;
  const std::string request = new_request_id();
  auto answer = p.prepare("a.usd", request);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->at("animations"), json::array({"Spin"}));
  EXPECT_EQ(p.usd->runs(), 1);
  // The tool reports no progress.
  EXPECT_TRUE(p.progress_of(request).empty());
  // The animation variant does not pass its name on: the tool's file as it wrote it.
  auto anim = p.anim("b.usd", "Other", new_request_id());
  ASSERT_TRUE(anim) << anim.error();
  EXPECT_EQ(glb_json(anim->at("glb_path").get<std::string>())["animations"][0]["name"], "Spin");
}

TEST(ThreeDCancel, StopsARunningConversionByItsRequestId) {
  UsdProject p("hang=1\n");
  const std::string request = new_request_id();
  std::expected<json, std::string> result;
  std::thread running([&] { result = p.prepare("a.usd", request); });
  ASSERT_TRUE(eventually([&] { return p.usd->runs() == 1; }));
  // Another id, and one never used, change nothing.
  EXPECT_EQ(*p.o.dispatch("three_d_cancel", {{"requestId", new_request_id()}}), nullptr);
  EXPECT_EQ(p.o.state->conversion_cancels->size(), 1u);
  auto cancelled = p.o.dispatch("three_d_cancel", {{"requestId", request}});
  ASSERT_TRUE(cancelled) << cancelled.error();
  EXPECT_EQ(*cancelled, nullptr);
  running.join();
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, nullptr);
  // The tool is gone, nothing of the request is left, and its id is forgotten.
  EXPECT_FALSE(fs::exists("/proc/" + p.usd->pid()));
  EXPECT_EQ(p.cache_entries(), std::set<std::string>{});
  EXPECT_EQ(p.o.state->conversion_cancels->size(), 0u);
  EXPECT_EQ(p.o.state->conversion_permits.available_permits(), 2u);
  // Cancelling it once more is no error either.
  EXPECT_EQ(*p.o.dispatch("three_d_cancel", {{"requestId", request}}), nullptr);
  EXPECT_FALSE(p.o.dispatch("three_d_cancel", {{"requestId", "nope"}}));
}

TEST(ThreeDCancel, ARequestCancelledWhileQueuedIsAnsweredAtOnceAndNeverConverts) {
  UsdProject p;
  std::ofstream(p.usd->tool().string() + ".conf", std::ios::app)
      << "wait_for=" << p.release.string() << "\n";
  std::expected<json, std::string> a, b, c;
  std::thread ta([&] { a = p.prepare("a.usd", new_request_id()); });
  std::thread tb([&] { b = p.prepare("b.usd", new_request_id()); });
  // Two conversions hold the application's two permits; the third request waits for one.
  ASSERT_TRUE(eventually([&] { return p.usd->runs() == 2; }));
  const std::string queued = new_request_id();
  auto tc = std::async(std::launch::async, [&] { c = p.prepare("c.usd", queued); });
  ASSERT_TRUE(eventually([&] { return p.o.state->conversion_permits.waiter_count() == 1; }));
  EXPECT_EQ(*p.o.dispatch("three_d_cancel", {{"requestId", queued}}), nullptr);
  // Answered at once, while both permits are still held: the cancel ends the wait for one.
  EXPECT_EQ(tc.wait_for(std::chrono::seconds(30)), std::future_status::ready)
      << "the cancelled request waited for a permit";
  EXPECT_EQ(p.o.state->conversion_permits.waiter_count(), 0u);
  EXPECT_EQ(p.usd->runs(), 2);
  std::ofstream(p.release).close();
  ta.join();
  tb.join();
  tc.get();
  ASSERT_TRUE(a) << a.error();
  ASSERT_TRUE(b) << b.error();
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(*c, nullptr);
  EXPECT_EQ(p.usd->runs(), 2);
  EXPECT_EQ(p.cache_entries().size(), 4u);
  EXPECT_FALSE(p.cache_entries().contains(p.key_of("c.usd") + "-static.glb"));
}

// Every thread of the pool the converting bodies wait in is busy, so a request's body stays
// queued until let go. One cancelled meanwhile answers as cancelled once it runs and converts
// nothing; another one queued beside it, not cancelled, converts.
TEST(ThreeDCancel, ARequestCancelledWhileItsBodyQueuesConvertsNothing) {
  for (const std::string command : {"three_d_prepare", "three_d_convert_anim"}) {
    SCOPED_TRACE(command);
    UsdProject p;
    facilities::webview::ManagedValues managed;
    managed.manage(p.o.state);
    std::vector<std::thread> running;
    std::vector<std::function<void()>> queued;
    DispatchContext context;
    context.managed = &managed;
    context.handle = p.o.events;
    context.spawn = [&](std::function<void()> task) { running.emplace_back(std::move(task)); };
    context.spawn_waiting = [&](std::function<void()> task) { queued.push_back(std::move(task)); };
    auto request = [&](const std::string& rel, const std::string& id) {
      json args = project_args({{"relPath", rel}, {"requestId", id}});
      if (command == "three_d_convert_anim") args["animation"] = "Spin";
      return invoke_later(context, command, args);
    };
    const std::string cancelled_id = new_request_id(), kept_id = new_request_id();
    auto cancelled = request("a.usd", cancelled_id);
    auto kept = request("b.usd", kept_id);
    ASSERT_TRUE(cancelled && kept);
    ASSERT_EQ(queued.size(), 2u);
    auto cancel = invoke_later(context, "three_d_cancel", {{"requestId", cancelled_id}});
    ASSERT_TRUE(cancel);
    const InvokeReply cancel_reply = cancel->get();
    EXPECT_TRUE(cancel_reply.first);
    EXPECT_TRUE(cancel_reply.second.is_null());
    for (auto& body : queued) body();
    const InvokeReply answer = cancelled->get();
    EXPECT_TRUE(answer.first) << answer.second.dump();
    EXPECT_TRUE(answer.second.is_null()) << answer.second.dump();
    const InvokeReply converted = kept->get();
    ASSERT_TRUE(converted.first) << converted.second.dump();
    EXPECT_TRUE(converted.second.contains("glb_path")) << converted.second.dump();
    for (auto& t : running) t.join();
    // The tool ran for the kept request only, and the cache holds nothing of the cancelled one.
    EXPECT_EQ(p.usd->runs(), 1);
    const std::string cancelled_key =
        command == "three_d_prepare" ? p.key_of("a.usd") : p.key_of("a.usd", "Spin");
    for (const auto& entry : p.cache_entries())
      EXPECT_FALSE(entry.starts_with(cancelled_key)) << entry;
    EXPECT_EQ(p.o.state->conversion_cancels->size(), 0u);
  }
}

TEST(ThreeDPrepare, EqualRequestsAtOnceShareOneConversion) {
  UsdProject p;
  std::ofstream(p.usd->tool().string() + ".conf", std::ios::app)
      << "wait_for=" << p.release.string() << "\n";
  std::expected<json, std::string> first, second;
  std::thread t1([&] { first = p.prepare("a.usd", new_request_id()); });
  ASSERT_TRUE(eventually([&] { return p.usd->runs() == 1; }));
  std::thread t2([&] { second = p.prepare("a.usd", new_request_id()); });
  // The second has missed the cache and waits for the key's lock.
  const auto lock = p.o.state->media_locks->get_keyed_lock(p.key_of("a.usd") + "-static");
  ASSERT_TRUE(eventually([&] { return lock->waiter_count() == 1; }));
  EXPECT_EQ(p.o.state->conversion_cancels->size(), 2u);
  std::ofstream(p.release).close();
  t1.join();
  t2.join();
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(*first, *second);
  EXPECT_EQ(p.usd->runs(), 1);
}

// Two requests of a.usd at once: the first converting (its tool waits for `release`), the
// second registered behind it, waiting for the key's lock.
struct EqualRequests {
  UsdProject p;
  const std::string first_id = new_request_id(), second_id = new_request_id();
  std::expected<json, std::string> first, second;
  std::future<void> t1, t2;
  bool start() {
    std::ofstream(p.usd->tool().string() + ".conf", std::ios::app)
        << "wait_for=" << p.release.string() << "\n";
    t1 = std::async(std::launch::async, [this] { first = p.prepare("a.usd", first_id); });
    if (!eventually([&] { return p.usd->runs() == 1; })) return false;
    t2 = std::async(std::launch::async, [this] { second = p.prepare("a.usd", second_id); });
    const auto lock = p.o.state->media_locks->get_keyed_lock(p.key_of("a.usd") + "-static");
    return eventually([&] { return lock->waiter_count() == 1; }) &&
           p.o.state->conversion_cancels->size() == 2;
  }
  void release() const { std::ofstream(p.release).close(); }
  ~EqualRequests() {
    release();
    if (t1.valid()) t1.wait();
    if (t2.valid()) t2.wait();
  }
};

TEST(ThreeDPrepare, AnEqualRequestBehindACancelledOneConvertsByItself) {
  EqualRequests r;
  ASSERT_TRUE(r.start());
  ASSERT_TRUE(r.p.o.dispatch("three_d_cancel", {{"requestId", r.first_id}}));
  r.t1.get();
  ASSERT_TRUE(r.first) << r.first.error();
  EXPECT_EQ(*r.first, nullptr);
  // The second finds no preview once it holds the lock and runs the tool itself, under its own
  // id: the first one's cancel does not reach it.
  ASSERT_TRUE(eventually([&] { return r.p.usd->runs() == 2; }));
  EXPECT_EQ(r.p.o.state->conversion_cancels->size(), 1u);
  r.release();
  r.t2.get();
  ASSERT_TRUE(r.second) << r.second.error();
  EXPECT_EQ(r.second->at("animations"), json::array({"Spin"}));
  EXPECT_EQ(r.p.cache_entries(), (std::set<std::string>{r.p.key_of("a.usd") + "-static.glb",
                                                        r.p.key_of("a.usd") + "-manifest.json"}));
}

// The request waiting for an equal one's conversion is cancelled: it is answered at once, while
// the first still converts, and the first is not touched.
TEST(ThreeDCancel, ARequestWaitingForAnEqualOnesConversionIsAnsweredAtOnce) {
  EqualRequests r;
  ASSERT_TRUE(r.start());
  ASSERT_TRUE(r.p.o.dispatch("three_d_cancel", {{"requestId", r.second_id}}));
  EXPECT_EQ(r.t2.wait_for(std::chrono::seconds(30)), std::future_status::ready)
      << "the cancelled request waited for the key's lock";
  EXPECT_EQ(r.p.usd->runs(), 1);
  r.release();
  r.t1.get();
  r.t2.get();
  ASSERT_TRUE(r.second) << r.second.error();
  EXPECT_EQ(*r.second, nullptr);
  ASSERT_TRUE(r.first) << r.first.error();
  EXPECT_EQ(r.first->at("animations"), json::array({"Spin"}));
  EXPECT_EQ(r.p.usd->runs(), 1);
}

// Sparse files: their sizes count for the budget without using the disk.
void sized_file(const fs::path& p, std::uint64_t size, int hours_ago) {
  std::ofstream(p).close();
  fs::resize_file(p, size);
  fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::hours(hours_ago));
}

TEST(ThreeDPrepare, AConversionThatTakesTheCacheOverTwoGibibytesPrunesTheOldest) {
  // What one conversion of the model adds: its preview and its manifest "[]".
  std::uint64_t added = 0;
  {
    ModelProject probe;
    ASSERT_TRUE(probe.prepare("models/part.stl", new_request_id()));
    for (const auto& name : probe.cache_entries())
      added += fs::file_size(probe.conversions() / name);
  }
  for (const std::uint64_t over : {0ull, 1ull}) {
    ModelProject p;
    fs::create_directories(p.conversions());
    const std::uint64_t oldest = 1ull << 30;
    sized_file(p.conversions() / "0000000000000001-static.glb", oldest, 3);
    sized_file(p.conversions() / "0000000000000002-static.glb",
               kConversionsBudget + over - oldest - added, 2);
    // Work in progress is neither counted nor removed.
    sized_file(p.conversions() / "0000000000000003-static.0.tmp.glb", 3ull << 30, 4);
    // Nor are the skeletal previews' folder and what it holds.
    fs::create_directories(p.conversions() / "spine-previews" / "k");
    sized_file(p.conversions() / "spine-previews" / "k" / "a.skel", 1ull << 30, 5);
    ASSERT_TRUE(p.prepare("models/part.stl", new_request_id()));
    std::uint64_t total = 0;
    for (const auto& name : p.cache_entries())
      if (name.find(".tmp.") == std::string::npos && name != "spine-previews")
        total += fs::file_size(p.conversions() / name);
    const bool pruned = over == 1;
    EXPECT_EQ(fs::exists(p.conversions() / "0000000000000001-static.glb"), !pruned) << over;
    EXPECT_TRUE(fs::exists(p.conversions() / "0000000000000002-static.glb"));
    EXPECT_TRUE(fs::exists(p.conversions() / "0000000000000003-static.0.tmp.glb"));
    EXPECT_TRUE(fs::exists(p.conversions() / "spine-previews" / "k" / "a.skel"));
    EXPECT_TRUE(fs::exists(p.conversions() / (p.key_of("models/part.stl") + "-static.glb")));
    if (pruned)
      EXPECT_LE(total, 1'717'986'918u);
    else
      EXPECT_EQ(total, kConversionsBudget);
  }
}

}  // namespace
