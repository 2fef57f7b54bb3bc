/*
 * Runs branch_reset against a small two-branch history and checks what it did, in which order, and
 * what it left untouched. The fixture wraps the branch services so that writes and syncs append a
 * short entry to calls_, which a test compares as one string such as "sync f1, head f2>f1,
 * last-sync 0". Tests arrange heads, names, anchors or failing steps first, then call reset(),
 * which runs the operation under an execution context that captures events. They then look at the
 * recorded calls, the branch records, the current anchor and the event payloads.
 */
#include "vorn-revision/branch/reset/branch_reset.hpp"
#include "vorn-revision/branch/branch_records.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "access_support.hpp"
#include "facilities/text/hex.hpp"
#include "log_records.hpp"
#include "own_global_path.hpp"
#include "state_builder/state_builder.hpp"
#include "testing/temp_dir.hpp"
#include "vorn-io/io_seam.hpp"
#include "vorn-revision/anchors.hpp"
#include "vorn-revision/execution_context.hpp"
#include "vorn-revision/repository/access_services.hpp"
#include "vorn-storage/mutable_store.hpp"

// The branch reset on branch records in memory, a recording revision resolution and sync, and
// real anchors and states in a repository on disk.
namespace vorn::revision {
namespace {

namespace es = error_set;
using test::StateRow;
using testing_support::TempDir;

// Sets the first byte and leaves the rest zero, so 0xA1 and 0xF1 give two distinct ids, neither
// equal to the all-zero id returned for a revision of no known branch.
RepositoryId id_of(std::uint8_t b) {
  RepositoryId id{};
  id[0] = b;
  return id;
}

class BranchReset : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = test::make_disk_repository(tree_.path());
    ASSERT_NE(made, nullptr);
    repo_ = std::make_shared<Repository>(*made);
    // Four revisions, each a written state: the branch point on main, two on feature and
    // one more on main.
    for (const char* name : {"p", "f1", "f2", "m1"}) {
      // The name goes into the row so that the four states differ; name_of and revision_branch_
      // need a separate address for each.
      auto written = test::write_state(*repo_, {StateRow::file("file", name)});
      ASSERT_TRUE(written);
      revisions_[name] = written->address;
    }
    branches_.add(main_, "main");
    // The pair records that feature left main at p. That makes p a valid target for feature
    // although revision_branch_ gives it to main_.
    branches_.add(feature_, "feature", std::pair{main_, revisions_["p"]});
    branches_.heads[feature_] = revisions_["f2"];
    branches_.heads[main_] = revisions_["m1"];
    revision_branch_[revisions_["p"].bytes] = main_;
    revision_branch_[revisions_["f1"].bytes] = feature_;
    revision_branch_[revisions_["f2"].bytes] = feature_;
    revision_branch_[revisions_["m1"].bytes] = main_;
    install();
    // main is the current branch at the start, so a reset of feature concerns another branch until
    // a test moves both anchors.
    ASSERT_TRUE(store_current_branch_anchor(*repo_, main_));
    ASSERT_TRUE(store_current_anchor(*repo_, revisions_["m1"]));
  }
  // The installed lambdas capture this fixture, so they must be replaced before it is destroyed.
  void TearDown() override {
    set_branch_services(record_branch_services());
    set_access_services({});
    set_revision_branch_id_service(nullptr);
  }
  // The memory records' services, recording the head writes and failing the steps named in
  // `failing_`.
  void install() {
    BranchServices s = branches_.services();
    // The original is copied out before its slot is overwritten; the wrapper calls the copy, where
    // going through s would lead back to itself. The other wrappers follow the same pattern.
    auto load = s.load_branch;
    s.load_branch = [this, load](const Repository& r,
                                 std::string_view text) -> RepositoryResult<RepositoryId> {
      // A lost connection, not a missing branch, so a test can tell the cause from the "branch not
      // found" text the caller gets.
      if (failing_.contains("load_branch"))
        return std::unexpected(es::RepositoryError::make(es::kinds::Disconnected{}));
      return load(r, text);
    };
    auto restore = s.restore_name_to_id;
    s.restore_name_to_id = [this, restore](const Repository& r, std::string_view name,
                                           const RepositoryId& b) -> RepositoryResult<void> {
      // An empty name leaves just "restore " with its trailing space.
      calls_.push_back("restore " + std::string(name));
      return restore(r, name, b);
    };
    auto write = s.write_branch_head;
    s.write_branch_head = [this, write](const Repository& r, const RepositoryId& b,
                                        const es::Hash& previous, const es::Hash& head,
                                        bool remote) -> RepositoryResult<void> {
      // Recorded before the failure check, so a refused write still shows as attempted, with the
      // head the reset expected to replace on the left of ">".
      calls_.push_back("head " + name_of(previous) + ">" + name_of(head));
      if (failing_.contains("write_branch_head"))
        return std::unexpected(es::RepositoryError::from_message("swap lost"));
      return write(r, b, previous, head, remote);
    };
    auto last_sync = s.store_branch_last_sync;
    s.store_branch_last_sync = [this, last_sync](const Repository& r, const RepositoryId& b,
                                                 const es::Hash& h) -> RepositoryResult<void> {
      calls_.push_back("last-sync " + name_of(h));
      return last_sync(r, b, h);
    };
    auto head = s.load_branch_head;
    s.load_branch_head = [this, head](const Repository& r,
                                      const RepositoryId& b) -> std::optional<es::Hash> {
      // Reads such as this one leave no entry in calls_; the string holds writes and syncs.
      if (failing_.contains("load_branch_head")) return std::nullopt;
      return head(r, b);
    };
    set_branch_services(s);
    AccessServices a;
    a.resolve_revision = [this](const SharedRepository&, std::string_view text,
                                std::optional<std::uint32_t> limit,
                                RevisionLocation location) -> RepositoryResult<es::Hash> {
      // Kept so that tests can see how the call's globals became a search limit and a location; a
      // later call overwrites both.
      limit_ = limit;
      location_ = location;
      auto it = revisions_.find(std::string(text));
      if (it == revisions_.end())
        return std::unexpected(
            es::RepositoryError::make(es::kinds::RevisionNotFound{std::string(text)}));
      return it->second;
    };
    // Records the request but moves no anchor, so when current_revision() changes after a reset,
    // the change did not come from this sync.
    a.sync_revision = [this](const SharedRepository&,
                             const SyncRevisionArgs& args) -> RepositoryResult<void> {
      calls_.push_back("sync " + name_of(args.revision));
      if (failing_.contains("sync_revision"))
        return std::unexpected(es::RepositoryError::from_message("sync broke"));
      return {};
    };
    set_access_services(a);
    set_revision_branch_id_service(
        [this](const SharedRepository&, const es::Hash& revision) -> RepositoryId {
          auto it = revision_branch_.find(revision.bytes);
          // A revision without an entry yields the all-zero id, which matches neither main_ nor
          // feature_.
          return it == revision_branch_.end() ? RepositoryId{} : it->second;
        });
  }
  // Turns a hash back into its key for calls_: the zero hash becomes "0" and an unknown one "?",
  // so an unexpected value shows up in the compared string.
  std::string name_of(const es::Hash& h) const {
    if (h == es::Hash{}) return "0";
    for (const auto& [name, hash] : revisions_)
      if (hash == h) return name;
    return "?";
  }
  RepositoryResult<void> reset(const std::string& revision, const std::string& branch,
                               VornCallGlobals globals = {}) {
    auto ctx = events_.context();
    // The globals must be set before the context is entered. Events from successive resets in one
    // test gather in events_, so later counts include earlier ones.
    ctx->globals = globals;
    return with_execution_context(ctx, [&] {
      return branch_reset(repo_, BranchResetArgs{revision, branch});
    });
  }
  std::string calls() const {
    std::string out;
    for (const auto& c : calls_) out += (out.empty() ? "" : ", ") + c;
    return out;
  }
  // Uses EXPECT because gtest's ASSERT macros need a void function; if loading fails, the zero
  // hash is returned and the test goes on.
  es::Hash current_revision() {
    auto c = load_current_anchor(*repo_);
    EXPECT_TRUE(c);
    return c ? c->revision : es::Hash{};
  }

