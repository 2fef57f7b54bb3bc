// The lane pairing, the lane sets and the timeline entries as tables; the changes records
// built from hand-made statuses over real files; the branch load's server cases.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "facilities/runtime/clock.hpp"
#include "facilities/text/utf8_lossy.hpp"
#include "qm2-vorn-service/actions/branches.hpp"
#include "qm2-vorn-service/changes.hpp"
#include "qm2-vorn-service/lanes.hpp"
#include "qm2-vorn-service/remote_heads.hpp"
#include "qm2-vorn-service/service.hpp"
#include "service_test_support.hpp"
#include "testing/log_capture.hpp"
#include "testing/temp_dir.hpp"
#include "vorn/branch_calls.hpp"
#include "vorn_repo.hpp"

namespace qm2::vorn_service {
namespace {

namespace fs = std::filesystem;
using test::count;
using test::runs_started;

HistoryRecord rec(std::string id, std::string branch, std::optional<std::string> merged = {}) {
  HistoryRecord r;
  r.id = std::move(id);
  r.branch = std::move(branch);
  r.parent = std::string(64, '0');
  r.merge_parent = std::move(merged);
  return r;
}

TEST(Lanes, TheParentIsTheDefaultBranchElseMainElseMaster) {
  const std::vector<LaneBranch> list = {
      {"f", "feature", "hf", true}, {"m", "main", "hm", false}, {"x", "master", "hx", false}};
  const LaneBranch* current = find_lane_branch(list, std::nullopt, std::nullopt);
  ASSERT_NE(current, nullptr);
  EXPECT_EQ(current->name, "feature");
  EXPECT_EQ(find_lane_branch(list, std::string("master"), std::string("main"))->name, "master");
  EXPECT_EQ(find_lane_branch(list, std::nullopt, std::string("main"))->name, "main");
  EXPECT_EQ(find_lane_branch(list, std::string("gone"), std::nullopt), nullptr);

  auto lane = pair_with_parent(list, *current, std::nullopt);
  ASSERT_TRUE(lane);
  EXPECT_EQ(lane->parent_name, "main");
  EXPECT_EQ(lane->parent_head, "hm");
  EXPECT_EQ(lane->branch_names.size(), 3u);
  EXPECT_EQ(pair_with_parent(list, *current, std::string("master"))->parent_id, "x");
  // A named default branch that does not exist: no parent, "main" is not tried.
  EXPECT_FALSE(pair_with_parent(list, *current, std::string("trunk")));
  // The default branch itself has no lane.
  EXPECT_FALSE(pair_with_parent(list, list[1], std::nullopt));
  const std::vector<LaneBranch> only_master = {{"f", "feature", "", true},
                                               {"x", "master", "", false}};
  EXPECT_EQ(pair_with_parent(only_master, only_master[0], std::nullopt)->parent_name, "master");
}

TEST(Lanes, PendingCountsParentRevisionsBeforeTheNewestMerge) {
  ParentLane lane{"B", "P", "main", "p0", {{"B", "feature"}, {"P", "main"}}};
  const std::vector<HistoryRecord> parent = {rec("p0", "P"), rec("p1", "P"), rec("p2", "P"),
                                             rec("p3", "P"), rec("p4", "P")};
  struct Row {
    const char* name;
    std::vector<HistoryRecord> viewed;
    bool truncated, behind_only;
    std::uint32_t pending;
  };
  const Row rows[] = {
      {"no revision of the parent in the window", {rec("b0", "B"), rec("b1", "B")}, true, false, 0},
      {"merged the parent at 3",
       {rec("b0", "B"), rec("b1", "B", "p3"), rec("p4", "P")},
       false,
       false,
       3},
      {"an older merge lowers nothing",
       {rec("b0", "B", "p3"), rec("b1", "B", "p4"), rec("p4", "P")},
       false,
       false,
       3},
      {"a newer merge further down lowers it",
       {rec("b0", "B", "p3"), rec("b1", "B", "p1"), rec("p4", "P")},
       false,
       false,
       1},
      {"no merge: every parent revision not in the window",
       {rec("b0", "B"), rec("p3", "P"), rec("p4", "P")},
       false,
       false,
       3},
      {"only the parent's revisions", {rec("p2", "P"), rec("p3", "P")}, false, true, 3},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto sets = compute_lane_sets(lane, row.viewed, parent);
    EXPECT_EQ(sets.truncated, row.truncated);
    EXPECT_EQ(sets.behind_only, row.behind_only);
    EXPECT_EQ(sets.pending_count, row.pending);
    EXPECT_EQ(sets.branch_id, "B");
    EXPECT_EQ(sets.parent_id, "P");
    EXPECT_EQ(sets.parent_ref, "main");
    EXPECT_EQ(sets.branch_names, lane.branch_names);
    EXPECT_TRUE(sets.branch_only.empty() && sets.parent_only.empty() && sets.parent_merged.empty());
    EXPECT_FALSE(sets.parent_walk_base);
  }
}

TEST(Lanes, TimelineEntriesTakeTheSecondParentWhenTheFirstIsZero) {
  HistoryRecord r = rec("a", "", std::string("m"));
  r.message = "merged";
  r.created_by = "ada";
  r.committed_by = "bob";
  r.timestamp = 42;
  r.user = "u";
  r.is_local = true;
  auto e = timeline_entry(r);
  EXPECT_EQ(e.commit.parents, std::vector<std::string>{"m"});
  EXPECT_EQ(e.commit.author, "ada");
  EXPECT_EQ(e.commit.committer, "bob");
  EXPECT_EQ(e.commit.author_timestamp, 42);
  EXPECT_EQ(e.commit.committer_timestamp, 42);
  EXPECT_EQ(e.commit.author_id, "u");
  EXPECT_FALSE(e.commit.branch);
  EXPECT_TRUE(e.is_local_only);
  r.parent = "p";
  r.branch = "B";
  r.is_remote = true;
  e = timeline_entry(r);
  EXPECT_EQ(e.commit.parents, (std::vector<std::string>{"p", "m"}));
  EXPECT_EQ(e.commit.branch, "B");
  EXPECT_FALSE(e.is_local_only);
  EXPECT_FALSE(e.is_remote_only);
}

TEST(Lanes, TimelineRecordsOfHistory) {
  const std::string zero(64, '0'), p(64, 'p'), m(64, 'm');
  struct Case {
    const char* name;
    std::string parent;
    std::optional<std::string> merge_parent;
    bool local, remote, server_merge;
    std::vector<std::string> parents;
  } cases[] = {
      {"a first revision", zero, std::nullopt, true, false, false, {}},
      {"an empty parent", "", std::nullopt, false, true, false, {}},
      {"a merge: both, first parent first", p, m, true, true, true, {p, m}},
      {"a null first parent of a merge", zero, m, true, false, false, {m}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HistoryRecord r;
    r.id = std::string(64, 'a');
    r.parent = c.parent;
    r.merge_parent = c.merge_parent;
    r.is_local = c.local;
    r.is_remote = c.remote;
    r.is_server_merge = c.server_merge;
    const auto e = timeline_entry(r);
    EXPECT_EQ(e.commit.id, r.id);
    EXPECT_EQ(e.commit.parents, c.parents);
    EXPECT_EQ(e.is_local_only, c.local && !c.remote);
    EXPECT_EQ(e.is_remote_only, c.remote && !c.local);
    EXPECT_EQ(e.is_server_merge, c.server_merge);
    EXPECT_TRUE(e.commit.author_email.empty() && e.commit.committer_email.empty());
  }
}

TEST(Lanes, TheRemoteHeadIsTheFirstServerRecordOfTheFetchedBranchOnly) {
  VornServiceState state("/nowhere");
  auto remote = [](std::string id, std::string branch) {
    HistoryRecord r = rec(std::move(id), std::move(branch));
    r.is_remote = true;
    return r;
  };
  // The viewed branch's first server revision is an older one of the parent (reached through
  // the branch point): the parent's newer remembered head stays.
  state.set_remote_head("P", "p-new");
  record_remote_head(state, {rec("b0", "B"), remote("p-old", "P")}, std::string("B"));
  EXPECT_EQ(state.remote_head("P"), "p-new");
  EXPECT_FALSE(state.remote_head("B"));
  record_remote_head(state, {rec("b0", "B"), remote("b1", "B"), remote("p-old", "P")},
                     std::string("B"));
  EXPECT_EQ(state.remote_head("B"), "b1");
  // Without a known branch id the first server record is taken as it is.
  record_remote_head(state, {remote("p-old", "P")}, std::nullopt);
  EXPECT_EQ(state.remote_head("P"), "p-old");
  // Empty ids and all-zero revisions are ignored.
  record_remote_head(state, {remote(std::string(64, '0'), "Z")}, std::nullopt);
  record_remote_head(state, {remote("r", "")}, std::nullopt);
  EXPECT_EQ(state.remote_heads_snapshot().size(), 2u);
}

vorn_backend::StatusFileEntry file(std::string path, std::uint8_t state, bool staged = false,
                                   std::uint8_t type = 0) {
  vorn_backend::StatusFileEntry f;
  f.path = std::move(path);
  f.state = state;
  f.staged = staged;
  f.node_type = type;
  return f;
}

TEST(Changes, StatsKeysAndTheSummaryFromAStatus) {
  testing_support::TempDir root{"wc"};
  std::ofstream(root.path() / "old.png") << "0123456789";
  std::ofstream(root.path() / "conflict.txt") << "x";
  fs::create_directories(root.path() / "folder");
  // A file last written before 1970 gets the time 0.
  const timespec times[2] = {{-5000, 0}, {-5000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (root.path() / "old.png").c_str(), times, 0), 0);
  vorn_backend::VornBranchStatus status;
  status.branch_name = "main";
  status.branch_id = std::string(32, 'b');
  status.revision_number = 10;
  status.revision_remote_number = 12;
  status.sync_state = vorn_backend::SyncState::Behind;
  status.sync_count = 2;
  status.files = {file("old.png", 1),      file("vanished.txt", 1),
                  file("gone.txt", 3),     file("folder", 2, false, 1),
                  file("conflict.txt", 8), file("staged.bin", 2, true)};
  auto built = build_changes(status, root.path());
  ASSERT_TRUE(built);
  const auto& tree = built->changes.tree;
  const vcs::TreeNode* old = vcs::node_at(tree, "old.png");
  ASSERT_NE(old, nullptr);
  EXPECT_EQ(old->size, 10u);
  EXPECT_EQ(old->mtime, 0);
  EXPECT_EQ(old->thumbnail_key, "wc:10_0:old.png");
  EXPECT_TRUE(old->is_binary);
  for (const char* bare : {"vanished.txt", "gone.txt", "folder", "staged.bin"}) {
    SCOPED_TRACE(bare);
    const vcs::TreeNode* n = vcs::node_at(tree, bare);
    ASSERT_NE(n, nullptr);
    EXPECT_FALSE(n->thumbnail_key);
  }
  EXPECT_EQ(vcs::node_at(tree, "folder")->kind, vcs::GitEntryKind::Directory);
  EXPECT_TRUE(vcs::node_at(tree, "staged.bin")->is_staged);
  EXPECT_TRUE(built->changes.is_merging);  // a conflicted entry
  EXPECT_EQ(built->changes.branch, "main");
  EXPECT_EQ(built->pull_state.commits_to_pull, 2u);
  EXPECT_EQ(built->pull_state.commits_to_push, 0u);
  EXPECT_EQ(built->summary.remote_number, 12u);

  // The summary compares its count only for the behind and ahead states.
  auto other = built->summary;
  other.sync_count = 3;
  EXPECT_FALSE(other == built->summary);
  auto a = built->summary, b = built->summary;
  a.sync_state = b.sync_state = vorn_backend::SyncState::Diverged;
  b.sync_count = 9;
  EXPECT_TRUE(a == b);
}

// Names and absolute paths are built as text; they are what the path forms give.
TEST(Changes, NamesAndAbsolutePathsAreThoseOfThePathForms) {
  testing_support::TempDir dir{"wc"};
  fs::create_directories(dir.path() / "a" / "b");
  std::ofstream(dir.path() / "a" / "b" / "deep.txt") << "12345";
  const std::string bad = std::string("n\xff") + "me.bin";
  const std::vector<std::string> paths = {"a/b/deep.txt", "top.png", "a/with space.psd", "a/" + bad,
                                          "a/b"};
  for (const std::string& root : {dir.path().string(), dir.path().string() + "/"}) {
    SCOPED_TRACE(root);
    vorn_backend::VornBranchStatus status;
    for (const auto& path : paths) status.files.push_back(file(path, 1, false, path == "a/b"));
    auto built = build_changes(status, root);
    ASSERT_TRUE(built);
    for (const auto& path : paths) {
      SCOPED_TRACE(path);
      const vcs::TreeNode* n = vcs::node_at(built->changes.tree, path);
      ASSERT_NE(n, nullptr);
      EXPECT_EQ(n->name, facilities::text::utf8_lossy(fs::path(path).filename().string()));
      EXPECT_EQ(n->absolute_path, (fs::path(root) / fs::path(path)).string());
    }
    EXPECT_EQ(vcs::node_at(built->changes.tree, "a/b/deep.txt")->size, 5u);
    EXPECT_FALSE(vcs::node_at(built->changes.tree, "top.png")->size);
  }
}

TEST(Changes, AnOlderServerRevisionThanTheCachedOneIsNotStored) {
  testing_support::install_log_capture();
  testing_support::TempDir root{"wc"};
  auto service = open_vorn_service(root.path());
  auto built = [&](std::uint64_t remote) {
    vorn_backend::VornBranchStatus status;
    status.branch_name = "main";
    status.revision_remote_number = remote;
    status.revision_number = remote;
    return *build_changes(status, root.path());
  };
  EXPECT_TRUE(service->store_changes(built(7)));
  (void)testing_support::take_captured_events();
  service->state()->snapshot_loaded.store(true);
  const auto generation = service->state()->summary.generation();
  EXPECT_FALSE(service->store_changes(built(5)));
  EXPECT_EQ(service->state()->summary.generation(), generation);
  EXPECT_EQ(service->state()->summary.get()->remote_number, 7u);
  EXPECT_FALSE(service->state()->snapshot_loaded.load());
  bool warned = false;
  for (const auto& e : testing_support::take_captured_events()) {
    if (e.text("message") != "vorn: populate rejected, remote revision older than cached") continue;
    warned = true;
    EXPECT_EQ(e.level, logging::Level::Warn);
    EXPECT_EQ(e.target, "app");
    EXPECT_EQ(e.text("incoming_remote"), "5");
    EXPECT_EQ(e.text("cached_remote"), "7");
  }
  EXPECT_TRUE(warned);
  EXPECT_TRUE(service->store_changes(built(0)));
  EXPECT_EQ(service->state()->summary.get()->remote_number, 0u);
}

VornBranchEntry entry(std::string id, std::string name, std::string latest, bool current = false,
                      std::uint8_t location = 0) {
  VornBranchEntry e;
  e.id = std::move(id);
  e.name = std::move(name);
  e.latest = std::move(latest);
  e.current = current;
  e.location = location;
  e.created = 100;
  e.creator = "maker";
  return e;
}

class BranchLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    testing_support::install_log_capture();
    clear_revision_details_for_tests();
    repo.write("a.txt", "one");
    repo.stage({"a.txt"});
    repo.commit("first");
  }
  // `manual`: the clock whose sleeps move it on, so a wait runs out its time at once.
  std::shared_ptr<VornProjectService> service_with(
      std::function<std::expected<std::vector<VornBranchEntry>, vcs::VcsErrorKind>()> remote,
      bool manual = false) {
    ServiceSeams seams;
    if (manual) seams.clock = &clock;
    seams.remote_branches = [remote = std::move(remote)](const fs::path&, const OpContext&) {
      return remote();
    };
    return open_vorn_service(repo.root(), nullptr, std::move(seams));
  }
  std::vector<vcs::BranchInfo> load(VornProjectService& s) {
    EXPECT_TRUE(s.load_branches());
    return *s.state()->branches.get();
  }
  vorn_backend::test::VornRepo repo;
  facilities::runtime::ManualClock clock;
};

TEST_F(BranchLoad, AServerListInTimeAddsRemoteOnlyBranchesAndSetsUpstream) {
  std::string main_id, main_head;
  auto plain = service_with([] { return std::vector<VornBranchEntry>{}; });
  const auto local = load(*plain);
  ASSERT_EQ(local.size(), 1u);
  main_id = *local[0].id;
  main_head = *local[0].head;
  // An empty list in time: nothing has an upstream, even with remembered heads.
  plain->state()->set_remote_head(main_id, main_head);
  EXPECT_FALSE(load(*plain)[0].upstream);
  EXPECT_FALSE(load(*plain)[0].out_of_sync);

  auto served = service_with([&] {
    return std::vector<VornBranchEntry>{
        entry(main_id, "main", std::string(64, 'e')),
        entry(std::string(32, 'f'), "Remote", std::string(64, '0'), false, 1)};
  });
  (void)runs_started();
  const auto listed = load(*served);
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].name, "main");
  EXPECT_EQ(listed[0].upstream, "main");
  EXPECT_EQ(listed[0].out_of_sync, true);
  EXPECT_EQ(listed[1].name, "Remote");
  EXPECT_TRUE(listed[1].is_remote);
  EXPECT_EQ(listed[1].upstream, "Remote");
  EXPECT_EQ(listed[1].out_of_sync, false);
  EXPECT_FALSE(listed[1].head);  // an all-zero latest
  EXPECT_EQ(listed[1].last_commit_date, 100);
  EXPECT_EQ(listed[1].last_commit_name, "maker");
  // The zero head's metadata is still asked for (and not found); main's came from the cache.
  EXPECT_EQ(count(runs_started(), "revision-info"), 1u);
}

