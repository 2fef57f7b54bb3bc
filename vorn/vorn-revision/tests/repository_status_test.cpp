/*
 * Runs repository_status against a repository on disk in a temporary folder and checks it by the
 * events it emits, parsed back from JSON, and by the anchors it leaves behind. A fixture creates
 * the repository and its "main" branch; a test then writes states, stores the anchors it needs and
 * calls run, which swaps in a new event capture to read afterwards. Where a test wants a scan,
 * counting stubs take its place through set_status_scan_tasks. The last test needs no repository
 * and checks how one node change becomes event text.
 */
#include "vorn-revision/repository/repository_status.hpp"
#include "vorn-revision/branch/branch_metadata.hpp"
#include "vorn-revision/branch/branch_records.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <nlohmann/json.hpp>

#include "access_support.hpp"
#include "log_records.hpp"
#include "own_global_path.hpp"
#include "testing/temp_dir.hpp"
#include "vorn-error-set/address_text.hpp"
#include "vorn-io/io_seam.hpp"
#include "vorn-revision/anchors.hpp"
#include "vorn-revision/config_file.hpp"
#include "vorn-revision/filters.hpp"
#include "vorn-revision/immutable/record_io.hpp"
#include "vorn-revision/layer/layer_states.hpp"
#include "vorn-revision/node/node_tree.hpp"
#include "vorn-revision/repository_metadata.hpp"
#include "vorn-revision/store_selection.hpp"
#include "vorn-storage/immutable_bucket.hpp"

namespace vorn::revision {
namespace {

using nlohmann::json;
using testing_support::TempDir;

// A test first writes states, then points the current anchor (and the branch head, where remote
// comparison matters) at one of them, and calls run. The captured events stay readable until the
// next run.
class RepositoryStatus : public ::testing::Test {
 protected:
  // The repository must exist before add_branch, which writes the branch records through repo_.
  void SetUp() override {
    repo_ = test::make_disk_repository(tree_.path());
    ASSERT_NE(repo_, nullptr);
    branch_[0] = 0x07;  // the create's branch
    add_branch();
    set_branch_services(record_branch_services());
  }
  // Both setters work without a repository argument, so their values would outlast the test. The
  // scan stubs capture locals of the test body by reference and must not stay installed once it
  // has returned.
  void TearDown() override {
    set_status_scan_tasks({});
    set_status_count_workers(0);
  }
  // The capture is replaced on each call, so payloads(...).at(0) refers to the latest run even
  // when a test loops. A null r selects repo_; tests pass their own handle to add a remote or
  // filters.
  RepositoryResult<void> run(const RepositoryStatusArgs& args, SharedRepository r = nullptr) {
    events_ = std::make_unique<test::CapturedEvents>();
    return with_execution_context(events_->context(),
                                  [&] { return repository_status(r ? r : repo_, args); });
  }
  // "main" in the repository's own branch records, off `parent` at `point` when given.
  void add_branch(const std::optional<std::pair<RepositoryId, error_set::Hash>>& parent = {}) {
    // With no parent the stack stays empty and the branch is a root. A second call stores the
    // records again under the same id and name, which is how a test gives "main" a parent later.
    std::vector<BranchParent> stack;
    if (parent) stack.push_back(BranchParent{parent->first, parent->second});
    MetadataBytes m;
    // A failed ASSERT here returns from this helper alone; the calling test carries on.
    ASSERT_TRUE(populate_branch_metadata(m, branch_, "main", "", "", 0, stack).has_value());
    ASSERT_TRUE(serialize_branch_metadata(*repo_, branch_, m).has_value());
    ASSERT_TRUE(store_name_to_id(*repo_, "main", branch_).has_value());
  }
  // The branch head moved to `head` (its status record cleared).
  void set_head(const error_set::Hash& head) {
    // The write takes the present head as well as the new one, so the present one is loaded first.
    auto now = load_branch_head(*repo_, branch_);
    ASSERT_TRUE(now.has_value());
    ASSERT_TRUE(write_branch_head(*repo_, branch_, *now, head, true).has_value());
  }
  // Throws if the last run emitted no revision event, so call it after a run that succeeded.
  json revision_event() { return json::parse(events_->payloads("repositoryStatusRevision").at(0)); }

