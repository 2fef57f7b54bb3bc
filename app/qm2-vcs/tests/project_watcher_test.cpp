#include "qm2-vcs/project_watcher.hpp"

#include <gtest/gtest.h>

#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <thread>
#include <vector>

#include "testing/temp_dir.hpp"

namespace qm2::vcs {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

void write(const fs::path& p, const std::string& text = "x") {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// A project folder with a Vorn metadata folder, watched as an opened project watches it.
struct Watched {
  testing_support::TempDir dir{"watched"};
  fs::path meta = dir / ".vorn";
  std::mutex mutex;
  std::vector<Clock::time_point> calls;
  PauseCount pause = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::optional<ProjectWatcher> watcher;
  Watched() {
    write(dir / "scene.txt");
    write(meta / "mutable" / "current");
    write(meta / "store" / "pack" / "p1");
    WatchFilter filter{meta, {"current", "staged"}, {}};
    auto w = start_project_watcher(
        dir.path(), filter,
        [this] {
          std::lock_guard lock(mutex);
          calls.push_back(Clock::now());
        },
        pause);
    EXPECT_TRUE(w) << (w ? "" : w.error());
    if (w) watcher.emplace(std::move(*w));
  }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return calls.size();
  }
  // Waits until `n` callbacks came or `limit` passed.
  bool reaches(std::size_t n, std::chrono::milliseconds limit = 5000ms) {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      if (count() >= n) return true;
      std::this_thread::sleep_for(10ms);
    }
    return count() >= n;
  }
};

struct MattersCase {
  const char* path;
  bool matters;
};

// The filter an opened Vorn project watches with: the two names and no prefix.
TEST(WatchFilter, OutsideTheMetadataFolderEverythingInsideOnlyNamesAndPrefixes) {
  const WatchFilter f{"/p/.vorn", {"current", "staged"}, {}};
  const MattersCase cases[] = {
      {"/p/scene.txt", true},         {"/p/.qm/project.ini", true},
      {"/p/.vornignore", true},       {"/p/.vorn", false},
      {"/p/.vorn/current", true},     {"/p/.vorn/CURRENT", true},
      {"/p/.vorn/Staged", true},      {"/p/.vorn/config.toml", false},
      {"/p/.vorn/staged.tmp", false}, {"/p/.vorn/current/x", false},
      {"/p/.vorn/mutable", false},    {"/p/.vorn/mutable/current", false},
      {"/p/.vorn/MUTABLE/x", false},  {"/p/.vorn/store/current", false},
      {"/p/.vorn-other/x", true},     {"/p/.vornx/current", true},
  };
  for (const MattersCase& c : cases) EXPECT_EQ(change_matters(f, c.path), c.matters) << c.path;
  // A prefix takes in what lies below it, ASCII case ignored, and nothing beside it.
  const WatchFilter prefixed{"/p/.vorn", {"current"}, {"mutable/"}};
  const MattersCase prefix_cases[] = {
      {"/p/.vorn/mutable", false},         {"/p/.vorn/mutable/current", true},
      {"/p/.vorn/MUTABLE/x", true},        {"/p/.vorn/mutablex/y", false},
      {"/p/.vorn/store/mutable/x", false},
  };
  for (const MattersCase& c : prefix_cases)
    EXPECT_EQ(change_matters(prefixed, c.path), c.matters) << c.path;

  std::atomic<std::uint64_t> pause{0};
  using facilities::watch::EventKind;
  using facilities::watch::WatchEvent;
  // The first path unwatched, the second outside: the event matters.
  EXPECT_TRUE(filter_watch_event(
      f, pause, WatchEvent{EventKind::Modify, {"/p/.vorn/config.toml", "/p/a.txt"}}));
  EXPECT_FALSE(
      filter_watch_event(f, pause, WatchEvent{EventKind::Remove, {"/p/.vorn/config.toml"}}));
  EXPECT_TRUE(filter_watch_event(f, pause, WatchEvent{EventKind::Overflow, {"/p"}}));
  pause = 1;
  EXPECT_FALSE(filter_watch_event(f, pause, WatchEvent{EventKind::Overflow, {"/p"}}));
  EXPECT_FALSE(filter_watch_event(f, pause, WatchEvent{EventKind::Create, {"/p/a.txt"}}));
}

TEST(ProjectWatcher, ASaveGivesOneCallbackAfterTheQuietPeriod) {
  Watched w;
  ASSERT_TRUE(w.watcher);
  const auto saved = Clock::now();
  write(w.dir / "scene.txt", "saved");
  ASSERT_TRUE(w.reaches(1));
  EXPECT_GE(w.calls[0] - saved, kWatchQuietPeriod);
  std::this_thread::sleep_for(700ms);
  EXPECT_EQ(w.count(), 1u);
}

