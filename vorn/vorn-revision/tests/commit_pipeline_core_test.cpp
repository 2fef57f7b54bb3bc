/*
 * Covers two late steps of a commit. check_commit_parents compares the staged state's parent with
 * the current revision, may rewrite the header, calls the write-out it was given and collects the
 * result of the uploads started there. store_commit_anchors then moves the branch head, the
 * instance's current anchor and the staged anchor, in that order, and reports the revision as an
 * event. The first is tested in memory with small write-outs made by the fixture; the second runs
 * on a disk repository, so that reads can be made to fail at a chosen step. Both run inside a
 * Call, which supplies the force and dry-run options.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "access_support.hpp"
#include "log_records.hpp"
#include "own_global_path.hpp"
#include "state_repository.hpp"
#include "testing/temp_dir.hpp"
#include "vorn-io/io_seam.hpp"
#include "vorn-revision/anchors.hpp"
#include "vorn-revision/branch/branch_records.hpp"
#include "vorn-revision/commit/pipeline_anchors.hpp"
#include "vorn-revision/commit/pipeline_parents.hpp"
#include "vorn-revision/commit/state_commit.hpp"
#include "vorn-revision/execution_context.hpp"
#include "vorn-revision/immutable/record_io.hpp"
#include "vorn-revision/node/node_block.hpp"
#include "vorn-revision/state/state_write.hpp"
#include "vorn-storage/mutable_store.hpp"

namespace vorn::revision {
namespace {

namespace es = error_set;
using testing_support::TempDir;

// One repeated byte per role, so a hash that ends up in the wrong field shows in the comparison.
es::Hash filled(std::uint8_t b) {
  es::Hash h;
  h.bytes.fill(b);
  return h;
}

// Runs `fn` as a call with the given options, collecting the events it sends.
struct Call {
  std::shared_ptr<ExecutionContext> context = std::make_shared<ExecutionContext>();
  // Guards events while emit runs on whatever thread sends; the tests read events after run() has
  // returned.
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> events;

  Call(bool force = false, bool dry_run = false) {
    context->globals.force = force ? 1 : 0;
    context->globals.dry_run = dry_run ? 1 : 0;
    // The callback points back at this object, so a Call must stay in place and outlive the work
    // it runs.
    context->emit = [this](std::string_view name, std::string_view payload) {
      std::lock_guard lock(mu);
      events.emplace_back(std::string(name), std::string(payload));
    };
  }
  template <class F>
  decltype(auto) run(F&& fn) {
    return with_execution_context(context, std::forward<F>(fn));
  }
};

// ----- parent checks -----

TEST(CommitParentVerdict, EveryCombinationOfParentFlagsAndForce) {
  // The rows pin this order: a parent equal to current passes with or without force; otherwise
  // force reparents, even a cherry-pick; then a flagged other parent equal to current makes a
  // merge, the cherry-pick flag makes a cherry-pick, and what remains is stale.
  const es::Hash current = filled(0xC0), other = filled(0x0E);
  struct Row {
    const char* name;
    es::Hash parent;
    es::Hash other_parent;
    std::uint32_t extra_flags;
    bool force;
    ParentVerdict expected;
  };
  const std::uint32_t merge = StateData::kOtherParentSet, pick = StateData::kCherryPick;
  const Row rows[] = {
      {"built on current", current, {}, 0, false, ParentVerdict::Current},
      {"built on current, forced", current, {}, 0, true, ParentVerdict::Current},
      {"stale", other, {}, 0, false, ParentVerdict::Stale},
      {"stale, forced", other, {}, 0, true, ParentVerdict::Reparent},
      {"merge of current", other, current, merge, false, ParentVerdict::MergeOfCurrent},
      {"merge of another", other, other, merge, false, ParentVerdict::Stale},
      {"other parent current, flag clear", other, current, 0, false, ParentVerdict::Stale},
      {"cherry-pick", other, {}, pick, false, ParentVerdict::CherryPick},
      {"cherry-pick, forced", other, {}, pick, true, ParentVerdict::Reparent},
  };
  for (const auto& r : rows) {
    StateData d;
    d.set_hash_at(StateData::kParentAt, r.parent);
    // set_hash_at fills the field alone, so the flag comes from extra_flags. The row with the flag
    // clear depends on this: there the other parent equals current and must still be ignored.
    d.set_hash_at(StateData::kOtherParentAt, r.other_parent);
    d.set_flags(r.extra_flags);
    EXPECT_EQ(judge_commit_parent(d, current, r.force), r.expected) << r.name;
  }
}

// Keeps one written revision as current and makes staged states by reading that revision again and
// changing the header. write_outs counts the calls of the write-out, which lets a test show that a
// refusal came before it.
struct CommitParents : ::testing::Test {
  std::shared_ptr<Repository> repository = test::memory_repository();
  SharedState current;
  es::Hash current_hash;
  test::LogRecords logs;
  int write_outs = 0;

  void SetUp() override {
    auto base = new_empty_state();
    test::add_node(*base, *repository, 0, "kept.txt", node_flags::File);
    current_hash = *write_revision_state(*base, *repository);
    current = reread(current_hash);
  }
  SharedState reread(const es::Hash& hash) {
    return *read_state_data(state_content_address(hash), *repository);
  }
  // A staged state with the given header values.
  SharedState staged_with(const es::Hash& parent, const es::Hash& other, std::uint32_t flags) {
    auto s = reread(current_hash);
    auto d = s->data.write();
    d->set_hash_at(StateData::kParentAt, parent);
    d->set_other_parent(other);
    d->set_flags(d->flags() | flags);
    // Non-zero, so that a test can tell whether the parent check cleared it.
    d->set_hash_at(StateData::kMetadataAt, filled(0x3E));
    return s;
  }
  CommitCoreInputs inputs(SharedState staged) {
    CommitCoreInputs in;
    in.repository = repository;
    in.current = current;
    in.staged = std::move(staged);
    return in;
  }
  // A write-out that records the header it saw and starts `uploads` background writes, the
  // ones listed in `failing` failing.
  CommitWriteOut write_out(std::expected<es::Hash, es::CommitError> (*result)(), int uploads = 0,
                           std::vector<int> failing = {}, StateData* seen = nullptr) {
    // The lambda is called after this function has returned, so it copies its settings, and what
    // seen points to must still be alive then. The header is copied on entry and so shows what the
    // parent check left for the write-out.
    return [=, this](const CommitCoreInputs& in, const std::shared_ptr<storage::WriteTracker>& t,
                     const std::shared_ptr<FileMtimeQueue>& records) {
      ++write_outs;
      if (seen) *seen = state_data_copy(*in.staged);
      for (int i = 0; i < uploads; ++i) {
        const bool fail = std::find(failing.begin(), failing.end(), i) != failing.end();
        // A failing upload is not part of the write-out's own result; it lies in the tracker, from
        // which check_commit_parents has to collect it.
        t->spawn([fail]() -> std::expected<void, es::StorageError> {
          if (fail) return std::unexpected(es::StorageError::from_message("upload refused"));
          return {};
        });
      }
      // One known record, so a test can see that the queue handed back is the one filled here.
      records->push(FileMtimeRecord{filled(0x71), 1234});
      return result();
    };
  }
};

// Plain functions, so that a table row can hold a pointer to one and the test can compare it to
// see which case it is in.
std::expected<es::Hash, es::CommitError> wrote() { return filled(0x9E); }
std::expected<es::Hash, es::CommitError> write_failed() {
  return std::unexpected(es::CommitError::from_message("tree walk refused"));
}

// The parent is current, so parent and metadata must reach the write-out unchanged and neither log
// line may appear. The result carries the write-out's hash and the queue with its record still
// inside.
TEST_F(CommitParents, CurrentParentPassesUntouchedAndReturnsTheFilledQueue) {
  auto staged = staged_with(current_hash, {}, 0);
  const StateData before = state_data_copy(*staged);
  StateData seen;
  Call call;
  auto out = call.run(
      [&] { return check_commit_parents(inputs(staged), write_out(wrote, 3, {}, &seen)); });
  ASSERT_TRUE(out) << out.error().to_string();
  EXPECT_EQ(out->revision, filled(0x9E));
  ASSERT_NE(out->records, nullptr);
  auto record = out->records->pop();
  ASSERT_TRUE(record);
  EXPECT_EQ(record->mtime, 1234u);
  EXPECT_EQ(seen.parent(), before.parent());
  EXPECT_EQ(seen.metadata(), before.metadata());
  EXPECT_TRUE(logs.with("Merge of divergent").empty());
  EXPECT_TRUE(logs.with("Cherry-pick").empty());
}

// Force on a stale parent puts current in its place and drops the second parent, its flag and the
// metadata. A merge of current and a cherry-pick keep both parents as they are and log one line
// each. A stale parent without force is refused before the write-out is called.
TEST_F(CommitParents, HeaderOutcomesAndLogLines) {
  const es::Hash elsewhere = filled(0x44);
  struct Row {
    const char* name;
    es::Hash parent, other;
    std::uint32_t flags;
    bool force;
    bool committed;
    es::Hash parent_after, other_after;
    const char* line;  // "" none
  };
  const Row rows[] = {
      {"forced stale parent moves onto current",
       elsewhere,
       elsewhere,
       StateData::kOtherParentSet,
       true,
       true,
       current_hash,
       {},
       ""},
      {"merge whose other parent is current", elsewhere, current_hash, StateData::kOtherParentSet,
       false, true, elsewhere, current_hash,
       "Merge of divergent branch history, other parent is current revision"},
      {"cherry-pick on a stale parent",
       elsewhere,
       {},
       StateData::kCherryPick,
       false,
       true,
       elsewhere,
       {},
       "Cherry-pick, other parent is empty"},
      {"stale parent", elsewhere, {}, 0, false, false, elsewhere, {}, ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // Set back for each row, because the refused row must see zero calls.
    write_outs = 0;
    auto staged = staged_with(r.parent, r.other, r.flags);
    StateData seen;
    Call call(r.force);
    auto out = call.run(
        [&] { return check_commit_parents(inputs(staged), write_out(wrote, 0, {}, &seen)); });
    if (!r.committed) {
      ASSERT_FALSE(out);
      EXPECT_NE(out.error().debug_string().find("Staged state has stale parent"),
                std::string::npos);
      EXPECT_EQ(write_outs, 0);
      EXPECT_EQ(state_data_copy(*staged).parent(), r.parent);  // nothing changed
      continue;
    }
    ASSERT_TRUE(out) << out.error().to_string();
    EXPECT_EQ(seen.parent(), r.parent_after);
    EXPECT_EQ(seen.other_parent(), r.other_after);
    if (r.force) {
      EXPECT_EQ(seen.metadata(), es::Hash{});
      EXPECT_EQ(seen.flags() & StateData::kOtherParentSet, 0u);
    }
    if (*r.line) {
      EXPECT_EQ(logs.with(r.line).size(), 1u);
    }
  }
}

// The write-out's error is reported if there is one, and an upload's error only if the write-out
// succeeded. In the row where both fail, upload 1 of 0 to 2 is refused and its text must not
// appear.
TEST_F(CommitParents, WriteOutAndUploadFailuresInOrder) {
  struct Row {
    const char* name;
    std::expected<es::Hash, es::CommitError> (*result)();
    int uploads;
    std::vector<int> failing;
    const char* error;  // "" success
  };
  const Row rows[] = {
      {"both succeed", wrote, 4, {}, ""},
      {"write-out fails, an upload too: the write-out's error",
       write_failed,
       3,
       {1},
       "tree walk refused"},
      {"write-out good, an upload fails",
       wrote,
       3,
       {2},
       "Background fragment upload task failed during commit"},
      {"write-out fails alone", write_failed, 0, {}, "tree walk refused"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto staged = staged_with(current_hash, {}, 0);
    Call call;
    auto out = call.run([&] {
      return check_commit_parents(inputs(staged), write_out(r.result, r.uploads, r.failing));
    });
    if (!*r.error) {
      ASSERT_TRUE(out) << out.error().to_string();
      continue;
    }
    ASSERT_FALSE(out);
    const std::string text = out.error().debug_string();
    EXPECT_NE(text.find(r.error), std::string::npos) << text;
    // An upload failure is wrapped, so the debug text must hold both the general message and the
    // upload's own. The row that succeeds has already left the loop body.
    if (r.result == wrote) {
      EXPECT_NE(text.find("upload refused"), std::string::npos) << text;
    }
    if (r.result == write_failed) {
      EXPECT_EQ(text.find("upload refused"), std::string::npos) << text;
    }
  }
}

// No upload is started here. A copy of the tracker that outlives the write-out is enough to bring
// the upload error, so a write-out has to let go of its tracker before it returns.
TEST_F(CommitParents, ATrackerKeptByTheWriteOutFailsLikeAnUpload) {
  auto staged = staged_with(current_hash, {}, 0);
  std::optional<storage::WriteTracker> kept;
  CommitWriteOut keeps =
      [&](const CommitCoreInputs&, const std::shared_ptr<storage::WriteTracker>& t,
          const std::shared_ptr<FileMtimeQueue>&) -> std::expected<es::Hash, es::CommitError> {
    kept = *t;
    return filled(0x9E);
  };
  Call call;
  auto out = call.run([&] { return check_commit_parents(inputs(staged), keeps); });
  ASSERT_FALSE(out);
  EXPECT_NE(out.error().debug_string().find("Background fragment upload task failed during commit"),
            std::string::npos);
}

// ----- anchors -----

std::string group_dir(const es::Hash& key) {
  // The first byte of the key names the group in two lowercase hex digits: a key starting with
  // 0x5d lies in "/index/5d/".
  char hex[8];
  std::snprintf(hex, sizeof hex, "%02x", key.bytes[0]);
  return "/index/" + std::string(hex) + "/";
}

// Fails every opening for reading of the mutable store's bucket files of `group`.
void fail_reads_of(io::IoSeam& seam, const std::filesystem::path& store, std::string group) {
  // The predicate runs on later I/O calls and therefore owns copies of its strings. EIO makes a
  // call fail and nullopt lets it through. Both the store's root and the group must match, so the
  // same group name elsewhere is not affected.
  seam.fail_when(
      [root = store.generic_string(), group](const io::IoCall& call) -> std::optional<int> {
        if (call.op != io::IoOp::OpenRead) return std::nullopt;
        const std::string path = call.path.generic_string();
        if (path.starts_with(root) && path.find(group) != std::string::npos) return EIO;
        return std::nullopt;
      });
}

// Puts known values on disk before each test: head and current anchor at current_hash, the staged
// anchor at 0x5D repeated and the last sync at 0x1A repeated. None of them is zero, so reading
// them back tells a value that was kept from one that was moved or cleared.
struct CommitAnchors : ::testing::Test {
  test::OwnGlobalPath global;
  TempDir tree;
  std::shared_ptr<Repository> repo;
  RepositoryId branch{};
  SharedState current;
  es::Hash current_hash, staged_before;
  test::LogRecords logs;

  void SetUp() override {
    auto made = test::make_disk_repository(tree.path());
    ASSERT_NE(made, nullptr);
    // A Repository object of its own, since the loop below changes its instance id.
    repo = std::make_shared<Repository>(*made);
    // The instance's two anchors and the branch's records lie in groups of their own, so a
    // fault in one group hits exactly one step.
    for (std::uint8_t b = 1;; ++b) {
      repo->instance_id.bytes.fill(b);
      branch.fill(static_cast<std::uint8_t>(b + 0x40));
      std::vector<std::string> groups = {
          group_dir(metadata_address_for_id("anchor-current", repo->instance_id)),
          group_dir(metadata_address_for_id("anchor-staged", repo->instance_id)),
          group_dir(branch_key_address("branch-head", repo->repository_id, branch).hash),
          group_dir(branch_key_address("branch-head-status", repo->repository_id, branch).hash),
          group_dir(branch_key_address("branch-head-history", repo->repository_id, branch).hash),
          group_dir(branch_key_address("branch-last-sync", repo->repository_id, branch).hash)};
      // Sorting puts equal groups side by side, so adjacent_find returns end exactly when all six
      // differ; otherwise the next b is tried.
      std::sort(groups.begin(), groups.end());
      if (std::adjacent_find(groups.begin(), groups.end()) == groups.end()) break;
    }
    auto base = new_empty_state();
    test::add_node(*base, *repo, 0, "kept.txt", node_flags::File);
    current_hash = *write_revision_state(*base, *repo);
    current = reread(current_hash);
    staged_before = filled(0x5D);
    // The branch has no head yet, hence the empty value in third place; the fault test passes
    // head() there when it puts the branch back.
    ASSERT_TRUE(write_branch_head(*repo, branch, {}, current_hash, false));
    ASSERT_TRUE(store_current_branch_anchor(*repo, branch));
    ASSERT_TRUE(store_current_anchor(*repo, current_hash));
    ASSERT_TRUE(store_staged_anchor(*repo, staged_before));
    store_branch_last_sync(*repo, branch, filled(0x1A));
    // Brings the starting values to disk, where a store opened later can read them.
    ASSERT_TRUE(flush_stores(*repo));
  }
  SharedState reread(const es::Hash& hash) {
    return *read_state_data(state_content_address(hash), *repo);
  }
  // The state the commit core would hand over: written with the revision's own header.
  struct Committed {
    SharedState state;
    es::Hash revision;
  };
  // new.txt gives the revision a change of its own, and later.txt, when asked for, is the dirty
  // node left over after the commit. The number 7, the parents and the metadata are recognisable
  // values that the tests look for in the event or expect to be reset in a new staged state.
  Committed committed(bool dirty_child, const es::Hash& other = {}) {
    auto s = reread(current_hash);
    test::add_node(*s, *repo, 0, "new.txt", node_flags::File);
    if (dirty_child)
      test::add_node(*s, *repo, 0, "later.txt", node_flags::File | node_flags::Dirty);
    {
      auto d = s->data.write();
      d->set_hash_at(StateData::kParentAt, current_hash);
      d->set_other_parent(other);
      d->set_revision_number(7);
      d->set_hash_at(StateData::kMetadataAt, filled(0x3E));
    }
    // The header was changed directly through data, so the state is marked as modified by hand
    // before it is written.
    state_mark_modified(*s);
    auto written = write_revision_state(*s, *repo);
    EXPECT_TRUE(written);
    return {s, written ? *written : es::Hash{}};
  }
  // The same repository with its mutable store closed and opened again (nothing cached).
  void reopen_store() {
    // Root and options have to be read while the store is still there. It is dropped before the
    // new one is opened, so this repository does not hold two on one directory; open() takes the
    // parent of the root.
    auto root = repo->mutable_store->root();
    auto options = repo->mutable_store->options();
    repo->mutable_store.reset();
    auto opened = storage::LocalMutableStore::open(root->parent_path(), options);
    ASSERT_TRUE(opened) << opened.error().to_string();
    repo->mutable_store = *opened;
  }
  es::Hash head() { return *load_branch_head(*repo, branch); }
  es::Hash current_anchor() { return load_current_anchor(*repo)->revision; }
  std::optional<es::Hash> staged_anchor() { return *load_staged_anchor(*repo); }
  // A value that cannot be loaded reads as the zero hash, which differs from the fixture's 0x1A.
  es::Hash last_sync() {
    auto v = load_branch_value(*repo, "branch-last-sync", branch);
    return v ? *v : es::Hash{};
  }
};

// No dirty node is left, so there is nothing to stage and the staged anchor ends up empty. The
// second parent is empty too, so the last sync stays as it was.
TEST_F(CommitAnchors, CleanCommitMovesHeadAndCurrentAndClearsStaged) {
  auto c = committed(false);
  Call call;
  auto out = call.run([&] {
    return store_commit_anchors(repo, current, c.state, current_hash, c.revision, branch);
  });
  ASSERT_TRUE(out) << out.error().to_string();
  EXPECT_EQ(head(), c.revision);
  EXPECT_EQ(current_anchor(), c.revision);
  EXPECT_EQ(staged_anchor(), std::nullopt);
  EXPECT_EQ(last_sync(), filled(0x1A));  // not a merge of the current revision
  ASSERT_EQ(call.events.size(), 1u);
  EXPECT_EQ(call.events[0].first, "revisionCommitRevision");
  EXPECT_EQ(call.events[0].second,
            commit_revision_payload(repo->repository_id, branch, c.revision, 7, current_hash, {}));
}

// The leftover dirty node goes into a new staged state whose parent is the new revision. Number,
// second parent and metadata belong to the revision just made and are reset there, so the staged
// hash must differ from the revision's.
TEST_F(CommitAnchors, DirtyChildrenBecomeAStagedStateOnTheNewRevision) {
  auto c = committed(true);
  Call call;
  auto out = call.run([&] {
    return store_commit_anchors(repo, current, c.state, current_hash, c.revision, branch);
  });
  ASSERT_TRUE(out) << out.error().to_string();
  auto staged = staged_anchor();
  ASSERT_TRUE(staged);
  EXPECT_NE(*staged, c.revision);
  auto s = reread(*staged);
  const StateData d = state_data_copy(*s);
  EXPECT_EQ(d.parent(), c.revision);
  EXPECT_EQ(d.revision_number(), 0u);
  EXPECT_EQ(d.other_parent(), es::Hash{});
  EXPECT_EQ(d.metadata(), es::Hash{});
  EXPECT_EQ(logs.with("Dirty nodes remain after commit, preserving in new staged anchor").size(),
            1u);
  // The event still names the revision's own number and parents.
  ASSERT_EQ(call.events.size(), 1u);
  EXPECT_EQ(call.events[0].second,
            commit_revision_payload(repo->repository_id, branch, c.revision, 7, current_hash, {}));
}

// Here the second parent equals the current revision, and this is what makes the step replace the
// fixture's last sync.
TEST_F(CommitAnchors, MergeOfTheCurrentRevisionRecordsTheLastSync) {
  auto c = committed(false, current_hash);
  Call call;
  ASSERT_TRUE(call.run([&] {
    return store_commit_anchors(repo, current, c.state, current_hash, c.revision, branch);
  }));
  EXPECT_EQ(last_sync(), current_hash);  // the merge's parent
}

// The state is dirty and a merge at once, so in a normal run head, current anchor, staged anchor
// and last sync would all change. With dry_run the four keep their starting values, yet the event
// is sent with the same payload.
TEST_F(CommitAnchors, DryRunStoresNothingAndStillReports) {
  auto c = committed(true, current_hash);
  Call call(false, true);
  ASSERT_TRUE(call.run([&] {
    return store_commit_anchors(repo, current, c.state, current_hash, c.revision, branch);
  }));
  EXPECT_EQ(head(), current_hash);
  EXPECT_EQ(current_anchor(), current_hash);
  EXPECT_EQ(staged_anchor(), staged_before);
  EXPECT_EQ(last_sync(), filled(0x1A));
  ASSERT_EQ(call.events.size(), 1u);
  EXPECT_EQ(call.events[0].second, commit_revision_payload(repo->repository_id, branch, c.revision,
                                                           7, current_hash, current_hash));
}

// Breaking one step at a time shows their order, and that earlier steps are not undone. A head
// failure leaves everything in place, a current anchor failure leaves the head moved, and a new
// staged anchor fails after both have moved. Failing to clear the old staged anchor is different:
// it is logged and the commit succeeds.
TEST_F(CommitAnchors, FaultAtEachStepMovesOnlyWhatCameBefore) {
  struct Row {
    const char* name;
    std::string group;  // "" none
    bool stale_head;
    bool dirty;
    const char* error;  // "" success
    bool head_moved, current_moved;
    const char* log;
  };
  const Row rows[] = {
      {"another commit moved the head", "", true, false, "Failed to store current branch latest",
       false, false, ""},
      {"head unreadable",
       group_dir(branch_key_address("branch-head", repo->repository_id, branch).hash), false, false,
       "Failed to store current branch latest", false, false, ""},
      {"current anchor unreadable",
       group_dir(metadata_address_for_id("anchor-current", repo->instance_id)), false, false,
       "Failed to serialize current revision anchor", true, false, ""},
      {"staged anchor cannot be cleared",
       group_dir(metadata_address_for_id("anchor-staged", repo->instance_id)), false, false, "",
       true, true, "Failed to clear staged anchor after commit"},
      {"new staged anchor cannot be stored",
       group_dir(metadata_address_for_id("anchor-staged", repo->instance_id)), false, true,
       "Failed to serialize staged anchor", true, true, ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto c = committed(r.dirty);
    // The commit's data goes to disk and the store is opened afresh, so the next reads have to
    // open files, where the fault can catch them.
    ASSERT_TRUE(flush_stores(*repo));
    reopen_store();
    std::expected<void, es::CommitError> out;
    {
      // The seam lives in this block, so the fault is gone before the anchors are read back below.
      io::IoSeam seam;
      if (!r.group.empty()) fail_reads_of(seam, *repo->mutable_store->root(), r.group);
      Call call;
      out = call.run([&] {
        return store_commit_anchors(repo, current, c.state,
                                    r.stale_head ? filled(0x77) : current_hash, c.revision, branch);
      });
      // One event for a call that succeeds, including the row where the clear failed, and none for
      // a call that fails.
      EXPECT_EQ(call.events.size(), *r.error ? 0u : 1u);
    }
    if (*r.error) {
      ASSERT_FALSE(out);
      EXPECT_NE(out.error().debug_string().find(r.error), std::string::npos)
          << out.error().to_string();
    } else {
      ASSERT_TRUE(out) << out.error().to_string();
    }
    // The error text is the same as for an unreadable head, so the kind is what identifies a
    // branch that moved.
    if (r.stale_head) {
      EXPECT_EQ(out.error().kind(), es::Kind::BranchAdvanced);
    }
    EXPECT_EQ(head(), r.head_moved ? c.revision : current_hash);
    EXPECT_EQ(current_anchor(), r.current_moved ? c.revision : current_hash);
    if (*r.log) {
      EXPECT_EQ(logs.with(r.log).size(), 1u);
    }
    // Back to the starting point for the next row.
    ASSERT_TRUE(write_branch_head(*repo, branch, head(), current_hash, false));
    // The anchors are set back as well, since the next row compares against these starting values.
    ASSERT_TRUE(store_current_anchor(*repo, current_hash));
    ASSERT_TRUE(store_staged_anchor(*repo, staged_before));
  }
}

// A copy of the repository with another instance id shares the branch but has its own current
// anchor. Both commits name current_hash as the previous head; the first moves it, so the second
// no longer matches and fails with BranchAdvanced, its current anchor staying where it was.
TEST_F(CommitAnchors, TwoInstancesOnOneBranchOneWins) {
  auto other = std::make_shared<Repository>(*repo);
  other->instance_id.bytes.fill(0xEE);
  ASSERT_TRUE(store_current_branch_anchor(*other, branch));
  ASSERT_TRUE(store_current_anchor(*other, current_hash));
  // Both revisions are prepared before either is stored, so they start from the same current
  // revision.
  auto mine = committed(false);
  auto theirs = committed(true);
  Call call;
  auto first = call.run([&] {
    return store_commit_anchors(repo, current, mine.state, current_hash, mine.revision, branch);
  });
  auto second = call.run([&] {
    return store_commit_anchors(other, current, theirs.state, current_hash, theirs.revision,
                                branch);
  });
  ASSERT_TRUE(first) << first.error().to_string();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind(), es::Kind::BranchAdvanced);
  EXPECT_EQ(head(), mine.revision);
  EXPECT_EQ(load_current_anchor(*other)->revision, current_hash);
}

}  // namespace
}  // namespace vorn::revision