TEST_F(BranchLoad, ALateOrFailingServerListLeavesTheRememberedHeads) {
  auto failing =
      service_with([]() -> std::expected<std::vector<VornBranchEntry>, vcs::VcsErrorKind> {
        return std::unexpected(vcs::VcsErrorKind{vcs::VcsErrorKind::Internal{"refused"}});
      });
  const auto local = load(*failing);
  failing->state()->set_remote_head(*local[0].id, std::string(64, 'c'));
  const auto with_heads = load(*failing);
  EXPECT_EQ(with_heads[0].upstream, "main");
  EXPECT_EQ(with_heads[0].out_of_sync, true);

  // A list that would take longer than 3 s is abandoned at the deadline.
  // (The clock's sleeps move it on: the wait for the list runs out its 3 s at once.)
  auto released = std::make_shared<std::atomic<bool>>(false);
  auto late = service_with(
      [released]() -> std::expected<std::vector<VornBranchEntry>, vcs::VcsErrorKind> {
        while (!released->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return std::vector<VornBranchEntry>{entry(std::string(32, 'f'), "late", "", false, 1)};
      },
      true);
  late->state()->set_remote_head(*local[0].id, *local[0].head);
  const auto before = clock.now();
  const auto listed = load(*late);
  released->store(true);
  EXPECT_GE(clock.now() - before, kRemoteHeadsTimeout);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].upstream, "main");
  EXPECT_EQ(listed[0].out_of_sync, false);
}