  test::OwnGlobalPath global_;
  // Members are destroyed in reverse order, so repo_ gives up its hold on the repository before
  // the directory object goes.
  TempDir tree_;
  std::shared_ptr<Repository> repo_;
  test::MemoryBranches branches_;
  test::CapturedEvents events_;
  std::map<std::string, es::Hash> revisions_;
  // Keyed by the raw bytes because std::array has the ordering a std::map needs.
  std::map<std::array<std::uint8_t, 32>, RepositoryId> revision_branch_;
  // Looked up on each service call, so a test can switch failures on and off without calling
  // install() again.
  std::set<std::string> failing_;
  std::vector<std::string> calls_;
  // Empty both before any resolution and when no limit was passed; location_ tells the two apart,
  // since it is set by every resolution.
  std::optional<std::uint32_t> limit_;
  std::optional<RevisionLocation> location_;
  const RepositoryId main_ = id_of(0xA1);
  const RepositoryId feature_ = id_of(0xF1);
};

TEST_F(BranchReset, AnotherBranchMovesItsHeadOnlyAndSendsOneEvent) {
  auto done = reset("f1", "feature");
  ASSERT_TRUE(done) << done.error().to_string();
  EXPECT_EQ(calls(), "head f2>f1, last-sync 0");  // the name maps to the branch: no restore
  EXPECT_EQ(branches_.heads[feature_], revisions_["f1"]);
  EXPECT_EQ(current_revision(), revisions_["m1"]);
  auto sent = events_.payloads(kBranchResetEvent);
  ASSERT_EQ(sent.size(), 1u);
  auto j = nlohmann::json::parse(sent[0]);
  EXPECT_EQ(j["id"], facilities::text::hex_encode(feature_));
  EXPECT_EQ(j["name"], "feature");
  EXPECT_EQ(j["revision"], facilities::text::hex_encode(revisions_["f1"].bytes));
  EXPECT_EQ(location_, RevisionLocation::Either);
  EXPECT_EQ(limit_, std::nullopt);
}

