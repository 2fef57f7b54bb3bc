/*
 * Runs stage_files on real working trees and checks three results: the events it sends, the staged
 * anchor it leaves, and, for random trees, git's own view of the same edits. A test writes files,
 * commits a state so that the current anchor has something to compare with, then stages inside the
 * execution context whose events it reads. Other tests take hold of the walks through a hook and
 * task bounds that are set globally, so they are put back before the checks that can end the test.
 * The last group adds layers and checks that changes go to the repository that owns the path.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>

#include "log_records.hpp"
#include "stage_support.hpp"
#include "vorn-error-set/address_text.hpp"
#include "vorn-revision/anchors.hpp"
#include "vorn-revision/config_file.hpp"
#include "vorn-revision/file/dirty.hpp"
#include "vorn-revision/file/stage.hpp"
#include "vorn-revision/immutable/record_io.hpp"
#include "vorn-revision/layer/layer_states.hpp"
#include "vorn-revision/state/state_write.hpp"
#include "vorn-revision/write_token.hpp"

namespace vorn::revision {
namespace {

namespace es = error_set;
namespace fs = std::filesystem;
using test::ScanWorld;
using test::StageEvents;

// A working tree whose committed state is the instance's current anchor.
struct StageWorld : ScanWorld {
  // Signature of the last commit. The dirty-mark helper reads both its base and its target state
  // from it, so commit must have run first.
  es::Hash committed;
  RepositoryId branch{};

  StageWorld() {
    repository->write_token = repository_acquire_write_token(root() / ".lock");
    branch.fill(0x07);
    EXPECT_TRUE(store_current_branch_anchor(*repository, branch));
  }
  // Returns void because gtest's ASSERT_ macros return from the enclosing function without a
  // value. The signature is kept only after the write succeeded, and the anchor is set last, so it
  // names a state that was written.
  void commit(const SharedState& state) {
    auto written = write_revision_state(*state, *repository);
    ASSERT_TRUE(written) << written.error().to_string();
    committed = *written;
    ASSERT_TRUE(store_current_anchor(*repository, committed));
  }
  std::expected<void, StateError> stage(StageEvents& events, std::vector<std::string> paths,
                                        StageOptions options = {}) {
    // Paths in the tests are given relative to the root, so the root has to be the working folder
    // of the call.
    events.context->working_folder = root();
    return with_execution_context(events.context,
                                  [&] { return stage_files(repository, paths, options); });
  }
  // The outer dereference takes the result of the load, which must have succeeded; the optional
  // inside is empty when nothing is staged.
  std::optional<es::Hash> staged() { return *load_staged_anchor(*repository); }
};

// Marks each path git reports as changed dirty in the staged state, as the file operations
// would have done.
void mark_dirty_like_the_file_operations(StageWorld& w) {
  // With -z, an entry is two status letters, a space, the path and a NUL, and paths are not
  // quoted. --no-renames matters for the parsing below: a rename entry would carry a second path
  // with no status letters before it. --untracked-files=all lists the files of a new folder
  // instead of only the folder.
  std::string raw = test::run_git(
      w.root(), {"status", "--porcelain=v1", "-z", "--untracked-files=all", "--no-renames"});
  std::vector<SharedPath> paths;
  for (std::size_t at = 0; at < raw.size();) {
    std::size_t end = raw.find('\0', at);
    // For " M a.txt" at 0 the NUL is at 8, so the path is the 5 characters from index 3, "a.txt",
    // and the next entry starts at 9.
    paths.push_back(SharedPath::from_str(raw.substr(at + 3, end - at - 3)));
    at = end + 1;
  }
  // Marked whatever git reports: git status gives no entry for an empty folder, so a change of
  // that sort could not come from the list above.
  paths.push_back(SharedPath::from_str("hollow"));
  auto base = *read_state_data(state_content_address(w.committed), *w.repository);
  auto target = *read_state_data(state_content_address(w.committed), *w.repository);
  // Both states start as the committed one; the call yields the signature of the marked state,
  // which becomes the staged anchor that the following stage starts from.
  auto dirty = apply_dirty_paths(paths, *w.repository, *base, *target);
  ASSERT_TRUE(dirty) << dirty.error().to_string();
  ASSERT_TRUE(store_staged_anchor(*w.repository, *dirty));
}

TEST(StageFiles, StagesWhatGitAddStagesWithScanAndWithDirtyMarks) {
  for (bool scan : {true, false}) {
    SCOPED_TRACE(scan ? "scan" : "dirty marks");
    StageWorld w;
    // Fixed seeds make a failure repeatable, and using 31 for one run and 32 for the other gives
    // the two modes different trees.
    std::mt19937 rng(scan ? 31 : 32);
    w.commit(test::commit_random_tree(w, rng));
    test::random_edits(w, rng);
    // Without a scan the stage depends on marks already in the staged state, so they must be there
    // before it runs.
    if (!scan) mark_dirty_like_the_file_operations(w);
    StageEvents events;
    StageOptions options;
    options.scan = scan;
    auto staged = w.stage(events, {""}, options);
    ASSERT_TRUE(staged) << staged.error().to_string();
    const auto git = test::git_staged(w.root());
    // Keeps the comparison below from passing on two empty or nearly empty sets.
    EXPECT_GT(git.size(), 10u);
    EXPECT_EQ(events.as_name_status(), git);

    auto revision = events.named("fileStageRevision");
    ASSERT_EQ(revision.size(), 1u);
    ASSERT_TRUE(w.staged());
    // The event has to name the very state the anchor now points to, not just any written one.
    EXPECT_EQ(revision[0]["revision"], es::hash_to_text(*w.staged()));
    auto end = events.named("fileStageEnd");
    ASSERT_EQ(end.size(), 1u);
    EXPECT_EQ(end[0]["count"]["totalCount"],
              end[0]["count"]["fileModifyCount"].get<int>() +
                  end[0]["count"]["fileAddCount"].get<int>() +
                  end[0]["count"]["fileDeleteCount"].get<int>() +
                  end[0]["count"]["directoryAddCount"].get<int>() +
                  end[0]["count"]["directoryDeleteCount"].get<int>() +
                  end[0]["count"]["directoryModifyCount"].get<int>());

    // The written state holds what was staged: staging again finds nothing to do.
    StageEvents again;
    // Remembered so that the second stage can be shown to leave the anchor as it is, besides
    // sending no file or revision event.
    const auto anchor = w.staged();
    ASSERT_TRUE(w.stage(again, {""}, options));
    EXPECT_TRUE(again.named("fileStageFile").empty());
    EXPECT_TRUE(again.named("fileStageRevision").empty());
    EXPECT_EQ(w.staged(), anchor);
  }
}

TEST(StageFiles, EmptyListsInvalidPathsAndNestedPaths) {
  StageWorld w;
  w.write("a/b/c.txt", "c");
  w.write("a/d.txt", "d");
  // With an empty committed state, whatever is on disk counts as an add.
  w.commit(new_empty_state());
  StageEvents empty;
  // An empty list is a success, not an error: begin and end are still sent with zero counts, but
  // no revision is written and no anchor appears.
  ASSERT_TRUE(w.stage(empty, {}));
  ASSERT_EQ(empty.named("fileStageBegin").size(), 1u);
  EXPECT_EQ(empty.named("fileStageBegin")[0]["pathCount"], 0);
  EXPECT_EQ(empty.named("fileStageEnd")[0]["count"]["totalCount"], 0);
  EXPECT_TRUE(empty.named("fileStageRevision").empty());
  EXPECT_FALSE(w.staged());

  StageEvents events;
  StageOptions scan;
  scan.scan = true;
  const std::string outside = "../elsewhere";
  // The absolute path of "a" covers both "a/b" and "a/b/c.txt", so the overlapping requests come
  // down to the two files under "a". The path outside the tree is reported and skipped without
  // failing the rest.
  ASSERT_TRUE(w.stage(events, {outside, "a/b", (w.root() / "a").string(), "a/b/c.txt"}, scan));
  ASSERT_EQ(events.named("pathIgnore").size(), 1u);
  EXPECT_EQ(events.named("pathIgnore")[0]["path"], outside);
  EXPECT_EQ(events.as_name_status(), (std::set<std::string>{"A a/b/c.txt", "A a/d.txt"}));
  ASSERT_TRUE(w.staged());
}

// The caller's path texts are bytes: one that is not UTF-8 reaches its event with U+FFFD in
// place of the bad byte, and the stage goes on.
TEST(StageFiles, APathTextThatIsNotUtf8ReachesItsEventReplaced) {
  StageWorld w;
  w.write("art/a.txt", "a");
  w.commit(new_empty_state());
  StageEvents events;
  StageOptions scan;
  scan.scan = true;
  auto staged = w.stage(events, {"../out\xff", "art"}, scan);
  ASSERT_TRUE(staged) << staged.error().to_string();
  ASSERT_EQ(events.named("pathIgnore").size(), 1u);
  // The byte 0xFF cannot occur in UTF-8, and EF BF BD is the UTF-8 form of U+FFFD. The valid bytes
  // before it are kept as they were.
  EXPECT_EQ(events.named("pathIgnore")[0]["path"], "../out\xef\xbf\xbd");
  EXPECT_EQ(events.as_name_status(), (std::set<std::string>{"A art/a.txt"}));
}

TEST(StageFiles, SharedAncestorsArePrecreatedAndWalksStartBelowThem) {
  // "a" lies above all three paths and "a/b" above two, while "a/c" has only one path below it and
  // is left out. The number is not a count of users, since "a" would then have 3; it matches the
  // depth of the prefix.
  EXPECT_EQ(collect_ancestor_prefixes({SharedPath::from_str("a/b/x"), SharedPath::from_str("a/b/y"),
                                       SharedPath::from_str("a/c/z")}),
            (std::vector<AncestorPrefix>{{"a", 1}, {"a/b", 2}}));
  EXPECT_TRUE(collect_ancestor_prefixes({SharedPath::from_str("a/x"), SharedPath::from_str("b/y")})
                  .empty());
  // "a/b" and "a/b/c" fall away because "a" already covers them, and the second "ab" is a
  // duplicate. "ab" itself stays: it begins with the letter "a" but is not inside the folder "a",
  // so the comparison has to go by path parts and not by text.
  auto minimal = minimize_stage_targets({SharedPath::from_str("a/b"), SharedPath::from_str("a"),
                                         SharedPath::from_str("ab"), SharedPath::from_str("a/b/c"),
                                         SharedPath::from_str("ab")});
  ASSERT_EQ(minimal.size(), 2u);
  EXPECT_EQ(minimal[0].display(), "a");
  EXPECT_EQ(minimal[1].display(), "ab");

  StageWorld w;
  w.write("Art/Tex/x.png", "x");
  w.write("Art/Tex/y.png", "y");
  w.write("Art/z.png", "z");
  w.commit(new_empty_state());
  test::LogRecords logs;
  StageEvents events;
  StageOptions scan;
  scan.scan = true;
  // The request is in lower case while the disk has "Art/Tex"; the events below must carry the
  // spelling on disk. The shared prefixes here are "art" and "art/tex", which gives the 2 of 2 in
  // the log.
  ASSERT_TRUE(w.stage(events, {"art/tex/x.png", "art/tex/y.png", "art/z.png"}, scan));
  EXPECT_EQ(events.as_name_status(),
            (std::set<std::string>{"A Art/Tex/x.png", "A Art/Tex/y.png", "A Art/z.png"}));
  EXPECT_FALSE(logs.with("Resolved 2 of 2 shared ancestor prefixes").empty());
  // The pre-created folders are staged once each.
  auto end = events.named("fileStageEnd");
  EXPECT_EQ(end[0]["count"]["directoryAddCount"], 2);
}

TEST(StageFiles, AThrowingWalkFailsTheStageAfterEveryWalkEnded) {
  StageWorld w;
  for (int i = 0; i < 12; ++i) w.write("f" + std::to_string(i), "x");
  w.commit(new_empty_state());
  std::atomic<int> ran{0};
  // The hook runs within the walks, possibly on several threads at once, hence the atomic counter.
  // It counts before it throws, so the failing walk is included.
  set_stage_walk_hook([&](const SharedPath& p) {
    ++ran;
    if (p.display() == "f3") throw std::runtime_error("walk broke");
  });
  std::vector<std::string> paths;
  for (int i = 0; i < 12; ++i) paths.push_back("f" + std::to_string(i));
  StageEvents events;
  StageOptions scan;
  scan.scan = true;
  auto staged = w.stage(events, paths, scan);
  // The hook refers to a local of this test, so it is removed before the first ASSERT_ that could
  // return and leave it set for the next test.
  set_stage_walk_hook(nullptr);
  ASSERT_FALSE(staged);
  EXPECT_NE(staged.error().to_string().find("Failed to join task"), std::string::npos)
      << staged.error().to_string();
  // Only a lower bound, so the test does not depend on how many of the twelve walks are started
  // once "f3" has thrown.
  EXPECT_GE(ran.load(), 4);
  EXPECT_TRUE(events.named("fileStageEnd").empty());
  EXPECT_FALSE(w.staged());
}

// A clock that moves 200 ms each time it is read.
struct SteppingClock final : facilities::runtime::SleepClock {
  // Mutable because now() is const in the base class yet has to advance the time: the first read
  // gives 200 ms, the second 400 ms.
  mutable facilities::runtime::Clock::time_point at{};
  facilities::runtime::Clock::time_point now() const override {
    at += std::chrono::milliseconds(200);
    return at;
  }
  // Returns at once without waiting, so code that sleeps on this clock takes no real time.
  bool sleep_for(facilities::runtime::Clock::duration,
                 const facilities::runtime::CancellationToken&) override {
    return true;
  }
};

TEST(StageFiles, ProgressFollowsTheTickerAndTheTaskBoundsHold) {
  StageWorld w;
  for (int i = 0; i < 40; ++i) w.write("d" + std::to_string(i % 4) + "/f" + std::to_string(i), "x");
  w.commit(new_empty_state());
  std::atomic<int> in_flight{0}, peak{0};
  // The smallest bounds, so that targets queue up and the peak measured by the hook shows whether
  // the limit is kept.
  set_stage_task_bounds({.expansion = 1, .walks = 1, .expansion_spawned = {}, .walk_spawned = {}});
  StageEvents events;
  set_stage_walk_hook([&](const SharedPath& target) {
    int now = ++in_flight;
    int seen = peak.load();
    // Raises the peak without a lock. When another thread gets in first, the failed exchange loads
    // the newer peak into seen, and the loop ends as soon as that is at least now.
    while (now > seen && !peak.compare_exchange_weak(seen, now)) {
    }
    // Ticks are sent only while walks are still awaited at the end: the last target's walk
    // holds until one was sent (else a walk finished early leaves nothing to await).
    if (target.display() == "d3/f39") {
      // Uses the real clock and not the stepping one, so that a tick that is never sent ends in a
      // failed check after 60 seconds instead of a hang.
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (events.named("fileStageProgress").empty() &&
             std::chrono::steady_clock::now() < give_up)
        std::this_thread::yield();
    }
    --in_flight;
  });
  std::vector<std::string> paths;
  for (int i = 0; i < 40; ++i)
    paths.push_back("d" + std::to_string(i % 4) + "/f" + std::to_string(i));
  // The stage helper takes no clock, so this test calls stage_files directly and has to set the
  // working folder itself.
  events.context->working_folder = w.root();
  SteppingClock clock;
  StageOptions scan;
  scan.scan = true;
  auto staged = with_execution_context(
      events.context, [&] { return stage_files(w.repository, paths, scan, clock); });
  set_stage_walk_hook(nullptr);
  set_stage_task_bounds({});
  ASSERT_TRUE(staged) << staged.error().to_string();
  // With the walk bound at 1, two walks may still overlap, so a peak of 2 is allowed.
  EXPECT_LE(peak.load(), 2);
  auto progress = events.named("fileStageProgress");
  ASSERT_FALSE(progress.empty());
  // 44 is the 40 files plus the 4 folders d0 to d3; progress may report less but never more than
  // the end total.
  for (auto& p : progress) EXPECT_LE(p["count"]["totalCount"], 44);
  EXPECT_EQ(events.named("fileStageEnd")[0]["count"]["totalCount"], 44);
}

// The library's own bounds: the expansion set never holds more than 1000 tasks, the walk set
// never more than 1001. Every walk waits until the walk set has reached 1001 (so finished
// walks cannot keep the set small), which only a bound of exactly 1001 lets happen.
TEST(StageFiles, TheSetsHoldAtMostOneThousandAndOneThousandOneTasks) {
  StageWorld w;
  // Far more targets than either bound, so the sets would grow past 1001 if nothing held them
  // back. They are spread as 50 files in each of 50 folders.
  constexpr int kTargets = 2500;
  std::vector<std::string> paths;
  for (int i = 0; i < kTargets; ++i) {
    paths.push_back("d" + std::to_string(i % 50) + "/f" + std::to_string(i));
    w.write(paths.back(), "x");
  }
  w.commit(new_empty_state());
  std::atomic<std::size_t> walk_peak{0}, expansion_peak{0};
  std::atomic<bool> open{false};
  auto raise = [](std::atomic<std::size_t>& peak, std::size_t now) {
    std::size_t seen = peak.load();
    while (now > seen && !peak.compare_exchange_weak(seen, now)) {
    }
  };
  StageTaskBounds bounds;
  bounds.expansion_spawned = [&](std::size_t n) { raise(expansion_peak, n); };
  bounds.walk_spawned = [&](std::size_t n) {
    raise(walk_peak, n);
    // Opens the gate that all walks wait at. With a lower bound this size is never reached, and
    // the test would hang rather than fail; walks started after the opening pass straight through.
    if (n == 1001) {
      open = true;
      open.notify_all();
    }
  };
  set_stage_task_bounds(bounds);
  set_stage_walk_hook([&](const SharedPath&) { open.wait(false); });
  StageEvents events;
  StageOptions scan;
  scan.scan = true;
  auto staged = w.stage(events, paths, scan);
  set_stage_walk_hook(nullptr);
  set_stage_task_bounds({});
  ASSERT_TRUE(staged) << staged.error().to_string();
  EXPECT_EQ(walk_peak.load(), 1001u);
  // Only an upper limit here, because nothing holds expansion tasks open and the set may stay
  // small.
  EXPECT_LE(expansion_peak.load(), 1000u);
  EXPECT_EQ(events.named("fileStageEnd")[0]["count"]["fileAddCount"], kTargets);
}

TEST(StageFiles, NoWorkingTreeFailsAndNothingIsWritten) {
  StageWorld w;
  w.write("a", "a");
  w.commit(new_empty_state());
  // A copy loses its working tree while the original keeps it, so the staged anchor can still be
  // read through the world afterwards.
  auto detached = std::make_shared<Repository>(*w.repository);
  detached->worktree.clear();
  StageEvents events;
  auto staged =
      with_execution_context(events.context, [&] { return stage_files(detached, {"a"}, {}); });
  ASSERT_FALSE(staged);
  EXPECT_TRUE(events.named("pathIgnore").empty());
  EXPECT_FALSE(w.staged());
}

// Three layers, each showing folder "src" of its own repository: at a/b, lib/x and lib/y.
struct LayerWorld : StageWorld {
  std::vector<RepositoryId> ids;
  LayerWorld() {
    w_files();
    commit(new_empty_state());
    // This state is written but gets no anchor, so the main repository stays at the empty commit.
    // Its signature serves as the revision of all three layers.
    auto source = new_empty_state();
    test::add_node(*source, *repository, 0, "src");
    const es::Hash at = *write_revision_state(*source, *repository);
    LayerConfig config;
    int n = 0;
    for (const char* target : {"a/b", "lib/x", "lib/y"}) {
      RepositoryId id{};
      // Gives the ids 0x30, 0x31 and 0x32 repeated in every byte, so the first two hex digits are
      // enough for revisions() to tell the repositories apart.
      id.fill(static_cast<std::uint8_t>(0x30 + n++));
      ids.push_back(id);
      config.layers.push_back({target, "src", id, std::nullopt, at.bytes, {}});
    }
    fs::create_directories(root() / ".vorn");
    EXPECT_TRUE(write_config(layer_config_path(root()), config).has_value());
  }
  void w_files() {
    write("a/b/f1", "1");
    write("a/bc/f2", "2");
    write("lib/x/g", "3");
    write("lib/y/h", "4");
    write("top.txt", "5");
  }
  std::set<std::string> revisions(StageEvents& events) {
    std::set<std::string> out;
    for (auto& e : events.named("fileStageRevision")) {
      std::string repo = e["repository"];
      out.insert(repo.substr(0, 2));
    }
    return out;
  }
};

TEST(StageFiles, LayerRouting) {
  struct Row {
    std::vector<std::string> paths;
    std::set<std::string> files;
    std::set<std::string> written;  // first byte of each written repository id
  };
  // "a/bc" starts with the text "a/b" but is not in that layer, so it goes to the main repository,
  // 5a. "lib" holds two layers: their files are reported under "src", and the main repository is
  // written too although it reports no file of its own.
  const std::vector<Row> rows = {
      {{"a/b"}, {"A src/f1"}, {"30"}},
      {{"a/b/f1"}, {"A src/f1"}, {"30"}},
      {{"a/bc"}, {"A a/bc/f2"}, {"5a"}},
      {{"lib"}, {"A src/g", "A src/h"}, {"5a", "31", "32"}},
      {{""},
       {"A src/f1", "A a/bc/f2", "A src/g", "A src/h", "A top.txt"},
       {"5a", "30", "31", "32"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.paths[0]);
    // A new world for each row, since anchors and layer records left by one row would change what
    // the next one writes.
    LayerWorld w;
    StageEvents events;
    StageOptions scan;
    scan.scan = true;
    auto staged = w.stage(events, row.paths, scan);
    ASSERT_TRUE(staged) << staged.error().to_string();
    EXPECT_EQ(events.as_name_status(), row.files);
    EXPECT_EQ(w.revisions(events), row.written);
    // Read again from disk, because a layer's staged revision is recorded in the configuration
    // file and not in the main repository's anchor. The field must differ from all zeros exactly
    // for the layers that were written.
    auto config = load_layer_config(layer_config_path(w.root()));
    ASSERT_TRUE(config);
    for (std::size_t i = 0; i < 3; ++i) {
      const bool written = row.written.count(i == 0 ? "30" : i == 1 ? "31" : "32") > 0;
      const bool recorded = config->layers[i].staged != std::array<std::uint8_t, 32>{};
      EXPECT_EQ(recorded, written) << i;
    }
    EXPECT_EQ(w.staged().has_value(), row.written.count("5a") > 0);
  }
}

TEST(StageFiles, ALayerTargetThatLeavesTheWorkingTreeIsRefused) {
  // An absolute path, a climb out, a climb out after first going in, and a "." part. The last
  // would stay inside the tree once normalized, yet it is refused as well.
  for (const char* bad : {"/etc", "../up", "a/../../up", "a/./b"}) {
    LayerWorld w;
    auto config = *load_layer_config(layer_config_path(w.root()));
    // One bad layer is enough to fail the whole stage, even though the other two are valid.
    config.layers[0].target_path = bad;
    ASSERT_TRUE(write_config(layer_config_path(w.root()), config).has_value());
    StageEvents events;
    StageOptions scan;
    scan.scan = true;
    auto staged = w.stage(events, {""}, scan);
    ASSERT_FALSE(staged) << bad;
    EXPECT_NE(staged.error().debug_string().find("Failed to construct layer relative path"),
              std::string::npos)
        << staged.error().to_string();
  }
}

}  // namespace
}  // namespace vorn::revision