// A clock that moves by `step` at every reading and whose waits are real 1 ms sleeps.
class SteppingClock final : public facilities::runtime::SleepClock {
 public:
  explicit SteppingClock(facilities::runtime::Clock::duration step) : step_(step) {}
  facilities::runtime::Clock::time_point now() const override {
    std::lock_guard lock(mutex_);
    at_ += step_;
    return at_;
  }
  bool sleep_for(facilities::runtime::Clock::duration,
                 const facilities::runtime::CancellationToken&) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return true;
  }

 private:
  const facilities::runtime::Clock::duration step_;
  mutable std::mutex mutex_;
  mutable facilities::runtime::Clock::time_point at_{};
};

TEST_F(BranchLoad, TheMetadataPhaseAsksForAtMost256UncachedRevisions) {
  SteppingClock still(std::chrono::seconds(0));
  std::vector<VornBranchEntry> remote;
  for (int i = 0; i < 300; ++i) {
    char id[40];
    std::snprintf(id, sizeof id, "%032x", i + 1);
    char latest[72];
    std::snprintf(latest, sizeof latest, "%064x", i + 1);
    remote.push_back(entry(id, "remote-" + std::to_string(i), latest, false, 1));
  }
  ServiceSeams seams;
  seams.clock = &still;
  seams.remote_branches = [remote](const fs::path&, const OpContext&) { return remote; };
  auto service = open_vorn_service(repo.root(), nullptr, std::move(seams));
  (void)runs_started();
  const auto listed = load(*service);
  ASSERT_EQ(listed.size(), 301u);
  EXPECT_EQ(count(runs_started(), "revision-info"), 256u);
  // Every entry still has its listed time and maker.
  for (const auto& b : listed) {
    if (!b.is_remote) continue;
    EXPECT_EQ(b.last_commit_date, 100);
    EXPECT_EQ(b.last_commit_name, "maker");
  }
}