TEST_F(BranchReset, TheCurrentBranchSyncsAndMovesTheAnchorFirst) {
  // Both anchors move to feature, so the reset takes the current-branch path and has to sync
  // before it writes the head.
  ASSERT_TRUE(store_current_branch_anchor(*repo_, feature_));
  ASSERT_TRUE(store_current_anchor(*repo_, revisions_["f2"]));
  auto done = reset("f1", "");  // empty: the current branch
  ASSERT_TRUE(done) << done.error().to_string();
  EXPECT_EQ(calls(), "sync f1, head f2>f1, last-sync 0");
  EXPECT_EQ(current_revision(), revisions_["f1"]);
  // A failed sync ends the reset before anything else is written, with no event.
  calls_.clear();
  failing_.insert("sync_revision");
  auto failed = reset("p", "feature");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().to_string().starts_with("syncing to given revision"))
      << failed.error().to_string();
  EXPECT_EQ(calls(), "sync p");
  EXPECT_EQ(current_revision(), revisions_["f1"]);
  // Still the one event of the first reset.
  EXPECT_EQ(events_.payloads(kBranchResetEvent).size(), 1u);
}

TEST_F(BranchReset, TheLatestRevisionMovesNothingButStillSendsTheEvent) {
  branches_.names.erase("feature");  // the mapping is still restored: it comes first
  // f2 is already the head, so neither the head nor the last sync is written. The branch is given
  // by id because its name no longer maps to anything.
  auto done = reset("f2", facilities::text::hex_encode(feature_));
  ASSERT_TRUE(done) << done.error().to_string();
  EXPECT_EQ(calls(), "restore feature");
  EXPECT_EQ(branches_.names["feature"], feature_);
  EXPECT_EQ(events_.payloads(kBranchResetEvent).size(), 1u);
}

