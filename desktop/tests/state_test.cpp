/*
 * Tests the program's start and the state it builds, from short ids, project lookup and background
 * tasks to snapshot files, tool folders and the stores below the data folder. Several tests steer
 * the code through environment variables, which belong to the whole process, so tests that use the
 * same variable must not run at once in one process. One test starts this same binary twice as
 * child processes to race two program starts. The last part saves snapshots of several open
 * projects and checks that one failure does not stop the others.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>

#include <fstream>
#include <set>
#include <thread>

#include <facilities/process/child.hpp>
#include <facilities/process/command.hpp>
#include <facilities/runtime/spawn.hpp>
#include <facilities/sql/sql.hpp>
#include <testing/temp_dir.hpp>

#include "desktop/app_state.hpp"
#include "desktop/extractor_registration.hpp"
#include "desktop/startup.hpp"
#include "desktop/tools_env.hpp"
#include "facilities/image/image.hpp"
#include "fake_service.hpp"

namespace {

using namespace desktop;
using facilities::text::parse_uuid;

// The counter is written in base 32, five bits a letter, lowest first: 5 is "f", and 32 is 0 then
// 1, so "ab" padded with "a". Six letters hold 30 bits: 2^30 - 1 is all "7", the digit for 31, and
// 2^30 starts again at "aaaaaa".
TEST(ShortIds, CounterEncoding) {
  EXPECT_EQ(short_id_for(0), "aaaaaa");
  EXPECT_EQ(short_id_for(1), "baaaaa");
  EXPECT_EQ(short_id_for(5), "faaaaa");
  EXPECT_EQ(short_id_for(32), "abaaaa");
  EXPECT_EQ(short_id_for((1ull << 30) - 1), "777777");
  EXPECT_EQ(short_id_for(1ull << 30), "aaaaaa");
  std::set<std::string> seen;
  std::mutex m;
  std::vector<std::thread> threads;
  // Four threads take 500 ids each; 2000 distinct ones mean none was handed out twice. The lock
  // guards only the set, so new_short_id() itself runs unguarded.
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        auto id = new_short_id();
        std::lock_guard lock(m);
        seen.insert(id);
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(seen.size(), 2000u);
}

TEST(DefaultServer, EnvironmentWinsEvenWhenEmpty) {
  unsetenv("QM2_DEFAULT_SERVER");
  EXPECT_EQ(default_server_url().rfind("https://", 0), 0u);
  // Set but empty is a value of its own and does not fall back to the built-in address.
  setenv("QM2_DEFAULT_SERVER", "", 1);
  EXPECT_EQ(default_server_url(), "");
  setenv("QM2_DEFAULT_SERVER", "http://127.0.0.1:9", 1);
  EXPECT_EQ(default_server_url(), "http://127.0.0.1:9");
  unsetenv("QM2_DEFAULT_SERVER");
}

TEST(Contributions, BuiltInEntriesInOrder) {
  auto all = builtin_contributions();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(
      contribution_json(all[1]).dump(),
      R"({"slot":"sidebar","id":"core.locked_files","label":"Locked Files","component":"LockedFiles","order":10,"path":"/locked-files"})");
  // Without a path the key stays and its value is null.
  Contribution none{"s", "i", "l", "c", -1, std::nullopt};
  EXPECT_EQ(contribution_json(none).dump(),
            R"({"slot":"s","id":"i","label":"l","component":"c","order":-1,"path":null})");
}

TEST(ProjectLookup, RefusalTexts) {
  AppState state;
  auto id = *parse_uuid("67E55044-10B1-426F-9247-BB680E5FE0C8");
  EXPECT_EQ(lookup_project(state, id).error(),
            "project 67e55044-10b1-426f-9247-bb680e5fe0c8 is not open");
  auto vorn = std::make_shared<ProjectService>();
  vorn->kind = ProjectKind::Vorn;
  state.open_projects.write()->emplace(id, vorn);
  auto found = lookup_project(state, id);
  ASSERT_TRUE(found);
  EXPECT_EQ(require_git_service(**found).error(), "operation not yet supported on Vorn projects");
  EXPECT_TRUE(require_vorn_service(**found));
  ProjectService git;
  EXPECT_EQ(require_vorn_service(git).error(), "this operation is Vorn-only");
}

TEST(ProjectTasks, StopCancelsWaitsAndEmpties) {
  AppState state;
  std::atomic<bool> saw_cancel{false};
  auto id = *parse_uuid("67e55044-10b1-426f-9247-bb680e5fe0c8");
  facilities::runtime::CancellationToken token;
  // The task holds a copy of the token, and copies share one state: cancelling the copy in the map
  // wakes this wait().
  auto handle = facilities::runtime::spawn_blocking([token, &saw_cancel] {
    token.wait();
    saw_cancel = true;
  });
  state.project_tasks.write()->emplace(id, ProjectTask{token, std::move(handle)});
  // The 60 seconds are a limit, not a delay: the task ends as soon as it is cancelled. The result
  // counts the tasks that had not ended by then.
  EXPECT_EQ(stop_project_tasks(state, std::chrono::milliseconds(60'000)), 0u);
  EXPECT_TRUE(saw_cancel);
  EXPECT_TRUE(state.project_tasks.read()->empty());
  EXPECT_EQ(stop_project_tasks(state, std::chrono::milliseconds(0)), 0u);

  // A task that ignores its token is let go at the deadline (here: at once).
  // Shared with the task, which may outlive this test's frame by a moment.
  auto release = std::make_shared<std::atomic<bool>>(false);
  auto stubborn = facilities::runtime::spawn_blocking([release] {
    while (!*release) std::this_thread::yield();
  });
  // The token in the map is a fresh one the task never sees, so cancelling it has no effect on the
  // loop.
  state.project_tasks.write()->emplace(id, ProjectTask{{}, std::move(stubborn)});
  EXPECT_EQ(stop_project_tasks(state, std::chrono::milliseconds(0)), 1u);
  EXPECT_TRUE(state.project_tasks.read()->empty());
  *release = true;
}

TEST(Snapshots, PathAndAtomicWrite) {
  testing_support::TempDir dir;
  auto id = *parse_uuid("67e55044-10b1-426f-9247-bb680e5fe0c8");
  auto path = qm2::core::vcs_cache_path(dir.path(), id, ProjectKind::Vorn);
  EXPECT_EQ(path, dir / "vcs-cache" / "67e55044-10b1-426f-9247-bb680e5fe0c8-vorn.snap");
  EXPECT_EQ(qm2::core::vcs_cache_path(dir.path(), id, ProjectKind::Git).filename(),
            "67e55044-10b1-426f-9247-bb680e5fe0c8-git.snap");
  std::vector<std::uint8_t> body{0x12, 0, 0, 0, 1};
  ASSERT_TRUE(write_snapshot_file(path, body));
  // The length is given because the bytes contain zeros, at which a plain literal would end.
  EXPECT_EQ(dir.read("vcs-cache/67e55044-10b1-426f-9247-bb680e5fe0c8-vorn.snap"),
            std::string("\x12\0\0\0\x01", 5));
  // Each save writes a temporary of its own: what stands at the name another save would have
  // used (here a link to a file outside) is not written through.
  dir.write("victim", "keep");
  // A writer that used this fixed name would follow the link and overwrite victim.
  std::filesystem::create_symlink(dir / "victim", path.string() + ".tmp");
  ASSERT_TRUE(write_snapshot_file(path, std::vector<std::uint8_t>(10, 1)));
  EXPECT_EQ(dir.read("victim"), "keep");
  EXPECT_EQ(std::filesystem::file_size(path), 10u);
  std::filesystem::remove(path.string() + ".tmp");
  // A write that cannot complete (the file size limit stops it) leaves the previous file whole
  // and no temporary behind.
  {
    // RLIMIT_FSIZE covers the whole process, and SIGXFSZ would end it by default. With the signal
    // ignored, a write beyond the limit fails with an error that write_snapshot_file can return:
    // 100 bytes against a limit of 50.
    struct rlimit before {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
    auto* old_handler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = before;
    // Only the soft limit is lowered; the hard one stays, so the old value can be restored without
    // privileges.
    small.rlim_cur = 50;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    // The result is kept and checked after the limit is lifted, so that a report of a failure is
    // not itself cut off.
    const auto failed = write_snapshot_file(path, std::vector<std::uint8_t>(100, 7));
    ::setrlimit(RLIMIT_FSIZE, &before);
    std::signal(SIGXFSZ, old_handler);
    EXPECT_FALSE(failed);
  }
  EXPECT_EQ(std::filesystem::file_size(path), 10u);
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(path.parent_path()))
    names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{path.filename().string()});
}

// The folder of the media-information library as the system's library list names it; none
// when it lists none.
std::optional<std::filesystem::path> listed_mediainfo_dir() {
  // A line of the list reads like "name (type) => path"; the folder is taken from the part behind
  // the arrow.
  FILE* p = ::popen("/sbin/ldconfig -p", "r");
  if (!p) return std::nullopt;
  std::optional<std::filesystem::path> out;
  char line[1024];
  // The space at the end makes the whole name match, not the start of a longer one.
  const std::string name = std::string(kMediaInfoLibrary) + " ";
  while (std::fgets(line, sizeof line, p)) {
    std::string text(line);
    const auto arrow = text.find("=> ");
    if (out || text.find_first_not_of(" \t") == std::string::npos || arrow == std::string::npos)
      continue;
    if (text.substr(text.find_first_not_of(" \t"), name.size()) != name) continue;
    std::string path = text.substr(arrow + 3);
    while (!path.empty() && (path.back() == '\n' || path.back() == ' ')) path.pop_back();
    // Links are resolved, so /lib and /usr/lib compare equal where one points to the other.
    out = std::filesystem::canonical(std::filesystem::path(path).parent_path());
  }
  ::pclose(p);
  return out;
}

TEST(ToolDiscovery, BundleAndEnvironment) {
  testing_support::TempDir dir;
  unsetenv("QM2_F3D_DIR");
  unsetenv("QM2_USD_DIR");
  unsetenv("QM2_MEDIAINFO_DIR");
  auto none = resolve_toolchain(dir.path());
  EXPECT_FALSE(none.f3d_dir);
  EXPECT_FALSE(none.usd_dir);
  dir.write("3d-tools/usd/bin/usdcat", "");
  auto usd_only = resolve_toolchain(dir.path());
  EXPECT_FALSE(usd_only.usd_dir);  // a bundle without the viewer yields neither
  dir.write("3d-tools/f3d/bin/f3d", "");
  auto both = resolve_toolchain(dir.path());
  EXPECT_EQ(both.f3d_dir, dir / "3d-tools" / "f3d" / "bin");
  EXPECT_EQ(both.usd_dir, dir / "3d-tools" / "usd");
  // Values from the environment are taken as they stand, whether empty or naming a folder that is
  // not there, and win over the bundle.
  setenv("QM2_USD_DIR", "", 1);
  setenv("QM2_F3D_DIR", "/does/not/exist", 1);
  auto env = resolve_toolchain(dir.path());
  EXPECT_EQ(env.f3d_dir, std::filesystem::path("/does/not/exist"));
  EXPECT_EQ(env.usd_dir, std::filesystem::path(""));
  unsetenv("QM2_F3D_DIR");
  unsetenv("QM2_USD_DIR");

  // Neither place has one: the system's, where the loader finds one.
  EXPECT_EQ(resolve_mediainfo_dir(dir.path()), listed_mediainfo_dir());
  EXPECT_EQ(resolve_mediainfo_dir(std::nullopt), listed_mediainfo_dir());
  // An empty file is enough: only the name is looked for, and the staged folder now wins over the
  // system's.
  dir.write(std::string("mediainfo/") + kMediaInfoLibrary, "");
  EXPECT_EQ(resolve_mediainfo_dir(dir.path()), dir / "mediainfo");
  // This folder is never created. The staged library from above is still there, yet the answer is
  // none.
  setenv("QM2_MEDIAINFO_DIR", (dir / "empty").c_str(), 1);
  EXPECT_FALSE(resolve_mediainfo_dir(dir.path()));  // set but empty: no fallback
  unsetenv("QM2_MEDIAINFO_DIR");
}

// A RIFF file of 16-bit mono samples, all zero.
std::vector<std::uint8_t> wav_bytes(std::uint32_t rate, std::uint32_t samples) {
  std::vector<std::uint8_t> out;
  // RIFF numbers are little-endian: the lowest byte goes first, 8000 as 40 1F 00 00.
  auto u32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  auto u16 = [&](std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
  };
  auto tag = [&](const char* t) { out.insert(out.end(), t, t + 4); };
  const std::uint32_t data = samples * 2;
  tag("RIFF");
  // The size counts what follows this field: 36 more header bytes and the data.
  u32(36 + data);
  tag("WAVE");
  tag("fmt ");
  // The format block has 16 bytes: format 1 (PCM), one channel, the rate, bytes per second, bytes
  // per sample frame, bits per sample.
  u32(16);
  u16(1);
  u16(1);
  u32(rate);
  u32(rate * 2);
  u16(2);
  u16(16);
  tag("data");
  u32(data);
  out.resize(out.size() + data, 0);
  return out;
}

// Started as a user starts it (no folder named, nothing beside the program), the media facts
// come from the system's library: an image's size, a sound's duration, rate and channels.
TEST(ToolDiscovery, MediaFactsComeFromTheSystemLibraryWhenNothingIsStaged) {
  unsetenv("QM2_MEDIAINFO_DIR");
  if (!listed_mediainfo_dir()) GTEST_SKIP() << "no libmediainfo0v5";
  testing_support::TempDir resources;
  const auto dir = resolve_mediainfo_dir(resources.path());
  ASSERT_EQ(dir, listed_mediainfo_dir());
  std::vector<std::pair<std::string, nlohmann::json>> log;
  auto registry = register_extractors(
      std::nullopt, dir,
      [&](const std::string& m, const nlohmann::json& f) { log.emplace_back(m, f); });
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].first, "MediaInfo metadata extractor registered");
  EXPECT_EQ(log[0].second["loaded"], true);

  auto png = registry->metadata_extractor_for("png");
  ASSERT_TRUE(png);
  facilities::image::Image im{30, 20, facilities::image::Layout::Rgb8,
                              std::vector<std::uint8_t>(30 * 20 * 3, 90)};
  const auto png_bytes = *facilities::image::encode_png(im);
  auto image = png->extract(png_bytes, 256, "png", "");
  ASSERT_TRUE(image) << image.error().display();
  ASSERT_TRUE(image->metadata);
  EXPECT_EQ((*image->metadata)["width"], 30);
  EXPECT_EQ((*image->metadata)["height"], 20);

  auto wav = registry->metadata_extractor_for("wav");
  ASSERT_TRUE(wav);
  auto sound = wav->extract(wav_bytes(8000, 4000), 256, "wav", "");
  ASSERT_TRUE(sound) << sound.error().display();
  ASSERT_TRUE(sound->metadata);
  // 4000 samples at 8000 a second last 0.5 s.
  EXPECT_EQ((*sound->metadata)["duration_s"], 0.5);
  EXPECT_EQ((*sound->metadata)["sample_rate"], 8000);
  EXPECT_EQ((*sound->metadata)["channels"], 1);
}

TEST(Quadrant, ParseAndPlace) {
  // An empty n means the text is refused. One plus sign is allowed; spaces, a minus and fractions
  // are not. 4294967295 is the largest 32-bit value, and one more is refused.
  struct Case {
    const char* text;
    std::optional<std::uint32_t> n;
  } cases[] = {{"3", 3},   {"+1", 1},  {"0", 0},    {"4294967295", 4294967295u},
               {"-1", {}}, {"", {}},   {"1.0", {}}, {"4294967296", {}},
               {"+", {}},  {" 1", {}}, {"1 ", {}},  {"++1", {}}};
  for (const auto& c : cases) EXPECT_EQ(parse_quadrant(c.text), c.n) << '"' << c.text << '"';
  // A quadrant has half the width and height. Here 1 is top right, 3 bottom right and 4 bottom
  // left; odd sizes round down, 1921 to 960.
  auto p3 = quadrant_placement(3, {2560, 1440});
  EXPECT_EQ(p3.size, (facilities::webview::PhysicalSize{1280, 720}));
  EXPECT_EQ(p3.position, (facilities::webview::PhysicalPosition{1280, 720}));
  auto p1 = quadrant_placement(1, {1921, 1080});
  EXPECT_EQ(p1.size, (facilities::webview::PhysicalSize{960, 540}));
  EXPECT_EQ(p1.position, (facilities::webview::PhysicalPosition{960, 0}));
  EXPECT_EQ(quadrant_placement(4, {100, 100}).position,
            (facilities::webview::PhysicalPosition{0, 50}));
}

}  // namespace

namespace {

TEST(InitAppState, OpensTheStoresBelowTheDataFolder) {
  testing_support::TempDir dir;
  const std::string saved = std::getenv("QM2_DATA_DIR") ? std::getenv("QM2_DATA_DIR") : "";
  setenv("QM2_DATA_DIR", (dir / "data").c_str(), 1);
  auto state = desktop::init_app_state({}, std::nullopt);
  ASSERT_TRUE(state) << state.error();
  EXPECT_TRUE(std::filesystem::exists(dir / "data" / "db" / "projects.db"));
  EXPECT_TRUE(std::filesystem::exists(dir / "data" / "thumbnails" / "file-metadata.db"));
  EXPECT_TRUE(std::filesystem::is_directory(dir / "data" / "logs"));
  EXPECT_EQ((*state)->contributions.size(), 3u);
  EXPECT_TRUE((*state)->performance_optimizations->load());
  // Vorn projects open through the real project start.
  EXPECT_TRUE((*state)->start_vorn_project);
  auto columns = (*state)->projects_db->table_columns("projects");
  ASSERT_TRUE(columns);
  EXPECT_TRUE(columns->contains("workspace_id"));
  // A file where the database folder belongs fails the start with the system's text.
  testing_support::TempDir other;
  other.write("data/db", "not a folder");
  setenv("QM2_DATA_DIR", (other / "data").c_str(), 1);
  auto failed = desktop::init_app_state({}, std::nullopt);
  EXPECT_FALSE(failed);
  setenv("QM2_DATA_DIR", saved.c_str(), 1);
}

// Set only in the environment of the children; its presence is what tells a child from an ordinary
// run, which skips.
constexpr const char* kStartChildData = "QM_START_CHILD_DATA";

// One program start in a child of the test below: it waits for its standard input to close, so
// that both children start at once, and reports a failed start on its standard error.
TEST(InitAppStateChild, Starts) {
  const char* data = std::getenv(kStartChildData);
  if (!data) GTEST_SKIP() << "runs as a child";
  setenv("QM2_DATA_DIR", data, 1);
  char byte = 0;
  // read() returns 0 once the parent closes its end; what comes through the pipe is ignored.
  while (::read(0, &byte, 1) > 0) {
  }
  auto state = desktop::init_app_state({}, std::nullopt);
  ASSERT_TRUE(state) << "start failed: " << state.error();
}

// Takes ownership of the descriptor, which closes on return. A read cut short by a signal is
// repeated; the end of the stream and any other error both return what has come so far.
std::string read_to_end(facilities::process::UniqueFd fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

// Two programs started at once on a fresh data folder: each waits for the other's set-up of
// the projects database and the thumbnail cache, both start, and neither takes the other's
// half-made cache for a broken one and deletes it.
TEST(InitAppState, TwoStartsAtOnceOnAFreshDataFolderBothStartAndKeepTheCache) {
  // A race shows only now and then, so the two starts are repeated, each round on a new folder.
  constexpr int kRounds = 30;
  for (int round = 0; round < kRounds; ++round) {
    testing_support::TempDir dir;
    const auto data = dir / "data";
    std::vector<facilities::process::Child> children;
    for (int i = 0; i < 2; ++i) {
      // /proc/self/exe is this test program; the filter below makes the child run the one test
      // that does a start.
      facilities::process::Command cmd(std::filesystem::read_symlink("/proc/self/exe"));
      cmd.arg("--gtest_filter=InitAppStateChild.Starts");
      cmd.set_env(kStartChildData, data.string());
      cmd.stdin_mode = facilities::process::Stdio::Pipe;
      cmd.stdout_mode = facilities::process::Stdio::Null;
      auto child = facilities::process::spawn(cmd);
      ASSERT_TRUE(child) << child.error().message;
      children.push_back(std::move(*child));
    }
    // The write ends are collected first and closed together, which releases both children almost
    // at the same moment.
    std::vector<facilities::process::UniqueFd> go;
    for (auto& child : children) go.push_back(child.take_stdin());
    go.clear();
    for (auto& child : children) {
      // Read to the end before wait(): a child blocked on a full pipe would never exit.
      const std::string errors = read_to_end(child.take_stderr());
      auto status = child.wait();
      ASSERT_TRUE(status);
      EXPECT_TRUE(status->success()) << "round " << round << ": " << errors;
      // A start that takes the cache for broken says "rebuilding"; that must not occur even if
      // both succeed.
      EXPECT_EQ(errors.find("rebuilding"), std::string::npos)
          << "round " << round << ": " << errors;
    }
    // The cache both programs held is the one a later start finds, with its image folder.
    EXPECT_TRUE(std::filesystem::is_directory(data / "thumbnails" / "files")) << round;
    auto cache = facilities::sql::Connection::open(data / "thumbnails" / "file-metadata.db");
    ASSERT_TRUE(cache);
    auto stamp = cache->prepare("SELECT version FROM schema_version WHERE id = 1");
    ASSERT_TRUE(stamp);
    ASSERT_EQ(stamp->step(), true) << round;
    EXPECT_EQ(stamp->integer(0).value_or(0), 13) << round;
    // EXPECT does not leave the loop by itself; one bad round is enough.
    if (::testing::Test::HasFailure()) break;
  }
}

}  // namespace

namespace {

TEST(Snapshots, EveryOpenProjectIsSavedAndAFailureIsReportedAlone) {
  testing_support::TempDir dir;
  desktop::AppState state;
  state.data_dir = dir.path();
  const char* ids[] = {"11111111-1111-4111-8111-111111111111",
                       "22222222-2222-4222-8222-222222222222",
                       "33333333-3333-4333-8333-333333333333"};
  for (int i = 0; i < 3; ++i) {
    auto service = std::make_shared<desktop::ProjectService>();
    // Project 1 is a Vorn one and the others are Git; project 2 has items that fail to serialize.
    service->kind = i == 1 ? desktop::ProjectKind::Vorn : desktop::ProjectKind::Git;
    service->project_text = std::string("project-") + std::to_string(i);
    auto items = std::make_shared<desktop_testing::ByteItems>(
        std::vector<std::uint8_t>{}, i == 2 ? std::optional<std::string>("broken") : std::nullopt);
    if (i == 1) {
      auto fake = std::make_shared<desktop_testing::FakeVorn>();
      fake->items = items;
      service->vorn = fake;
    } else {
      auto fake = std::make_shared<desktop_testing::FakeGit>();
      fake->items = items;
      service->git = fake;
    }
    state.open_projects.write()->emplace(*facilities::text::parse_uuid(ids[i]), service);
  }
  std::FILE* errors = std::tmpfile();
  // Two saved out of three: the failing one is not counted.
  EXPECT_EQ(desktop::save_project_snapshots(state, errors), 2u);
  std::rewind(errors);
  char line[256] = {};
  ASSERT_NE(std::fgets(line, sizeof line, errors), nullptr);
  EXPECT_STREQ(line, "failed to save snapshot for project-2: serialization error: broken\n");
  EXPECT_EQ(std::fgets(line, sizeof line, errors), nullptr);
  std::fclose(errors);
  // Only the first four bytes are compared here, while the Vorn file below must match whole.
  EXPECT_EQ(dir.read(std::string("vcs-cache/") + ids[0] + "-git.snap").substr(0, 4),
            std::string("\x14\0\0\0", 4));
  EXPECT_EQ(dir.read(std::string("vcs-cache/") + ids[1] + "-vorn.snap"),
            std::string("\x12\0\0\0", 4));
  EXPECT_FALSE(std::filesystem::exists(dir / "vcs-cache" / (std::string(ids[2]) + "-git.snap")));
}

}  // namespace