TEST_F(BranchLoad, TheMetadataPhaseEndsAfterThreeSecondsAndTheRestIsAskedNextTime) {
  for (const char* name : {"one", "two", "three"}) {
    vorn::VornBranchCreateArgs args;
    args.branch = name;
    ASSERT_EQ(
        vorn_backend::test::in_call(repo.root(), [&] { return vorn::branch::create(args); }).code,
        0u);
    repo.write("a.txt", std::string("on ") + name);
    repo.stage({"a.txt"});
    repo.commit(name);
  }
  // Every reading of the time is a second later: two uncached revisions fit in the 3 s.
  SteppingClock ticking(std::chrono::seconds(1));
  ServiceSeams seams;
  seams.clock = &ticking;
  seams.remote_branches =
      [](const fs::path&,
         const OpContext&) -> std::expected<std::vector<VornBranchEntry>, vcs::VcsErrorKind> {
    return std::unexpected(vcs::VcsErrorKind{vcs::VcsErrorKind::Internal{"offline"}});
  };
  auto service = open_vorn_service(repo.root(), nullptr, std::move(seams));
  (void)runs_started();
  auto cached = [&] {
    const auto branches = *service->state()->branches.get();
    std::size_t n = 0;
    for (const auto& b : branches) n += b.head && cached_revision_details(*b.head).has_value();
    return n;
  };

  ASSERT_EQ(load(*service).size(), 4u);
  EXPECT_EQ(count(runs_started(), "revision-info"), 2u);
  EXPECT_EQ(cached(), 2u);
  ASSERT_EQ(load(*service).size(), 4u);
  EXPECT_EQ(count(runs_started(), "revision-info"), 2u);
  EXPECT_EQ(cached(), 4u);
}