// A target must belong to the branch or be the point it started from. Both p and m1 map to main_,
// yet for feature p passes as the branch point and m1 is refused.
TEST_F(BranchReset, TargetsOfTheBranchOrItsBranchPointOnly) {
  struct Case {
    const char* revision;
    const char* branch;
    const char* error;  // null: accepted
  } cases[] = {
      {"p", "feature", nullptr},  // the branch point, whatever branch its metadata names
      {"m1", "feature", "Given revision is not on the same branch"},
      {"f1", "main", "Given revision is not on the same branch"},  // main has no parent list
      {"nowhere", "feature", "revision not found: nowhere"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.revision) + " on " + c.branch);
    // The accepted case leaves the head on p, so each case starts again from f2 with an empty
    // record.
    branches_.heads[feature_] = revisions_["f2"];
    calls_.clear();
    auto done = reset(c.revision, c.branch);
    if (!c.error) {
      ASSERT_TRUE(done) << done.error().to_string();
      EXPECT_EQ(calls(), "head f2>" + std::string(c.revision) + ", last-sync 0");
      continue;
    }
    ASSERT_FALSE(done);
    EXPECT_TRUE(done.error().to_string().starts_with(c.error)) << done.error().to_string();
    // A refusal comes before any sync or write.
    EXPECT_EQ(calls(), "");
  }
  EXPECT_EQ(events_.payloads(kBranchResetEvent).size(), 1u);
}

TEST_F(BranchReset, ANameOfAnotherBranchNeedsForce) {
  // The name now leads to main, so feature has to be addressed by its id. Without force the reset
  // stops before writing; with force the restore takes the name back.
  branches_.names["feature"] = main_;
  const std::string feature = facilities::text::hex_encode(feature_);
  auto refused = reset("f1", feature);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "Given branch's name is already used by another branch");
  EXPECT_EQ(calls(), "");
  VornCallGlobals forced;
  forced.force = 1;
  forced.offline = 1;
  forced.search_limit = 7;
  auto done = reset("f1", feature, forced);
  ASSERT_TRUE(done) << done.error().to_string();
  EXPECT_EQ(calls(), "restore feature, head f2>f1, last-sync 0");
  EXPECT_EQ(branches_.names["feature"], feature_);
  EXPECT_EQ(location_, RevisionLocation::LocalOnly);
  EXPECT_EQ(limit_, 7u);
  VornCallGlobals remote;
  remote.remote = 1;
  // Needs no force, since the forced reset mended the name mapping. Going from f1 to f2 also shows
  // that a head can move forward.
  ASSERT_TRUE(reset("f2", "feature", remote));
  EXPECT_EQ(location_, RevisionLocation::Remote);
}

TEST_F(BranchReset, AnUnreadableHeadOrNameIsHandledAsEmpty) {
  // The missing head reaches the write as the zero hash, shown as "0" on the left of ">".
  failing_.insert("load_branch_head");
  branches_.heads.erase(feature_);  // the swap then expects no head
  ASSERT_TRUE(reset("f1", "feature"));
  EXPECT_EQ(calls(), "head 0>f1, last-sync 0");
  // A branch whose metadata names no one: the empty name is looked up, restored and sent.
  failing_.clear();
  calls_.clear();
  const RepositoryId nameless = id_of(0x55);
  branches_.metadata[nameless] = {};
  branches_.names.erase("");
  // f1 must belong to the nameless branch, which has no branch point, or the reset would refuse it
  // as a revision of another branch.
  revision_branch_[revisions_["f1"].bytes] = nameless;
  ASSERT_TRUE(reset("f1", facilities::text::hex_encode(nameless)));
  EXPECT_EQ(calls(), "restore , head 0>f1, last-sync 0");
  auto sent = events_.payloads(kBranchResetEvent);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(nlohmann::json::parse(sent[1])["name"], "");
}

