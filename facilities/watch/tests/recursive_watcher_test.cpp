/*
 * Runs a recursive folder watcher on real temporary trees and checks what it reports. The watcher
 * calls back on its own thread while the test thread changes files; a Recorder collects the events
 * under a mutex, and its condition variable lets a test wait for an expected one. Watch counts
 * tell when folders have been picked up or dropped, so that later writes meet a known set of
 * watches. Callback state is declared before the watcher, so it outlives it.
 */
#include "facilities/watch/recursive_watcher.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <set>

#include "testing/temp_dir.hpp"

namespace facilities::watch {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Every event the watcher delivered, waited for by predicate.
struct Recorder {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<WatchEvent> events;
  std::vector<WatchError> errors;
  // The lambda keeps `this`, so a Recorder has to stay in place until the watcher is gone.
  EventCallback callback() {
    return [this](const WatchEvent& e) {
      std::lock_guard lock(mutex);
      events.push_back(e);
      cv.notify_all();
    };
  }
  ErrorCallback error_callback() {
    return [this](const WatchError& e) {
      std::lock_guard lock(mutex);
      errors.push_back(e);
    };
  }
  // The wait releases the lock while it sleeps and scans the whole list at each wake-up, so an
  // event that came before this call counts too. False once `limit` has passed.
  bool saw(EventKind kind, const fs::path& p, std::chrono::seconds limit = 10s) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, limit, [&] {
      for (const auto& e : events)
        if (e.kind == kind && std::find(e.paths.begin(), e.paths.end(), p) != e.paths.end())
          return true;
      return false;
    });
  }
  bool saw_any(const fs::path& p, std::chrono::seconds limit = 10s) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, limit, [&] {
      for (const auto& e : events)
        if (std::find(e.paths.begin(), e.paths.end(), p) != e.paths.end()) return true;
      return false;
    });
  }
};