// One map for the process: a stored entry stays however many follow it; storing a revision
// again replaces its details; a time before 1970 comes back as it went in.
TEST(RevisionDetails, EveryEntryStaysAndAStoreReplaces) {
  clear_revision_details_for_tests();
  for (std::size_t i = 0; i < 70000; ++i)
    cache_revision_details("r" + std::to_string(i), RevisionDetails{"a", true, 1});
  EXPECT_EQ(cached_revision_details("r0"), (RevisionDetails{"a", true, 1}));
  EXPECT_FALSE(cached_revision_details("r70000"));
  cache_revision_details("r2", RevisionDetails{std::nullopt, false, 0});
  EXPECT_EQ(cached_revision_details("r2"), (RevisionDetails{std::nullopt, false, 0}));
  const RevisionMetadata early{"ann", -86400};
  EXPECT_EQ(revision_metadata_of(revision_details_of(early)), early);
  EXPECT_EQ(revision_metadata_of(revision_details_of(RevisionMetadata{})), RevisionMetadata{});
  clear_revision_details_for_tests();
}

TEST(RevisionMetadata, TimestampFlooredAndAnEmptyCreatorIgnored) {
  auto meta = [](std::string key, nlohmann::json value) {
    return vorn_backend::CollectedEvent{
        "metadata", nlohmann::json{{"key", key}, {"value", value}}.dump(), nullptr};
  };
  const auto m = revision_metadata({meta("timestamp", {{"tagName", "numeric"}, {"data", -1500}}),
                                    meta("created-by", {{"tagName", "string"}, {"data", "ada"}}),
                                    meta("created-by", {{"tagName", "string"}, {"data", ""}})});
  EXPECT_EQ(m.timestamp, -2);
  EXPECT_EQ(m.author, "ada");
  EXPECT_EQ(revision_metadata({meta("message", {{"tagName", "string"}, {"data", "x"}})}),
            RevisionMetadata{});
}

}  // namespace
}  // namespace qm2::vorn_service