TEST_F(BranchReset, FailuresOfTheLookupStagingAndHeadWrite) {
  {
    // Whatever the lookup's failure, the caller sees the branch text; the cause is logged.
    test::LogRecords logs;
    failing_.insert("load_branch");
    auto done = reset("f1", "feature");
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().to_string(), "branch not found: feature");
    auto logged = logs.with("branch not found: feature: Disconnected from server | ");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].target, "vorn_revision::error");
    failing_.clear();
  }
  {
    auto done = reset("f1", "nobody");
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().to_string(), "branch not found: nobody");
  }
  // A staged state whose root has a staged child stops the reset; one with only dirty
  // children or a zero anchor does not.
  auto staged = test::write_state(*repo_, {StateRow::file("a", "x", node_flags::Staged)});
  auto dirty = test::write_state(*repo_, {StateRow::file("a", "x", node_flags::Dirty)});
  ASSERT_TRUE(staged && dirty);
  ASSERT_TRUE(store_staged_anchor(*repo_, staged->address));
  auto refused = reset("f1", "feature");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "Unable to reset branch when there is a staged state");
  // Replaces the staged anchor, so the next reset passes the staging check and gets as far as the
  // head write.
  ASSERT_TRUE(store_staged_anchor(*repo_, dirty->address));
  calls_.clear();
  failing_.insert("write_branch_head");
  auto lost = reset("f1", "feature");
  ASSERT_FALSE(lost);
  EXPECT_TRUE(lost.error().to_string().starts_with("storing new latest revision for branch"))
      << lost.error().to_string();
  // No "last-sync" entry follows: the failed head write ends the reset at once.
  EXPECT_EQ(calls(), "head f2>f1");
  EXPECT_TRUE(events_.payloads(kBranchResetEvent).empty());
}

TEST_F(BranchReset, AStagedAnchorThatCannotBeReadStopsTheReset) {
  // An instance whose staged entry lies in a group of its own, apart from the current ones.
  auto group_of = [&](const char* entry) {
    // The first byte of an entry's address stands for its group, and the address depends on the
    // instance id.
    return metadata_address_for_id(entry, repo_->instance_id).bytes[0];
  };
  // Tries ids filled with 1, 2 and so on until the staged entry shares a group with neither
  // current anchor; an id that already fits is kept. The condition reads the changed id on each
  // pass.
  for (std::uint8_t b = 1; group_of("anchor-staged") == group_of("anchor-current") ||
                           group_of("anchor-staged") == group_of("anchor-current-branch");
       ++b)
    repo_->instance_id.bytes.fill(b);
  // A new instance id changes the entries' addresses, so the anchors stored in SetUp have to be
  // written again under it.
  ASSERT_TRUE(store_current_branch_anchor(*repo_, main_));
  ASSERT_TRUE(store_current_anchor(*repo_, revisions_["m1"]));
  auto staged = test::write_state(*repo_, {StateRow::file("a", "x", node_flags::Staged)});
  ASSERT_TRUE(staged);
  ASSERT_TRUE(store_staged_anchor(*repo_, staged->address));
  // The entries must be on disk before the store is dropped, or the reopened one could not find
  // them.
  ASSERT_TRUE(flush_stores(*repo_));
  // The store opened anew, so the staged entry must be read from its bucket file.
  const auto root = *repo_->mutable_store->root();
  const auto options = repo_->mutable_store->options();
  repo_->mutable_store.reset();
  auto reopened = storage::LocalMutableStore::open(root.parent_path(), options);
  ASSERT_TRUE(reopened) << reopened.error().to_string();
  repo_->mutable_store = *reopened;
  char group[8];
  // Two hex digits between slashes: a first byte of 10 gives "/0a/", so the seam looks for
  // "/index/0a/" in the path.
  std::snprintf(group, sizeof group, "/%02x/", group_of("anchor-staged"));
  io::IoSeam seam;
  seam.fail_when([&](const io::IoCall& call) -> std::optional<int> {
    const std::string path = call.path.generic_string();
    // Reads of other groups go through, so the current anchors still load and the error arises at
    // the staged one.
    if (call.op == io::IoOp::OpenRead &&
        path.find("/index" + std::string(group)) != std::string::npos)
      return EIO;
    return std::nullopt;
  });
  auto done = reset("f1", facilities::text::hex_encode(feature_));
  ASSERT_FALSE(done);
  EXPECT_NE(done.error().debug_string().find("loading staged anchor"), std::string::npos)
      << done.error().debug_string();
  // The unreadable anchor is treated as a failure, not as nothing staged, and it stops the reset
  // before any recorded step.
  EXPECT_EQ(calls(), "");
  EXPECT_TRUE(events_.payloads(kBranchResetEvent).empty());
}

}  // namespace
}  // namespace vorn::revision