void write(const fs::path& p, const std::string& text = "x") {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Waits until the watch count reaches `n` (the thread adds new folders itself).
bool count_becomes(const RecursiveWatcher& w, std::size_t n) {
  // 400 tries of 10 ms give the watcher about 4 seconds.
  for (int i = 0; i < 400; ++i) {
    if (w.watch_count() == n) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(RecursiveWatcher, ReportsChangesAtEveryDepthAndFollowsNewFolders) {
  testing_support::TempDir dir;
  write(dir / "a" / "b" / "old.txt");
  Recorder r;
  auto w = RecursiveWatcher::start(dir.path(), r.callback(), r.error_callback());
  ASSERT_TRUE(w) << w.error().text;
  // The root, "a" and "a/b"; files add no watch of their own.
  EXPECT_EQ((*w)->watch_count(), 3u);
  write(dir / "a" / "b" / "old.txt", "changed");
  EXPECT_TRUE(r.saw(EventKind::Modify, dir / "a" / "b" / "old.txt"));
  write(dir / "top.txt");
  EXPECT_TRUE(r.saw(EventKind::Create, dir / "top.txt"));

  // A tree made at once: its deepest file is seen, though it may predate the folder's watch.
  fs::create_directories(dir / "n1" / "n2" / "n3");
  write(dir / "n1" / "n2" / "n3" / "deep.txt");
  EXPECT_TRUE(r.saw_any(dir / "n1" / "n2" / "n3" / "deep.txt"));
  // The 3 from before plus n1, n2 and n3. Once this holds, n3 is watched, so the next new file
  // there must arrive as Create.
  EXPECT_TRUE(count_becomes(**w, 6u));
  write(dir / "n1" / "n2" / "n3" / "later.txt");
  EXPECT_TRUE(r.saw(EventKind::Create, dir / "n1" / "n2" / "n3" / "later.txt"));

  // Removed and moved-away folders are let go; a folder moved in is watched.
  fs::remove_all(dir / "a");
  EXPECT_TRUE(r.saw(EventKind::Remove, dir / "a"));
  // 6 less "a" and "a/b".
  EXPECT_TRUE(count_becomes(**w, 4u));
  testing_support::TempDir outside;
  fs::rename(dir / "n1", outside / "n1");
  // The root alone: n1 took n2 and n3 with it.
  EXPECT_TRUE(count_becomes(**w, 1u));
  write(outside / "n1" / "n2" / "not-ours.txt");
  fs::create_directories(outside / "in" / "sub");
  fs::rename(outside / "in", dir / "in");
  // The root, "in" and "in/sub".
  EXPECT_TRUE(count_becomes(**w, 3u));
  write(dir / "in" / "sub" / "moved.txt");
  // Written after "not-ours.txt", so by the time this event is in, one for that file would have
  // had its chance to show up in the check below.
  EXPECT_TRUE(r.saw(EventKind::Create, dir / "in" / "sub" / "moved.txt"));
  // The folder moved away is not watched any more.
  std::lock_guard lock(r.mutex);
  for (const auto& e : r.events)
    for (const auto& p : e.paths) EXPECT_NE(p.filename(), "not-ours.txt");
}

TEST(RecursiveWatcher, LinksAreNotFollowedAndTheFilterKeepsFoldersOut) {
  testing_support::TempDir dir;
  testing_support::TempDir target;
  fs::create_directories(target / "t");
  fs::create_directory_symlink(target / "t", dir / "link");
  fs::create_directories(dir / "skip" / "deep");
  fs::create_directories(dir / "keep");
  Recorder r;
  auto w = RecursiveWatcher::start(dir.path(), r.callback(), {},
                                   [&](const fs::path& p) { return p.filename() != "skip"; });
  ASSERT_TRUE(w);
  EXPECT_EQ((*w)->watch_count(), 2u);  // the root and "keep"
  write(target / "t" / "through-link.txt");
  write(dir / "skip" / "deep" / "ignored.txt");
  write(dir / "keep" / "seen.txt");
  // The file in "keep" is written last, so waiting for it gives unwanted events from the two
  // earlier writes time to be recorded.
  EXPECT_TRUE(r.saw(EventKind::Create, dir / "keep" / "seen.txt"));
  std::lock_guard lock(r.mutex);
  for (const auto& e : r.events)
    for (const auto& p : e.paths) {
      EXPECT_EQ(p.filename(), "seen.txt");
    }
}

TEST(RecursiveWatcher, TheRootsRemovalOrMoveIsReported) {
  for (bool move : {false, true}) {
    testing_support::TempDir parent;
    const fs::path root = parent / "root";
    write(root / "f.txt");
    Recorder r;
    auto w = RecursiveWatcher::start(root, r.callback());
    ASSERT_TRUE(w);
    if (move) {
      fs::rename(root, parent / "moved");
    } else {
      fs::remove_all(root);
    }
    // Deletion and renaming must both give Remove for the root path; `move` names the failing
    // case.
    EXPECT_TRUE(r.saw(EventKind::Remove, root)) << move;
  }
}

TEST(RecursiveWatcher, AMissingRootFailsAndAFileRootIsWatchedAlone) {
  testing_support::TempDir dir;
  auto missing = RecursiveWatcher::start(dir / "missing", [](const WatchEvent&) {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, ENOENT);
  write(dir / "single.txt");
  Recorder r;
  auto w = RecursiveWatcher::start(dir / "single.txt", r.callback());
  ASSERT_TRUE(w);
  // The file exists, so it is truncated and rewritten: Modify, not Create.
  write(dir / "single.txt", "new");
  EXPECT_TRUE(r.saw(EventKind::Modify, dir / "single.txt"));
}

TEST(RecursiveWatcher, AFullKernelQueueIsReportedAsOverflow) {
  testing_support::TempDir dir;
  std::mutex gate;
  // Locked before the watcher starts, so its first delivery blocks in the callback until the
  // unlock below.
  std::unique_lock held(gate);
  Recorder r;
  auto w = RecursiveWatcher::start(dir.path(), [&](const WatchEvent& e) {
    // The first event holds the thread until the burst is written, so the queue fills up.
    { std::lock_guard wait(gate); }
    r.callback()(e);
  });
  ASSERT_TRUE(w);
  write(dir / "first.txt");
  // Time for the watcher thread to enter the callback with the first event and stop there.
  std::this_thread::sleep_for(100ms);
  for (int i = 0; i < 20000; ++i) write(dir / ("f" + std::to_string(i)));
  held.unlock();
  // The longer limit leaves room for the backlog to pass through the callback.
  EXPECT_TRUE(r.saw(EventKind::Overflow, dir.path(), 30s));
}

TEST(RecursiveWatcher, ReleasingStopsDeliveries) {
  testing_support::TempDir dir;
  std::atomic<int> after{0};
  std::atomic<bool> released{false};
  {
    auto w = RecursiveWatcher::start(dir.path(), [&](const WatchEvent&) {
      if (released) ++after;
    });
    ASSERT_TRUE(w);
  }
  // Set after the inner scope has destroyed the watcher, so `after` counts only calls later than
  // the release.
  released = true;
  write(dir / "late.txt");
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(after.load(), 0);
}

}  // namespace
}  // namespace facilities::watch