TEST(ProjectWatcher, OnlyTheWatchedFilesOfTheMetadataFolderCount) {
  Watched w;
  ASSERT_TRUE(w.watcher);
  // Only the root and the metadata folder: nothing below it can hold a watched name.
  EXPECT_EQ(w.watcher->watch_count(), 2u);
  write(w.meta / "store" / "pack" / "p2");
  write(w.meta / "config.toml");
  write(w.meta / "index" / "x");
  write(w.meta / "mutable" / "current", "moved");
  std::this_thread::sleep_for(800ms);
  EXPECT_EQ(w.count(), 0u);
  write(w.meta / "STAGED");
  ASSERT_TRUE(w.reaches(1));
  std::this_thread::sleep_for(500ms);
  // Another process replacing "current" by a rename.
  pid_t pid = fork();
  if (pid == 0) {
    std::ofstream((w.meta / "current.new").string()) << "rev";
    ::rename((w.meta / "current.new").c_str(), (w.meta / "current").c_str());
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(w.reaches(2));
}

TEST(ProjectWatcher, AStreamOfChangesGivesACallbackAboutEveryTwoSeconds) {
  Watched w;
  ASSERT_TRUE(w.watcher);
  // Another process writes "current" every 100 ms for 5 s and reports when it wrote,
  // so a stall of the writer (a loaded machine) is told apart from an early callback.
  int times[2];
  ASSERT_EQ(::pipe(times), 0);
  const auto start = Clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    ::close(times[0]);
    for (int i = 0; i < 50; ++i) {
      std::ofstream((w.meta / "current").string()) << i;
      const std::int64_t at = Clock::now().time_since_epoch().count();
      if (::write(times[1], &at, sizeof at) != sizeof at) _exit(1);
      ::usleep(100000);
    }
    _exit(0);
  }
  ::close(times[1]);
  ASSERT_TRUE(w.reaches(1, 2500ms));  // the hard limit ends the burst while writes go on
  int status = 0;
  waitpid(pid, &status, 0);
  std::vector<Clock::time_point> writes;
  for (std::int64_t at; ::read(times[0], &at, sizeof at) == sizeof at;)
    writes.push_back(Clock::time_point(Clock::duration(at)));
  ::close(times[0]);
  std::this_thread::sleep_for(1000ms);
  const std::size_t n = w.count();
  ASSERT_FALSE(writes.empty());
  // One callback per hard limit over the writes' span, one for their end, and one more for
  // every pause of the writer as long as the quiet period (a loaded machine stalls it).
  std::size_t pauses = 0;
  for (std::size_t i = 1; i < writes.size(); ++i)
    if (writes[i] - writes[i - 1] >= kWatchQuietPeriod - 100ms) ++pauses;
  const std::size_t most =
      static_cast<std::size_t>((writes.back() - writes.front()) / (kWatchMaxDelay - 200ms)) + 2 +
      pauses;
  EXPECT_GE(n, 2u);
  EXPECT_LE(n, most) << pauses << " pauses in the writes";
  const Clock::time_point first = w.calls[0];
  Clock::duration widest{};
  for (std::size_t i = 1; i < writes.size() && writes[i] < first; ++i)
    widest = std::max(widest, writes[i] - writes[i - 1]);
  // Only a pause in the writes as long as the quiet period may end the burst early.
  if (widest < kWatchQuietPeriod - 100ms) {
    EXPECT_GE(first - start, kWatchMaxDelay - 200ms);
  }
}

TEST(ProjectWatcher, TwentyThousandEventsInOneBurstGiveOneCallback) {
  Watched w;
  ASSERT_TRUE(w.watcher);
  const std::string file = (w.dir / "scene.txt").string();
  for (int i = 0; i < 20000; ++i) ::utimes(file.c_str(), nullptr);
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(w.count(), 1u);
}

TEST(ProjectWatcher, HeldGuardsDropChangesUntilTheLastIsReleased) {
  Watched w;
  ASSERT_TRUE(w.watcher);
  WatchPauseHook hook(w.pause);
  {
    auto outer = hook.pause();
    {
      auto inner = hook.pause();
      write(w.dir / "during.txt");
    }
    write(w.dir / "during2.txt");
    std::this_thread::sleep_for(800ms);
    EXPECT_EQ(w.count(), 0u);
  }
  EXPECT_EQ(w.pause->load(), 0u);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(w.count(), 0u);  // nothing replayed
  write(w.dir / "after.txt");
  EXPECT_TRUE(w.reaches(1));
}

TEST(ProjectWatcher, AnIdleProjectGivesNoCallback) {
  Watched w;
  ASSERT_TRUE(w.watcher);
  std::this_thread::sleep_for(5s);
  EXPECT_EQ(w.count(), 0u);
}

TEST(ProjectWatcher, ReleasingDuringABurstCallsNothing) {
  Watched w;
  ASSERT_TRUE(w.watcher);
  write(w.dir / "burst.txt");
  std::this_thread::sleep_for(100ms);
  w.watcher.reset();
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(w.count(), 0u);
}

TEST(ProjectWatcher, AMissingRootFailsAndAMetadataFolderMadeLaterIsFilteredByItsPath) {
  testing_support::TempDir dir;
  auto missing = start_project_watcher(
      dir / "gone", WatchFilter{dir / "gone" / ".vorn", {}, {}}, [] {}, nullptr);
  ASSERT_FALSE(missing);
  EXPECT_FALSE(missing.error().empty());
  // A metadata folder that does not exist yet keeps its given path, which canonical paths on
  // this system share: it filters once it appears.
  std::atomic<int> calls{0};
  auto w = start_project_watcher(
      dir.path(), WatchFilter{dir / ".vorn", {"current"}, {}}, [&] { ++calls; }, nullptr);
  ASSERT_TRUE(w);
  write(dir / ".vorn" / "config.toml");
  for (int i = 0; i < 300 && calls == 0; ++i) std::this_thread::sleep_for(10ms);
  const int after_creation = calls.load();  // the folder's own creation is outside it
  EXPECT_LE(after_creation, 1);
  write(dir / ".vorn" / "config.toml", "again");
  std::this_thread::sleep_for(700ms);
  EXPECT_EQ(calls.load(), after_creation);
  write(dir / ".vorn" / "current");
  for (int i = 0; i < 300 && calls == after_creation; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(calls.load(), after_creation + 1);
}

}  // namespace
}  // namespace qm2::vcs