  test::OwnGlobalPath global_;
  // Declared before repo_, and members are destroyed in reverse order, so the fixture lets go of
  // its repository handle before the folder goes away.
  TempDir tree_;
  SharedRepository repo_;
  RepositoryId branch_{};
  std::unique_ptr<test::CapturedEvents> events_;
};

TEST_F(RepositoryStatus, NoRemoteReportsAnUnreachableSynchronizedBranch) {
  const auto current = test::write_state(*repo_, {"a.txt"}, 3);
  ASSERT_TRUE(store_current_anchor(*repo_, current).has_value());
  set_head(current);
  RepositoryStatusArgs args;
  // The reset has an effect beyond the event: the staged anchor is stored, and the last check of
  // this test reads it back.
  args.reset = true;
  args.revision_only = true;
  ASSERT_TRUE(run(args).has_value());
  EXPECT_EQ(events_->names(), std::vector<std::string>{"repositoryStatusRevision"});
  const json r = revision_event();
  EXPECT_EQ(r["branchName"], "main");
  EXPECT_EQ(r["revision"], error_set::hash_to_text(current));
  EXPECT_EQ(r["revisionNumber"], 3);
  // A hash is printed as 64 hex digits, so 64 zeros is the text of the zero hash, here meaning
  // that nothing is staged.
  EXPECT_EQ(r["revisionStaged"], std::string(64, '0'));
  EXPECT_EQ(r["revisionLocal"], error_set::hash_to_text(current));
  // These flags must be JSON numbers: a JSON false does not compare equal to 0.
  for (const char* flag : {"remoteAvailable", "remoteAuthorized", "remoteBranchExist",
                           "isLocalAhead", "isRemoteAhead"}) {
    EXPECT_EQ(r[flag], 0) << flag;
  }
  EXPECT_EQ(r["revisionRemote"], std::string(64, '0'));
  // The reset stored a zero staged anchor, which reads as nothing staged.
  EXPECT_EQ(load_staged_anchor(*repo_).value(), std::nullopt);
}

TEST_F(RepositoryStatus, SyncStatesAgainstTheRemote) {
  // Local head at number 5; remote heads at other numbers; the state at 9 is not local.
  const auto base = test::write_state(*repo_, {"a"}, 4);
  const auto local = test::write_state(*repo_, {"l"}, 5, base);
  const auto lower = test::write_state(*repo_, {"r3"}, 3);
  const auto equal = test::write_state(*repo_, {"r5"}, 5);
  const auto higher = test::write_state(*repo_, {"r7"}, 7);
  // Names a state that is never written, so its revision number cannot be read locally and
  // compared.
  error_set::Hash absent;
  absent.bytes.fill(0x99);
  ASSERT_TRUE(store_current_anchor(*repo_, local).has_value());
  set_head(local);
  struct Case {
    const char* name;
    std::optional<error_set::Hash> remote;  // nothing: the remote lacks the branch
    // Becomes the stored branch-head-status hash: first byte 1 when true, all zero when false.
    bool head_status;
    error_set::Hash last_sync;
    const char* text;
    bool exists;
  };
  // The local head is number 5. Remote 3 with a head status and a zero last sync is divergent, so
  // both ahead flags are 1; with last sync equal to that remote state, just the local one is.
  // Remote 7 without a head status is remote ahead. Without a head status, remote 3 counts as
  // synchronized.
  const Case cases[] = {
      {"equal heads", local, true, {}, "synchronized", true},
      {"remote lower, not last sync", lower, true, {}, "divergent", true},
      {"remote lower, last sync", lower, true, lower, "local ahead", true},
      {"equal numbers", equal, true, {}, "divergent", true},
      {"remote higher", higher, false, {}, "remote ahead", true},
      {"remote lower, no head status", lower, false, {}, "synchronized", true},
      {"remote state not local", absent, true, {}, "synchronized", true},
      {"branch not on remote", std::nullopt, true, {}, "synchronized", false},
  };
  for (const auto& c : cases) {
    auto service = std::make_shared<revision_fakes::FakeRevisionService>();
    if (c.remote) service->set_branch(branch_, *c.remote);
    error_set::Hash status;
    status.bytes[0] = c.head_status ? 1 : 0;
    // Both records belong to the one shared branch, so they are rewritten on every pass, even when
    // zero; otherwise a case would inherit the values of the one before it.
    ASSERT_TRUE(store_branch_value(*repo_, "branch-head-status", branch_, status).has_value());
    ASSERT_TRUE(store_branch_value(*repo_, "branch-last-sync", branch_, c.last_sync).has_value());
    // Has to exist before the run, since the log line is written during it.
    test::LogRecords logs;
    RepositoryStatusArgs args;
    args.revision_only = true;
    ASSERT_TRUE(run(args, test::connected_to(repo_, service)).has_value()) << c.name;
    const json r = revision_event();
    const std::string text = c.text;
    // The || binds tighter than the ?:, so this gives 1 for either text. "divergent" sets both
    // ahead flags.
    EXPECT_EQ(r["isLocalAhead"], text == "divergent" || text == "local ahead" ? 1 : 0) << c.name;
    EXPECT_EQ(r["isRemoteAhead"], text == "divergent" || text == "remote ahead" ? 1 : 0) << c.name;
    EXPECT_EQ(r["remoteAvailable"], 1) << c.name;
    EXPECT_EQ(r["remoteAuthorized"], 1) << c.name;
    EXPECT_EQ(r["remoteBranchExist"], c.exists ? 1 : 0) << c.name;
    // c.remote is dereferenced only when exists is true, so a case without a remote hash must have
    // exists false.
    EXPECT_EQ(r["revisionRemote"],
              error_set::hash_to_text(c.exists ? *c.remote : error_set::Hash{}))
        << c.name;
    // The comma ends the match right after the state text, and exactly one such line is expected
    // per run.
    EXPECT_EQ(logs.with(std::string("Branch is ") + c.text + ",").size(), 1u) << c.name;
  }
  // A refused branch lookup does not fail the status: the remote still counts as available, but
  // not as authorized.
  auto failing = std::make_shared<revision_fakes::FakeRevisionService>();
  failing->fail_next(revision_fakes::FakeRevisionService::Op::BranchGet,
                     error_set::Kind::NotAuthorized);
  RepositoryStatusArgs args;
  args.revision_only = true;
  ASSERT_TRUE(run(args, test::connected_to(repo_, failing)).has_value());
  EXPECT_EQ(revision_event()["remoteAvailable"], 1);
  EXPECT_EQ(revision_event()["remoteAuthorized"], 0);
}

TEST_F(RepositoryStatus, SyncPointFollowsMergesFromTheParent) {
  RepositoryId parent{}, other{};
  parent[0] = 0xAA;
  other[0] = 0xBB;
  // Writes a state whose metadata blob names the branch it was made on. That entry is what tells a
  // merge from the parent apart from a merge from elsewhere. The number also picks the file name.
  auto revision_on = [&](const RepositoryId& b, std::uint64_t n, const error_set::Hash& up,
                         const error_set::Hash& merged = {}) {
    MetadataBytes m;
    // EXPECT rather than ASSERT, because the lambda returns a value and ASSERT needs a void
    // function.
    EXPECT_TRUE(metadata_blob_set(m, "branch", b, 3).has_value());
    auto meta = write_repository_blob(*repo_, m);
    return test::write_state(*repo_, {"f" + std::to_string(n)}, n, up, merged, *meta);
  };
  // The chain on "main" is point (1), c1 (2), merge_parent (3), merge_other (4). from_parent and
  // from_other both sit on point with number 2 and differ in the branch recorded in their
  // metadata.
  const auto point = revision_on(parent, 1, {});
  const auto from_parent = revision_on(parent, 2, point);
  const auto from_other = revision_on(other, 2, point);
  const auto c1 = revision_on(branch_, 2, point);
  const auto merge_parent = revision_on(branch_, 3, c1, from_parent);
  const auto merge_other = revision_on(branch_, 4, merge_parent, from_other);
  // Stores "main" again, now branched off parent at point; SetUp had made it a root.
  add_branch(std::make_pair(parent, point));
  RepositoryStatusArgs args;
  args.revision_only = true;
  args.sync_point = true;
  struct Case {
    error_set::Hash current;
    error_set::Hash want;
  };
  // From merge_other the merged state belongs to other (0xBB), not to the parent (0xAA), so the
  // walk goes on to merge_parent and answers from_parent. From c1 it meets no merge and ends at
  // point.
  const Case cases[] = {
      {c1, point},                  // no merge: the branch point
      {merge_parent, from_parent},  // a merge from the parent
      {merge_other, from_parent},   // a merge from elsewhere is passed over
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(store_current_anchor(*repo_, c.current).has_value());
    ASSERT_TRUE(run(args).has_value());
    EXPECT_EQ(revision_event()["revisionMergedParentBranch"], error_set::hash_to_text(c.want));
  }
  // A history that loops back on itself ends the search with no sync point.
  add_branch(std::make_pair(parent, from_other));
  // From c1 the parents are point and then nothing; from_other, now the recorded branch point, is
  // not among them, so the zero hash is reported.
  ASSERT_TRUE(store_current_anchor(*repo_, c1).has_value());
  ASSERT_TRUE(run(args).has_value());
  EXPECT_EQ(revision_event()["revisionMergedParentBranch"], std::string(64, '0'));
}

TEST_F(RepositoryStatus, CountsWithOneAndManyWorkers) {
  // 20 folders of 25 files give 500; the three paths added below bring it to 502 files and 42
  // folders. The trailing slash in "empty/" makes a folder with no file in it.
  std::vector<std::string> paths;
  for (int d = 0; d < 20; ++d) {
    for (int f = 0; f < 25; ++f) {
      paths.push_back("d" + std::to_string(d) + "/s/f" + std::to_string(f));
    }
  }
  paths.push_back("top.txt");
  paths.push_back("skip/x.tmp");
  paths.push_back("empty/");
  const auto current = test::write_state(*repo_, paths);
  ASSERT_TRUE(store_current_anchor(*repo_, current).has_value());
  // Totals cover the listed paths and what lies below them, the folder itself included: "d3/s"
  // gives 1 folder and "d4" gives 2, so 3 folders and 50 files. Overlapping paths count once, as
  // "d3" with "d3/s" still gives 25 files. An unknown path gives zeros, and an empty path means
  // the whole tree.
  struct Case {
    std::vector<std::string> paths;
    std::uint64_t directories, files;
  };
  // 20 d*, 20 d*/s, "skip", "empty" folders; 500 + top.txt + skip/x.tmp files.
  const Case cases[] = {
      {{}, 42, 502},           {{"top.txt"}, 0, 1},     {{"nowhere"}, 0, 0}, {{"d3"}, 2, 25},
      {{"d3", "d3/s"}, 2, 25}, {{"d3/s", "d4"}, 3, 50}, {{""}, 42, 502},
  };
  // The totals must not depend on how the work is split, so one worker and far more workers than
  // top-level folders get the same expectations.
  for (std::uint32_t workers : {1u, 128u}) {
    set_status_count_workers(workers);
    for (const auto& c : cases) {
      RepositoryStatusArgs args;
      args.revision_only = true;
      args.count = true;
      args.paths = c.paths;
      ASSERT_TRUE(run(args).has_value());
      auto counted = json::parse(events_->payloads("repositoryStatusCount").at(0));
      EXPECT_EQ(counted["directories"], c.directories) << workers << " " << c.paths.size();
      EXPECT_EQ(counted["files"], c.files) << workers << " " << c.paths.size();
      // The count is published once, after the revision event, however many paths or workers there
      // were.
      EXPECT_EQ(events_->names(),
                (std::vector<std::string>{"repositoryStatusRevision", "repositoryStatusCount"}));
    }
  }
  // The count filters by the view alone: what the ignore file names is in the tree and
  // counted; what the view leaves out is neither counted nor entered.
  tree_.write(".vornignore", "*.tmp\n");
  // A copy, so the filters set on it do not reach repo_.
  auto filtered = std::make_shared<Repository>(*repo_);
  filtered->filters = load_repository_filters(tree_.path());
  RepositoryStatusArgs args;
  args.revision_only = true;
  args.count = true;
  ASSERT_TRUE(run(args, filtered).has_value());
  EXPECT_EQ(json::parse(events_->payloads("repositoryStatusCount").at(0))["files"], 502);
  tree_.write(".vorn/view", "d1/\n*.tmp\n");
  // Filters are read from disk when loaded, so the new view file takes effect through this second
  // load.
  filtered->filters = load_repository_filters(tree_.path());
  ASSERT_TRUE(run(args, filtered).has_value());
  auto viewed = json::parse(events_->payloads("repositoryStatusCount").at(0));
  // The view drops the 25 files of d1 and skip/x.tmp: 502 - 25 - 1 = 476. It drops the folders d1
  // and d1/s: 42 - 2 = 40. "skip" still counts though its one file is left out.
  EXPECT_EQ(viewed["files"], 476);
  EXPECT_EQ(viewed["directories"], 40);
}

TEST_F(RepositoryStatus, DeltasLayersSummaryAndWriteBack) {
  // The layer repository shares the stores; its states hold the source folder "src".
  RepositoryId layer_id{};
  layer_id[0] = 0x1A;
  auto layer_repo = layer_repository_handle(*repo_, layer_id);
  // The layer's staged state adds src/b.txt to this one. With "src" mounted at "art", that change
  // must be reported as art/b.txt.
  const auto layer_current = test::write_state(*layer_repo, {"src/a.txt"});
  // "srcx" lies beside the source folder: none of its changes belong to the layer.
  const auto layer_staged =
      test::write_state(*layer_repo, {"src/a.txt", "src/b.txt", "srcx/c.txt"}, 2);
  LayerConfig layers;
  Layer layer;
  layer.target_path = "art";
  layer.source_path = "src";
  layer.repository = layer_id;
  layer.current = layer_current.bytes;
  layer.staged = layer_staged.bytes;
  layers.layers.push_back(layer);
  // The status takes the layer from this file in the working tree, so it has to be written before
  // the run.
  ASSERT_TRUE(write_config(layer_config_path(tree_.path()), layers).has_value());
  const auto current = test::write_state(*repo_, std::vector<std::string>{"art/", "doc.txt"});
  ASSERT_TRUE(store_current_anchor(*repo_, current).has_value());

  // Atomic, so the counts hold even if a task is run on another thread.
  std::atomic<int> verified{0}, scanned{0};
  StatusScanTasks tasks;
  // Stands in for the check of dirty nodes. The expectation inside also catches a call made while
  // args.check_dirty is off, as in the later runs of this test.
  tasks.verify_dirty_nodes = [&](const StatusDeltaTask& t) -> RepositoryResult<void> {
    ++verified;
    EXPECT_TRUE(t.check_dirty);
    return {};
  };
  tasks.diff_against_filesystem = [&](const StatusDeltaTask& t) -> RepositoryResult<void> {
    ++scanned;
    // One layer is configured, so the task carries one mount.
    EXPECT_EQ(t.mounts->size(), 1u);
    // The scan records a change in the staged view and counts it.
    auto added = test::add_paths(*t.staged, *t.repository, {"new.txt"});
    // These increments are the source of the summary numbers checked below.
    t.counters->adds += 1;
    t.counters->mtime_matches += 4;
    return {};
  };
  set_status_scan_tasks(tasks);
  tree_.write("only-on-disk.txt", "x");
  RepositoryStatusArgs args;
  args.staged = true;
  args.scan = true;
  args.check_dirty = true;
  args.paths = {"", "ghost"};  // the empty path widens to the whole repository
  ASSERT_TRUE(run(args).has_value());
  // Two paths were given, yet each task ran once: the widened path is one job, not one per path.
  EXPECT_EQ(verified.load(), 1);
  EXPECT_EQ(scanned.load(), 1);
  std::vector<std::string> paths;
  for (auto& p : events_->payloads("repositoryStatusFile")) paths.push_back(json::parse(p)["path"]);
  // Only the layer's difference gets a file event here. new.txt, recorded by the scan stub, shows
  // up through the counters and the written-back state instead.
  EXPECT_EQ(paths, (std::vector<std::string>{"art/b.txt"}));
  auto summary = json::parse(events_->payloads("repositoryStatusSummary").at(0));
  // Just the stub's own increment: the layer's added file is reported as an event but does not
  // raise this total.
  EXPECT_EQ(summary["adds"], 1);
  EXPECT_EQ(summary["mtimeMatches"], 4);
  EXPECT_EQ(events_->names().back(), "repositoryStatusSummary");

  // Written back: the staged anchor names a state with the recorded file, on top of current.
  auto staged = load_staged_anchor(*repo_);
  // Two levels are checked, a failed read and an absent anchor, because the next line dereferences
  // both.
  ASSERT_TRUE(staged.has_value() && staged->has_value());
  auto state = read_state_data(state_content_address(**staged), *repo_);
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(current_revision_signature(**state), current);
  EXPECT_TRUE(resolve_state_path("new.txt", **state, *repo_).has_value());

  // A path neither in the state nor on disk is ignored; one on disk is scanned.
  args = {};
  args.scan = true;
  args.paths = {"ghost", "only-on-disk.txt"};
  ASSERT_TRUE(run(args).has_value());
  EXPECT_EQ(events_->payloads("pathIgnore"), std::vector<std::string>{R"({"path":"ghost"})"});
  // One more than before: "ghost" led to no scan, the file on disk to one.
  EXPECT_EQ(scanned.load(), 2);

  // A path text that is not UTF-8 is ignored alike, U+FFFD in place of its bad byte.
  args.paths = {"ghost\xff"};
  ASSERT_TRUE(run(args).has_value());
  // EF BF BD is U+FFFD in UTF-8. The replacement keeps the payload valid JSON text.
  EXPECT_EQ(events_->payloads("pathIgnore").back(), "{\"path\":\"ghost\xef\xbf\xbd\"}");
}

// A staged anchor the mutable store cannot read fails the status: it is never taken for
// "nothing staged", so no scan runs and no write-back replaces the staged state.
TEST_F(RepositoryStatus, AnUnreadableStagedAnchorFailsTheStatus) {
  // A copy, because its instance id is changed below.
  auto r = std::make_shared<Repository>(*repo_);
  // The first byte of an entry's address selects its bucket group. The address is derived from the
  // entry name and the instance id.
  auto group = [&](std::string_view entry) {
    return metadata_address_for_id(entry, r->instance_id).bytes[0];
  };
  // The staged anchor in a bucket group of its own, apart from the current anchors.
  while (group("anchor-staged") == group("anchor-current") ||
         group("anchor-staged") == group("anchor-current-branch")) {
    // Each new id moves all three addresses, so this tries ids until the staged entry shares its
    // group with neither current entry. The read failure injected later then hits the staged
    // anchor alone.
    ++r->instance_id.bytes[15];
  }
  // States and anchors are written after the id is settled, since the anchor addresses depend on
  // it.
  const auto current = test::write_state(*r, {"a.txt"});
  const auto staged = test::write_state(*r, {"a.txt", "b.txt"}, 2, current);
  ASSERT_TRUE(store_current_branch_anchor(*r, branch_).has_value());
  ASSERT_TRUE(store_current_anchor(*r, current).has_value());
  ASSERT_TRUE(store_staged_anchor(*r, staged).has_value());
  // The entries must be in the bucket files before the store is dropped and opened again from the
  // folder.
  ASSERT_TRUE(r->mutable_store->flush(true).has_value());
  // Opened anew, the store reads each bucket file on its first use.
  r->mutable_store.reset();
  // The copy was made from repo_, so this handle is dropped too before the folder is opened again.
  // It is null from here on, and run must be given r.
  repo_.reset();
  auto reopened = open_repository_mutable_store(RepositoryConfig{}, r->repository_folder());
  ASSERT_TRUE(reopened.has_value()) << reopened.error().to_string();
  r->mutable_store = *reopened;

  std::atomic<int> scanned{0};
  StatusScanTasks tasks;
  tasks.verify_dirty_nodes = [](const StatusDeltaTask&) -> RepositoryResult<void> { return {}; };
  tasks.diff_against_filesystem = [&](const StatusDeltaTask&) -> RepositoryResult<void> {
    ++scanned;
    return {};
  };
  set_status_scan_tasks(tasks);
  RepositoryStatusArgs args;
  args.staged = true;
  args.scan = true;
  {
    // Lives in its own block, so the injected failure ends with it and the later reads reach the
    // files again.
    io::IoSeam seam;
    seam.fail({io::IoOp::OpenRead,
               storage::group_folder(r->repository_folder() / "mutable", group("anchor-staged"))});
    auto failed = run(args, r);
    ASSERT_FALSE(failed.has_value());
    // The error text names the step, which shows that the failure came from loading the states and
    // not from some later one.
    EXPECT_NE(failed.error().to_string().find("deserializing current and staged state"),
              std::string::npos)
        << failed.error().to_string();
  }
  EXPECT_EQ(scanned.load(), 0);
  // The failure comes before the revision event, so a listener sees nothing rather than a report
  // with no staged revision.
  EXPECT_TRUE(events_->names().empty());
  auto anchor = load_staged_anchor(*r);
  ASSERT_TRUE(anchor.has_value()) << anchor.error().to_string();
  // The stored anchor is unchanged: the failed run wrote nothing over it.
  EXPECT_EQ(*anchor, std::optional<error_set::Hash>(staged));
  // Readable again, the same status runs on the staged state.
  ASSERT_TRUE(run(args, r).has_value());
  EXPECT_EQ(scanned.load(), 1);
}

TEST(StatusFileEvent, FlagTable) {
  struct Case {
    std::uint16_t flags;
    ChangeAction action;
    std::vector<const char*> set;
  };
  // The first mask is 0x2F, as 0x20 is already part of 0x2E. It has bit 0x8 set and expects no
  // flagConflictUnresolved; the last mask, 0x56, has that bit clear and does expect it.
  const Case cases[] = {
      {0x2E | 0x20 | 0x1 /* 1,2,3,5 */,
       ChangeAction::Graft,
       {"flagMerged", "flagConflict", "flagConflictMine"}},
      {0x80 | 0x100, ChangeAction::Add, {"flagStaged", "flagDirty"}},
      {0x6 | 0x10 | 0x40,
       ChangeAction::Move,
       {"flagMerged", "flagConflict", "flagConflictUnresolved", "flagConflictAutomerged",
        "flagConflictTheirs"}},
  };
  for (const auto& c : cases) {
    NodeChange change;
    change.action = c.action;
    change.flags = c.flags;
    change.path = SharedPath::from_str("p");
    // The two sides get different types, so the type in the event shows which side it was taken
    // from.
    change.to.flags = node_flags::Link;
    change.from.flags = node_flags::File;
    auto [text, dirty] = file_event_from_change(change, 9);
    const json j = json::parse(text);
    // Goes through all eight names rather than c.set, so a flag that is wrongly on fails as well.
    for (const char* f :
         {"flagStaged", "flagMerged", "flagConflict", "flagConflictUnresolved",
          "flagConflictAutomerged", "flagConflictMine", "flagConflictTheirs", "flagDirty"}) {
      // The string_view makes this compare the text; two const char* would compare addresses.
      const bool want = std::find_if(c.set.begin(), c.set.end(), [&](const char* s) {
                          return std::string_view(s) == f;
                        }) != c.set.end();
      // want is a bool, so here the flags must be JSON booleans, unlike the 0 and 1 of the
      // revision event.
      EXPECT_EQ(j[f], want) << f << " for flags " << c.flags;
    }
    // The second result repeats the 0x100 bit, so a caller can learn it without parsing the text.
    EXPECT_EQ(dirty, (c.flags & 0x100) != 0);
    // Indexed by the enum's value, so the order has to follow ChangeAction. Graft is handled
    // before the lookup and is reported as "keep".
    static const char* kActions[] = {"keep", "add", "delete", "move", "copy"};
    EXPECT_EQ(j["action"],
              c.action == ChangeAction::Graft ? "keep" : kActions[static_cast<int>(c.action)]);
    // Adds and moves take the new node's type (a link); a graft without new node the old one.
    EXPECT_EQ(j["type"], c.action == ChangeAction::Graft ? "file" : "link");
    // No source path is set on the change, so even the move reports an empty one.
    EXPECT_EQ(j["fromPath"], "");
  }
}

}  // namespace
}  // namespace vorn::revision
