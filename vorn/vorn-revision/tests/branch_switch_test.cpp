/*
 * Runs `switch_branch` and `switch_layers` on a repository created on disk and checks what they
 * leave behind: branch heads, name entries, anchors, layer config, events and log lines. The syncs
 * that a switch calls are replaced by recorders, so no files move and a test reads from `synced_`
 * or `layer_syncs_` whether a sync ran and to which revision. The server is a scripted service
 * that a test attaches to the repository handle it passes in. Branch records and the installed
 * services outlive a single switch, so tests with several rounds use fresh ids or put heads and
 * anchors back before the next round.
 */
#include "vorn-revision/repository/branch_switch.hpp"
#include "vorn-revision/branch/branch_records.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <nlohmann/json.hpp>

#include "access_support.hpp"
#include "log_records.hpp"
#include "own_global_path.hpp"
#include "testing/temp_dir.hpp"
#include "vorn-error-set/address_text.hpp"
#include "vorn-error-set/call_timeout.hpp"
#include "vorn-revision/anchors.hpp"
#include "vorn-revision/branch/branch_metadata.hpp"
#include "vorn-revision/branch/branch_update.hpp"
#include "vorn-revision/config_file.hpp"
#include "vorn-revision/layer/layer_states.hpp"
#include "vorn-revision/metadata_record.hpp"
#include "vorn-revision/repository/access_services.hpp"
#include "vorn-revision/repository/repository_status.hpp"
#include "vorn-revision/repository_metadata.hpp"

namespace vorn::revision {
namespace {

using nlohmann::json;
using testing_support::TempDir;

// The switch runs on the repository's own branch records (the record services), on a
// repository created on disk; the server is the scripted revision service.
class BranchSwitch : public ::testing::Test {
 protected:
  // The record services are installed before the repository is made and the first branch is added.
  // "feature" gets a metadata record and a name entry here but no head, so a test that needs a
  // local latest calls `set_head` first.
  void SetUp() override {
    set_branch_services(record_branch_services());
    repo_ = test::make_disk_repository(tree_.path());
    ASSERT_NE(repo_, nullptr);
    // Ids in these tests are zero except for their first byte or two, which is enough to keep them
    // apart and makes them easy to spot in hex output.
    feature_[0] = 0xFE;
    add_branch(*repo_, feature_, "feature");
    AccessServices a;
    // Stands in for the revision sync: it notes the revision asked for and reports success. An
    // empty `synced_` therefore means the switch stopped before its sync or skipped it.
    a.sync_revision = [this](const SharedRepository&,
                             const SyncRevisionArgs& s) -> RepositoryResult<void> {
      synced_.push_back(s.revision);
      return {};
    };
    // Stands in for the layer sync. A target shown as "broken" fails before anything is noted, so
    // `layer_syncs_` holds the states of successful syncs alone.
    a.sync_layer = [this](const SharedRepository&, const SharedPath& target, const SharedPath&,
                          const SharedState&, const SharedState& to,
                          bool) -> RepositoryResult<void> {
      if (target.display() == "broken")
        return std::unexpected(error_set::RepositoryError::from_message("disk full"));
      layer_syncs_.push_back(state_address(*to));
      return {};
    };
    set_access_services(a);
  }
  // The installed lambdas capture the fixture, and one test installs branch services that refer to
  // its own locals. Replacing both here keeps a later test from calling into objects that are
  // gone.
  void TearDown() override {
    set_branch_services(record_branch_services());
    set_access_services({});
  }
  // A branch as a create leaves it in `r`: its metadata record and name entry, no head.
  static void add_branch(const Repository& r, const RepositoryId& id, const std::string& name,
                         const std::optional<BranchParent>& parent = std::nullopt) {
    // Holds one entry or none: without a parent the metadata is written with an empty stack, which
    // makes a branch that has no branch point.
    std::vector<BranchParent> stack;
    if (parent) stack.push_back(*parent);
    MetadataBytes m;
    ASSERT_TRUE(populate_branch_metadata(m, id, name, "", "ann", 1, stack).has_value());
    ASSERT_TRUE(serialize_branch_metadata(r, id, m).has_value());
    ASSERT_TRUE(store_name_to_id(r, name, id).has_value());
  }
  // The "branch-head" record, zero when absent.
  static error_set::Hash head(const Repository& r, const RepositoryId& id) {
    // A value that cannot be loaded gives the zero hash too, so a test compares with `Hash{}` to
    // say "no head".
    auto h = load_branch_value(r, "branch-head", id);
    return h ? *h : error_set::Hash{};
  }
  // The head is read and passed as the previous value, because a head write whose previous value
  // is out of date fails. This lets a test move a head to any revision, also backwards, without
  // knowing where the last round left it.
  static void set_head(const Repository& r, const RepositoryId& id, const error_set::Hash& to) {
    ASSERT_TRUE(write_branch_head(r, id, head(r, id), to, false).has_value());
  }
  bool has_last_sync(const RepositoryId& id) {
    return load_branch_value(*repo_, "branch-last-sync", id).has_value();
  }
  // A revision of `branch` numbered `n` on top of `parent`.
  error_set::Hash revision(std::uint64_t n, const error_set::Hash& parent = {},
                           const RepositoryId* branch = nullptr, const error_set::Hash& merged = {},
                           const Repository* in = nullptr) {
    // The metadata ties the revision to a branch, "feature" unless another is given. It is written
    // first because the state below needs its address.
    MetadataBytes m;
    EXPECT_TRUE(metadata_blob_set(m, "branch", branch ? *branch : feature_, 3).has_value());
    const Repository& r = in ? *in : *repo_;
    auto meta = write_repository_blob(r, m);
    // The salt makes the entry name new on each call, so two revisions with the same number and
    // parent still differ in content. With the counter at 0, `revision(3)` names its entry "r3_1"
    // and the next `revision(3)` names it "r3_2".
    return test::write_state(r, {"r" + std::to_string(n) + "_" + std::to_string(++salt_)}, n,
                             parent, merged, *meta);
  }
  // Starts each switch with new captured events and an empty `synced_`, so the checks that follow
  // see this switch alone. A null `r` means the fixture's own repository, and `globals` can set
  // call flags such as offline or force before the switch reads them. `layer_syncs_` is not
  // cleared here.
  RepositoryResult<void> run(BranchSwitchArgs args, SharedRepository r = nullptr,
                             std::function<void(VornCallGlobals&)> globals = {}) {
    events_ = std::make_unique<test::CapturedEvents>();
    auto ctx = events_->context();
    if (globals) globals(ctx->globals);
    synced_.clear();
    return with_execution_context(ctx, [&] { return switch_branch(r ? r : repo_, args); });
  }
  // Reads the first begin event of the latest `run`, so that run must have sent one; a switch
  // refused for a name clash sends none.
  json begin() { return json::parse(events_->payloads("branchSwitchBegin").at(0))["branch"]; }
  // The text may be a branch name or a branch id in hex; the tests use both forms through the same
  // argument.
  static BranchSwitchArgs to(const std::string& name) {
    BranchSwitchArgs a;
    a.branch = name;
    return a;
  }

  test::OwnGlobalPath global_;
  TempDir tree_;
  // Declared after `tree_`, so it is destroyed first, while the directory it lives in still
  // exists.
  SharedRepository repo_;
  RepositoryId feature_{};
  std::unique_ptr<test::CapturedEvents> events_;
  // `run` clears `synced_`; a test that checks `layer_syncs_` clears it by itself.
  std::vector<error_set::Hash> synced_, layer_syncs_;
  int salt_ = 0;
};

// Offline there is no server side to weigh, so the local head is the revision taken, and the
// anchors and the sync must both name it.
TEST_F(BranchSwitch, OfflineUsesTheLocalHeadAndWritesTheRecords) {
  const auto head = revision(3);
  set_head(*repo_, feature_, head);
  test::LogRecords logs;
  auto offline = [](VornCallGlobals& g) { g.offline = 1; };
  ASSERT_TRUE(run(to("feature"), nullptr, offline).has_value());
  EXPECT_EQ(logs.with("Using local latest revision").size(), 1u);
  EXPECT_EQ(logs.with("No remote branch available, sync to local latest").size(), 1u);
  EXPECT_EQ(events_->names(), (std::vector<std::string>{"branchSwitchBegin", "branchSwitchEnd"}));
  EXPECT_EQ(begin()["location"], "local");
  // The zero hash written as text: 32 bytes give 64 hex digits. The event carries it when no
  // remote latest is known.
  EXPECT_EQ(begin()["latestRemote"], std::string(64, '0'));
  EXPECT_EQ(synced_, std::vector<error_set::Hash>{head});
  auto anchor = load_current_anchor(*repo_);
  EXPECT_EQ(anchor->branch, feature_);
  EXPECT_EQ(anchor->revision, head);
  EXPECT_EQ(resolve_branch_name(*repo_, "feature"), feature_);
  // `this->` is needed because the local `head` hides the method of the same name.
  EXPECT_EQ(this->head(*repo_, feature_), head);

  // This branch has a record and a name but no head. Offline there is nowhere else to take a
  // revision from, so a branch that does resolve by name is still reported as not found.
  RepositoryId lonely{};
  lonely[0] = 0x10;
  add_branch(*repo_, lonely, "lonely");
  auto missing = run(to("lonely"), nullptr, offline);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), error_set::Kind::BranchNotFound);
}

// The switch reads the target's name with the one branch-name reader: an empty name is a
// name, one that is not UTF-8 refuses the switch before anything moves.
TEST_F(BranchSwitch, TheTargetsNameMustBeText) {
  auto offline = [](VornCallGlobals& g) { g.offline = 1; };
  RepositoryId empty{}, binary{};
  empty[0] = 0x11;
  binary[0] = 0x12;
  add_branch(*repo_, empty, "");
  set_head(*repo_, empty, revision(3));
  // The byte 0xff cannot occur in UTF-8, so this name is stored but cannot be read back as text.
  add_branch(*repo_, binary, "bad\xff");
  set_head(*repo_, binary, revision(4));
  // Both branches are given by hex id, so the name comes from the target's metadata and not from
  // the argument.
  auto named = run(to(facilities::text::hex_encode(empty)), nullptr, offline);
  ASSERT_TRUE(named.has_value()) << named.error().debug_string();
  EXPECT_EQ(load_current_anchor(*repo_)->branch, empty);
  auto refused = run(to(facilities::text::hex_encode(binary)), nullptr, offline);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().debug_string().find("reading branch name from metadata"),
            std::string::npos)
      << refused.error().debug_string();
  // The anchor still names the branch of the first switch, which shows that the refused one moved
  // nothing.
  EXPECT_EQ(load_current_anchor(*repo_)->branch, empty);
}

// The revisions form two lines from one root: r1, r2, r3, r5 on one side and r1, other3,
// elsewhere5 on the other. Equal heads count as the remote side. Otherwise a local number at or
// above the remote's keeps the local side, and a lower one gives way only when the local head is
// an ancestor of the remote's.
TEST_F(BranchSwitch, DecisionTableAgainstTheRemote) {
  const auto r1 = revision(1);
  const auto r2 = revision(2, r1);
  const auto r3 = revision(3, r2);
  const auto other3 = revision(3, r1);
  const auto r5 = revision(5, r3);
  const auto elsewhere5 = revision(5, other3);
  struct Case {
    const char* name;
    error_set::Hash local;
    // Empty means the server does not have the branch, which differs from having it at some
    // revision.
    std::optional<error_set::Hash> remote;
    const char* log;
    // Which side must win. It decides the expected location, the head afterwards and whether a
    // last-sync record is written.
    bool remote_side;
  };
  // In "coherent", 2 is below 5 and walking back from r5 passes r3 and then r2, so the remote is
  // taken. In "divergent" the numbers are the same, but elsewhere5 leads back through other3 to r1
  // and misses r2, so the local head stays. "equal numbers" compares 3 with 3 on different lines
  // and keeps the local one.
  const Case cases[] = {
      {"same", r3, r3, "Remote and local revision are equal, treat as remote sync", true},
      {"local ahead", r5, r3, "Local revision is ahead, sync to local latest", false},
      {"equal numbers", r3, other3, "Local revision is ahead, sync to local latest", false},
      {"coherent", r2, r5, "Branch is coherent, sync to remote LATEST", true},
      {"divergent", r2, elsewhere5, "Branch is divergent, sync to local LATEST", false},
      {"remote lacks the branch", r2, std::nullopt, "No remote branch available", false},
  };
  for (const auto& c : cases) {
    auto service = std::make_shared<revision_fakes::FakeRevisionService>();
    if (c.remote) service->set_branch(feature_, *c.remote);
    // Set again in each round because a round that takes the remote side moves the head:
    // "coherent" starts at r2 and leaves it at r5.
    set_head(*repo_, feature_, c.local);
    // A zero record reads as absent.
    ASSERT_TRUE(store_branch_value(*repo_, "branch-last-sync", feature_, {}).has_value());
    // The "same" round leaves a last-sync record. Without this reset, the later check that a local
    // round writes none would find the old one.
    ASSERT_FALSE(has_last_sync(feature_));
    test::LogRecords logs;
    ASSERT_TRUE(run(to("feature"), test::connected_to(repo_, service)).has_value()) << c.name;
    EXPECT_EQ(logs.with(c.log).size(), 1u) << c.name;
    const json b = begin();
    EXPECT_EQ(b["location"], c.remote_side ? "remote" : "local") << c.name;
    // The event's `latestLocal` is the revision that was chosen, not the head before the switch:
    // "coherent" starts at r2 and reports r5.
    const auto latest = c.remote_side ? *c.remote : c.local;
    EXPECT_EQ(b["latestLocal"], error_set::hash_to_text(latest)) << c.name;
    // The server's latest is reported also when the local side wins; it is zero only when the
    // server lacks the branch.
    EXPECT_EQ(b["latestRemote"], error_set::hash_to_text(c.remote.value_or(error_set::Hash{})))
        << c.name;
    EXPECT_EQ(head(*repo_, feature_), latest) << c.name;
    // The last-sync record marks a revision known to be on the server, so a switch that takes the
    // local side must not write one.
    EXPECT_EQ(has_last_sync(feature_), c.remote_side) << c.name;
    if (c.remote_side) {
      EXPECT_EQ(*load_branch_value(*repo_, "branch-last-sync", feature_), latest) << c.name;
    }
  }
}

// No local head but the remote has the branch: its local records are made first, at the
// remote latest, and the remote side is taken. Known here by name and metadata (as a lookup
// by name leaves it), or known only to the server.
TEST_F(BranchSwitch, ABranchWithoutLocalHeadIsMadeAtTheRemoteLatest) {
  const auto r3 = revision(3);
  struct Case {
    const char* name;
    std::uint8_t id;
    // Whether the name entry and metadata record are stored here beforehand. In both cases the
    // branch has no head, which is what sends the switch to the server.
    bool local_records;
    bool by_id;
  };
  // The id also makes the name: 0x5E is 94, so the first branch is "fresh94". Each round has its
  // own branch, since the one before leaves its records in the shared repository.
  const Case cases[] = {
      {"local records, by name", 0x5E, true, false},
      {"server only, by name", 0x5F, false, false},
      {"server only, by id", 0x60, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RepositoryId fresh{};
    fresh[0] = c.id;
    const std::string name = "fresh" + std::to_string(c.id);
    MetadataBytes m;
    ASSERT_TRUE(populate_branch_metadata(m, fresh, name, "", "ann", 1, {}).has_value());
    // The metadata blob is stored in this repository even when the branch is known only to the
    // server. What is absent then is the branch record and the name entry, and the server hands
    // out just the blob's address.
    auto fresh_address = write_repository_blob(*repo_, m);
    ASSERT_TRUE(fresh_address.has_value());
    if (c.local_records) add_branch(*repo_, fresh, name);
    auto service = std::make_shared<revision_fakes::FakeRevisionService>();
    service->set_branch(fresh, r3, *fresh_address);
    // Lets a lookup by name reach the branch when no name entry is stored here.
    service->set_branch_name(fresh, name);
    test::LogRecords logs;
    auto done = run(to(c.by_id ? facilities::text::hex_encode(fresh) : name),
                    test::connected_to(repo_, service));
    ASSERT_TRUE(done.has_value()) << done.error().debug_string();
    EXPECT_EQ(begin()["location"], "remote");
    EXPECT_EQ(begin()["latestLocal"], error_set::hash_to_text(r3));
    EXPECT_EQ(head(*repo_, fresh), r3);
    EXPECT_EQ(resolve_branch_name(*repo_, name), fresh);
    EXPECT_EQ(logs.with("Created branch " + name + " at revision").size(), 1u);
    EXPECT_EQ(events_->names(), (std::vector<std::string>{"branchSwitchBegin", "branchSwitchEnd"}));
    EXPECT_EQ(load_current_anchor(*repo_)->branch, fresh);
  }
}

// A branch that only the server has, loaded for a switch as the parent of the target, is made
// with an empty category, the call's identity as creator and the time of the load, and is asked
// of the linked repositories too; its own parent, known here, is not asked of the server (which
// does not know it). A head that another writer moved between the load's read and its write fails
// the switch as "Failed to create branch" and keeps that writer's head.
TEST_F(BranchSwitch, AParentLoadedFromTheServerIsMadeByTheCallsIdentityInItsLinksToo) {
  const auto r1 = revision(1);
  const auto r2 = revision(2, r1);
  const BranchServices records = record_branch_services();
  std::vector<BranchUpdate> updates;
  std::function<void(const Repository&, const RepositoryId&)> before_head;
  // Wraps the real services: the calls still write their records, but a test can see each update
  // and step in just before a head is written.
  BranchServices seen = records;
  // The update is copied before it is passed on, so it is on the list even if a later step of the
  // switch fails.
  seen.update_branch = [&](const Repository& r, const BranchUpdate& u) {
    updates.push_back(u);
    return records.update_branch(r, u);
  };
  // The hook runs after the caller has read the head it passes as `previous` and before the real
  // write, which is the gap another writer could use.
  seen.write_branch_head = [&](const Repository& r, const RepositoryId& branch,
                               const error_set::Hash& previous, const error_set::Hash& to,
                               bool remote) {
    if (before_head) before_head(r, branch);
    return records.write_branch_head(r, branch, previous, to, remote);
  };
  set_branch_services(seen);
  // The server's records name a branch and its place only, as a client that made it with no
  // more wrote them.
  auto server_metadata = [&](const std::string& name, const RepositoryId& parent) {
    MetadataBytes m;
    EXPECT_TRUE(metadata_set_text(m, "name", name).has_value());
    EXPECT_TRUE(metadata_blob_set(m, "parent", parent, 3).has_value());
    EXPECT_TRUE(metadata_blob_set(m, "branch-point", r1.bytes, 4).has_value());
    auto address = write_repository_blob(*repo_, m);
    EXPECT_TRUE(address.has_value());
    return *address;
  };
  struct Case {
    const char* name;
    std::uint8_t id;
    bool head_moves;
  };
  // A round uses two ids, `c.id` for the parent and the next one for the child: 0x71 and 0x72,
  // then 0x73 and 0x74. Stepping by one between rounds would make the second parent collide with
  // the first child.
  for (const Case& c : {Case{"made", 0x71, false}, Case{"head moved meanwhile", 0x73, true}}) {
    SCOPED_TRACE(c.name);
    updates.clear();
    RepositoryId mid{}, child{};
    mid[0] = c.id;
    child[0] = c.id + 1;
    const std::string mid_name = "mid" + std::to_string(c.id);
    const std::string child_name = "child" + std::to_string(c.id);
    auto service = std::make_shared<revision_fakes::FakeRevisionService>();
    // The chain is child, mid, "feature". Only the child's name is given to the server below; mid
    // is reached through the parent id in the child's metadata.
    service->set_branch(mid, r1, server_metadata(mid_name, feature_));
    service->set_branch(child, r2, server_metadata(child_name, mid));
    service->set_branch_name(child, child_name);
    // Moves the head of `mid` once, to r2, so the write that follows carries an outdated previous
    // value. It writes through `records` and not through the wrapper, so it does not call itself.
    // Every round assigns a new hook with `moved` false.
    before_head = [&, moved = false](const Repository& r, const RepositoryId& branch) mutable {
      if (!c.head_moves || moved || branch != mid) return;
      moved = true;
      ASSERT_TRUE(records.write_branch_head(r, branch, head(r, branch), r2, false).has_value());
    };
    // The context is built here instead of in `run`, because the identity is set on the context
    // itself and `run` lets a test change only its globals.
    events_ = std::make_unique<test::CapturedEvents>();
    auto ctx = events_->context();
    ctx->write_identity_setting("Ann <ann@example.com>");
    // The clock is read on both sides of the switch, so the creation time can be checked as a
    // range without a fixed clock.
    const std::uint64_t from = now_unix_millis();
    auto done = with_execution_context(
        ctx, [&] { return switch_branch(test::connected_to(repo_, service), to(child_name)); });
    const std::uint64_t until = now_unix_millis();
    ASSERT_GE(updates.size(), 1u);
    // Parents are made before their children, so the first update is the one for `mid`. When its
    // head write fails, the child may have none, which is why the count is only checked to be at
    // least one.
    const BranchUpdate& made = updates[0];
    EXPECT_EQ(made.id, mid);
    EXPECT_EQ(made.name, mid_name);
    EXPECT_TRUE(made.create_in_links);
    EXPECT_EQ(made.creator, "Ann <ann@example.com>");
    EXPECT_GE(made.created_ms, from);
    EXPECT_LE(made.created_ms, until);
    ASSERT_EQ(made.parents.size(), 1u);
    EXPECT_EQ(made.parents[0].branch, feature_);
    EXPECT_EQ(made.parents[0].point, r1);
    auto stored = load_branch_metadata(*repo_, mid);
    ASSERT_TRUE(stored.has_value());
    // The "?" fallback tells a stored empty category from one that is not there. The server's
    // record has neither category nor creator, so both values come from the load.
    EXPECT_EQ(metadata_get_text(*stored, "category").value_or("?"), "");
    EXPECT_EQ(metadata_get_text(*stored, "creator").value_or("?"), "Ann <ann@example.com>");
    EXPECT_GE(read_branch_created(*stored), from);
    EXPECT_LE(read_branch_created(*stored), until);
    // The metadata checks above hold in this case too: the branch's update comes before its head
    // write, and it is the head write that fails. The other writer's r2 stays, and the child is
    // not started.
    if (c.head_moves) {
      ASSERT_FALSE(done.has_value());
      EXPECT_NE(done.error().debug_string().find("Failed to create branch"), std::string::npos)
          << done.error().debug_string();
      EXPECT_EQ(head(*repo_, mid), r2);
      EXPECT_EQ(head(*repo_, child), error_set::Hash{});
      EXPECT_NE(load_current_anchor(*repo_)->branch, child);
    } else {
      ASSERT_TRUE(done.has_value()) << done.error().debug_string();
      EXPECT_EQ(head(*repo_, mid), r1);
      EXPECT_EQ(head(*repo_, child), r2);
      EXPECT_EQ(load_current_anchor(*repo_)->branch, child);
    }
  }
}

// The connection cannot be made, or the server's branch query fails: without a local head
// that is the switch's error, with one the local side is taken.
TEST_F(BranchSwitch, AnUnreachableRemoteFailsOnlyASwitchWithoutLocalHead) {
  const auto r2 = revision(2);
  // The copy differs from `repo_` in its connection alone, so heads set through `repo_` below are
  // what a switch on it reads.
  auto cut_off = std::make_shared<Repository>(*repo_);
  cut_off->connection = ConnectionSlot::failed(
      error_set::RemoteConnectionError::make(error_set::kinds::Disconnected{}));
  auto service = std::make_shared<revision_fakes::FakeRevisionService>();
  auto failing = test::connected_to(repo_, service);
  struct Case {
    const char* name;
    SharedRepository r;
    const char* error;  // without a head
    const char* log;    // with one
  };
  // The first case fails before a query can be sent, the second while the server answers one; the
  // errors and log lines tell the two paths apart.
  const Case cases[] = {
      {"no connection", cut_off, "Disconnected", "Remote unavailable, switching using local"},
      {"query fails", failing, "Failed to get information from remote",
       "Failed to load remote branch latest revision, falling back to local"},
  };
  for (std::uint8_t i = 0; i < 2; ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    RepositoryId far{};
    far[0] = 0xFA;
    far[1] = i;
    const std::string name = "far" + std::to_string(i);
    add_branch(*repo_, far, name);
    // Both switches below ask the server once.
    if (c.r == failing)
      service->fail_next(revision_fakes::FakeRevisionService::Op::BranchGet,
                         error_set::Kind::Disconnected, 2);
    // The same switch runs twice per case: here without a head, where the remote failure is its
    // result, and below with r2 as head, where it succeeds on the local side.
    auto failed = run(to(name), c.r);
    ASSERT_FALSE(failed.has_value());
    EXPECT_NE(failed.error().debug_string().find(c.error), std::string::npos)
        << failed.error().debug_string();
    // The failed switch must not leave a head, or the second switch would not be testing the head
    // set here.
    EXPECT_EQ(head(*repo_, far), error_set::Hash{});
    set_head(*repo_, far, r2);
    test::LogRecords logs;
    ASSERT_TRUE(run(to(name), c.r).has_value());
    EXPECT_EQ(begin()["location"], "local");
    EXPECT_EQ(logs.with(c.log).size(), 1u);
    EXPECT_EQ(load_current_anchor(*repo_)->branch, far);
  }
  // Both calls come from the "query fails" case, one for each of its switches. The handle without
  // a connection does not reach the service.
  EXPECT_EQ(service->calls(revision_fakes::FakeRevisionService::Op::BranchGet), 2u);
}

// With a local head, only a server that was not reached lets the switch go on with it: a lost
// connection, or one silent under the local bound. Any other failure of the server's branch
// query (its own error, no answer within the full deadline) fails the switch, which then
// leaves the head, the anchors and the working tree as they were: the server's latest may be
// ahead of this copy's.
TEST_F(BranchSwitch, OnlyAServerNotReachedLetsTheSwitchTakeTheLocalHead) {
  const auto r2 = revision(2);
  set_head(*repo_, feature_, r2);
  auto service = std::make_shared<revision_fakes::FakeRevisionService>();
  auto connected = test::connected_to(repo_, service);
  // "silent" and the full deadline share the same kind, Internal, and differ only in their text:
  // the silent one ends with `kServerSilentText` after the time. The text is therefore part of
  // what decides whether the switch may go on.
  const struct {
    const char* name;
    error_set::Kind kind;
    std::string text;
    bool switched;
  } cases[] = {
      {"connection lost", error_set::Kind::Disconnected, "", true},
      {"silent", error_set::Kind::Internal,
       std::string(error_set::kCallTimedOutText) + "3000 ms" +
           std::string(error_set::kServerSilentText),
       true},
      {"no answer within the full deadline", error_set::Kind::Internal,
       std::string(error_set::kCallTimedOutText) + "60000 ms", false},
      {"the server's own error", error_set::Kind::NotAuthorized, "", false},
  };
  using Op = revision_fakes::FakeRevisionService::Op;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A round that switches leaves r2 in the anchor. Setting it to zero each time lets a refused
    // round prove that it did not write it.
    ASSERT_TRUE(store_current_anchor(*repo_, error_set::Hash{}).has_value());
    service->fail_next(Op::BranchGet, c.kind, c.text);
    auto switched = run(to("feature"), connected);
    EXPECT_EQ(switched.has_value(), c.switched)
        << (switched ? std::string() : switched.error().debug_string());
    EXPECT_EQ(head(*repo_, feature_), r2);
    EXPECT_EQ(load_current_anchor(*repo_)->revision, c.switched ? r2 : error_set::Hash{});
    // A refused switch must stop before its sync as well, since a sync would already have changed
    // the working tree.
    EXPECT_EQ(synced_.size(), c.switched ? 1u : 0u);
    if (!switched) {
      EXPECT_NE(switched.error().debug_string().find("Failed to get information from remote"),
                std::string::npos)
          << switched.error().debug_string();
    }
  }
}

// Branches only the remote has are made parents first; a parent chain that comes back to a
// branch already on the way is refused before any record is written.
TEST_F(BranchSwitch, RemoteParentChainsAreMadeInOrderAndALoopIsRefused) {
  const auto r1 = revision(1);
  struct Case {
    const char* name;
    bool loop;  // c's parent is b
  };
  const Case cases[] = {{"chain", false}, {"loop", true}};
  // The round number goes into the second id byte and the name suffix, giving a0, b0, c0 and then
  // a1, b1, c1. The records made by the chain round are thus out of the loop round's way.
  for (std::uint8_t i = 0; i < 2; ++i) {
    const Case& k = cases[i];
    SCOPED_TRACE(k.name);
    RepositoryId a{}, b{}, c{};
    a[0] = 0xA0;
    b[0] = 0xB0;
    c[0] = 0xC0;
    a[1] = b[1] = c[1] = i;
    const std::string suffix = std::to_string(i);
    // Without a parent the metadata describes a root branch, which ends the walk. With one, the
    // parent id and the branch point are written together.
    auto remote_metadata = [&](const std::string& name, const std::optional<RepositoryId>& parent) {
      MetadataBytes m;
      EXPECT_TRUE(metadata_set_text(m, "name", name).has_value());
      if (parent) {
        EXPECT_TRUE(metadata_blob_set(m, "parent", *parent, 3).has_value());
        EXPECT_TRUE(metadata_blob_set(m, "branch-point", r1.bytes, 4).has_value());
      }
      auto address = write_repository_blob(*repo_, m);
      EXPECT_TRUE(address.has_value());
      return *address;
    };
    add_branch(*repo_, a, "a" + suffix);  // only a's own record is local
    auto service = std::make_shared<revision_fakes::FakeRevisionService>();
    // The chain is a, b, c; in the loop round c names b again. The server gets no names for b and
    // c, so they can be found only by following parent ids.
    service->set_branch(a, r1, remote_metadata("a" + suffix, b));
    service->set_branch(b, r1, remote_metadata("b" + suffix, c));
    service->set_branch(c, r1,
                        remote_metadata("c" + suffix, k.loop ? std::optional(b) : std::nullopt));
    test::LogRecords logs;
    auto done = run(to("a" + suffix), test::connected_to(repo_, service));
    std::vector<std::string> made;
    // The log records come in the order the branches were made, so this list also checks that
    // parents precede children.
    for (const auto& record : logs.with("Created branch ")) made.push_back(record.message);
    if (k.loop) {
      ASSERT_FALSE(done.has_value());
      EXPECT_NE(done.error().to_string().find("Branch not found"), std::string::npos)
          << done.error().to_string();
      // The walk goes a, b, c and then meets b a second time, so b is the branch the error names.
      // Its id starts with the byte 0xB0, printed as "b0".
      EXPECT_NE(done.error().debug_string().find("BranchNotFound { branch: \"b0"),
                std::string::npos)
          << done.error().debug_string();
      EXPECT_TRUE(made.empty());
      // Even the branch that was known here by name must not get a head: the whole chain is
      // checked before the first write.
      for (const auto& id : {a, b, c}) EXPECT_EQ(head(*repo_, id), error_set::Hash{});
      EXPECT_FALSE(load_branch_value(*repo_, "branch-metadata", b).has_value());
      EXPECT_FALSE(load_branch_value(*repo_, "branch-metadata", c).has_value());
      EXPECT_FALSE(resolve_branch_name(*repo_, "b" + suffix).has_value());
      EXPECT_TRUE(synced_.empty());
    } else {
      ASSERT_TRUE(done.has_value()) << done.error().debug_string();
      const std::string at = " at revision " + error_set::hash_to_text(r1);
      // The names end in 0 because the chain is the first round. The order is the reverse of the
      // walk, which starts at a.
      EXPECT_EQ(made, (std::vector<std::string>{"Created branch c0" + at, "Created branch b0" + at,
                                                "Created branch a0" + at}));
      for (const auto& id : {a, b, c}) EXPECT_EQ(head(*repo_, id), r1);
      EXPECT_EQ(resolve_branch_name(*repo_, "b0"), b);
      EXPECT_EQ(resolve_branch_name(*repo_, "c0"), c);
      // The parents' records hold their places in the chain.
      auto b_metadata = load_branch_metadata(*repo_, b);
      ASSERT_TRUE(b_metadata.has_value());
      const auto points = read_branch_parent(*b_metadata);
      ASSERT_EQ(points.size(), 1u);
      EXPECT_EQ(points[0].branch, c);
      EXPECT_EQ(points[0].point, r1);
    }
  }
}

// The parts run one after another on the same repository, so each sets up the anchor, staged state
// or name entry that it needs, and a change in one part can show up in the next.
TEST_F(BranchSwitch, BareDryRunStagedStateAndNameClash) {
  const auto head = revision(2);
  set_head(*repo_, feature_, head);
  auto offline = [](VornCallGlobals& g) { g.offline = 1; };
  // bare: no sync, records written, both events.
  BranchSwitchArgs bare = to("feature");
  bare.bare = true;
  ASSERT_TRUE(run(bare, nullptr, offline).has_value());
  EXPECT_TRUE(synced_.empty());
  EXPECT_EQ(load_current_anchor(*repo_)->revision, head);
  EXPECT_EQ(events_->names().size(), 2u);

  // dry_run: the sync runs, nothing after it is written.
  ASSERT_TRUE(store_current_anchor(*repo_, error_set::Hash{}).has_value());
  // Taken before the dry run and compared after it, so a head write that left the same value but
  // added to the history would also be seen.
  const auto history = read_branch_head_history(*repo_, feature_);
  auto dry = [](VornCallGlobals& g) {
    g.offline = 1;
    g.dry_run = 1;
  };
  ASSERT_TRUE(run(to("feature"), nullptr, dry).has_value());
  EXPECT_EQ(synced_.size(), 1u);
  EXPECT_EQ(load_current_anchor(*repo_)->revision, error_set::Hash{});
  EXPECT_EQ(read_branch_head_history(*repo_, feature_), history);
  EXPECT_EQ(events_->names(), (std::vector<std::string>{"branchSwitchBegin", "branchSwitchEnd"}));

  // A staged state with a staged child refuses the switch unless reset or forced.
  auto staged = new_empty_state();
  // One file marked as a staged add is put under node 0. A staged state without such a child would
  // not be the case tested here.
  StateNode n;
  n.flags = node_flags::File | node_flags::StagedAdd;
  n.name_hash = name_hash_lowercase("new.txt");
  ASSERT_TRUE(add_child_node(*staged, *repo_, 0, "new.txt", n).has_value());
  auto staged_hash = write_revision_state(*staged, *repo_);
  ASSERT_TRUE(store_staged_anchor(*repo_, *staged_hash).has_value());
  auto refused = run(to("feature"), nullptr, offline);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), error_set::Kind::InvalidArguments);
  EXPECT_TRUE(synced_.empty());
  // The begin event is sent before the staged check and the refused switch sends no end event, so
  // whoever listens can get a begin without its end.
  EXPECT_EQ(events_->names(), std::vector<std::string>{"branchSwitchBegin"});
  BranchSwitchArgs reset = to("feature");
  reset.reset = true;
  ASSERT_TRUE(run(reset, nullptr, offline).has_value());
  auto forced = [](VornCallGlobals& g) {
    g.offline = 1;
    g.force = 1;
  };
  // Stored again so that the forced switch meets a staged state too, whatever the reset switch
  // left.
  ASSERT_TRUE(store_staged_anchor(*repo_, *staged_hash).has_value());
  ASSERT_TRUE(run(to("feature"), nullptr, forced).has_value());
  // The outer `value()` says the load worked; the empty optional inside it says no staged revision
  // is recorded.
  EXPECT_EQ(load_staged_anchor(*repo_).value(), std::nullopt);  // cleared under force

  // The name mapped to another branch: refused before any write or sync.
  RepositoryId squatter{};
  squatter[0] = 0x99;
  // Only the name entry changes. The metadata of `feature_` still says "feature", and that
  // mismatch is what the switch has to notice.
  ASSERT_TRUE(store_name_to_id(*repo_, "feature", squatter).has_value());
  const auto before_head = this->head(*repo_, feature_);
  ASSERT_TRUE(store_current_anchor(*repo_, error_set::Hash{}).has_value());
  // Switched to by its id: the name now belongs to someone else.
  const std::string by_id = facilities::text::hex_encode(feature_);
  auto clash = run(to(by_id), nullptr, offline);
  ASSERT_FALSE(clash.has_value());
  EXPECT_EQ(clash.error().to_string(), "Given branch's name is already used by another branch");
  EXPECT_TRUE(synced_.empty());
  // Unlike the staged refusal, this one comes before the begin event, so no events are sent at
  // all.
  EXPECT_TRUE(events_->names().empty());
  EXPECT_EQ(load_current_anchor(*repo_)->revision, error_set::Hash{});
  EXPECT_EQ(this->head(*repo_, feature_), before_head);
  // Forced, the switch takes the name back and its entry points to `feature_` again.
  ASSERT_TRUE(run(to(by_id), nullptr, forced).has_value());
  EXPECT_EQ(resolve_branch_name(*repo_, "feature"), feature_);
}

// `point` lies on "main" with two children numbered 2: `elsewhere` on "main" and `mine` on the
// feature branch. They share number and parent, so only the branch in their metadata can tell
// which one belongs.
TEST_F(BranchSwitch, AGivenRevisionMustBeOnTheBranchOrItsBranchPoint) {
  RepositoryId main_branch{};
  main_branch[0] = 0x07;
  const auto point = revision(1, {}, &main_branch);
  const auto elsewhere = revision(2, point, &main_branch);
  const auto mine = revision(2, point);
  // The feature branch's record now names its branch point on "main".
  add_branch(*repo_, feature_, "feature", BranchParent{main_branch, point});
  set_head(*repo_, feature_, mine);
  auto offline = [](VornCallGlobals& g) { g.offline = 1; };
  // `point` is accepted although its metadata names "main", because the feature branch starts
  // there. `elsewhere` is just as close but is neither on the branch nor its branch point.
  for (const auto& [given, ok] : std::vector<std::pair<error_set::Hash, bool>>{
           {mine, true}, {point, true}, {elsewhere, false}}) {
    BranchSwitchArgs a = to("feature");
    a.revision = error_set::hash_to_text(given);
    auto done = run(a, nullptr, offline);
    EXPECT_EQ(done.has_value(), ok);
    if (ok) {
      EXPECT_EQ(synced_, std::vector<error_set::Hash>{given});
      EXPECT_EQ(head(*repo_, feature_), mine);  // the head stays the branch's latest
    } else {
      EXPECT_EQ(done.error().to_string(), "Given revision is not on the target branch");
    }
  }
}

// Three layers are switched in one call: one that syncs, one whose sync fails and one more that
// syncs. The failure must neither stop the others nor be reported as the result of the call.
TEST_F(BranchSwitch, LayersFollowTheBranch) {
  RepositoryId layer_a{}, layer_b{};
  layer_a[0] = 0xA0;
  layer_b[0] = 0xB0;
  auto repo_a = layer_repository_handle(*repo_, layer_a);
  auto repo_b = layer_repository_handle(*repo_, layer_b);
  RepositoryId layer_main{};
  layer_main[0] = 0x33;
  // Layer revisions are written through the layer's own repository handle, because a switch looks
  // up a layer's branches and states there and not in the outer repository.
  const auto a_current = revision(1, {}, &layer_main, {}, repo_a.get());
  const auto a_latest = revision(2, a_current, &feature_, {}, repo_a.get());
  const auto b_current = revision(1, {}, &feature_, {}, repo_b.get());
  // The feature branch is known in both layer repositories, its head newer than A's current
  // and B's.
  for (const auto& layer : {repo_a, repo_b}) {
    add_branch(*layer, feature_, "feature");
    set_head(*layer, feature_, a_latest);
  }
  LayerConfig config;
  Layer a;
  a.target_path = "art";
  a.source_path = "src";
  a.repository = layer_a;
  a.current = a_current.bytes;
  // Same repository and revision as the first layer; only the target path differs, and the
  // fixture's layer sync fails for that path.
  Layer broken = a;
  broken.target_path = "broken";
  Layer b;
  b.target_path = "audio";
  b.source_path = "";
  b.repository = layer_b;
  b.current = b_current.bytes;
  // The failing layer stands in the middle, so the last one shows that the work goes on after a
  // failure.
  config.layers = {a, broken, b};
  ASSERT_TRUE(write_config(layer_config_path(tree_.path()), config).has_value());
  test::LogRecords logs;
  ASSERT_TRUE(switch_layers(repo_, feature_, "feature", a_latest, false).has_value());
  auto saved = load_layer_config(layer_config_path(tree_.path()));
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(saved->layers[0].current, a_latest.bytes);   // synced
  EXPECT_EQ(saved->layers[1].current, a_current.bytes);  // its sync failed: left as it was
  EXPECT_EQ(saved->layers[2].current, a_latest.bytes);
  EXPECT_EQ(logs.with("Failed to sync layer").size(), 1u);
  // Three layers less the failed one make 2, written in a single save after the syncs and not once
  // per layer.
  EXPECT_EQ(logs.with("Saved layer config (batch update, 2 layers)").size(), 1u);

  // A staged layer revision stops the switch unless forced.
  saved->layers[0].staged = b_current.bytes;
  ASSERT_TRUE(write_config(layer_config_path(tree_.path()), *saved).has_value());
  auto refused = switch_layers(repo_, feature_, "feature", a_latest, false);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().to_string(),
            "Layer has uncommitted staged changes, commit or use --force");

  // Paths that would leave the working tree are refused before any layer is synced.
  for (const char* bad : {"../up", "/abs", "a/./b", "a//b", "a/.."}) {
    // The valid layer comes first and would be synced first. An empty `layer_syncs_` afterwards
    // therefore shows that the paths of all layers are checked before any sync starts.
    LayerConfig c;
    Layer l = a;
    l.target_path = "fine";
    Layer evil = a;
    evil.target_path = bad;
    evil.current = {};
    c.layers = {l, evil};
    ASSERT_TRUE(write_config(layer_config_path(tree_.path()), c).has_value());
    // `switch_layers` is called directly here, not through `run`, and the earlier switch in this
    // test has left entries.
    layer_syncs_.clear();
    auto r = switch_layers(repo_, feature_, "feature", a_latest, false);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_TRUE(r.error().to_string().starts_with("Failed to switch branch in layer")) << bad;
    EXPECT_TRUE(layer_syncs_.empty()) << bad;
  }
}

// When the wanted name is taken in a layer's repository, the switch tries the name with a short
// form of the layer id, then the same with "-2" up to "-9". The cases cover the first rename, the
// first numbered one, a later one and the point where the names run out.
TEST_F(BranchSwitch, LayerNameClashesAreRenamedUpToNine) {
  // This id has no record in the layer repositories, so the switch has to create the branch there
  // and needs a free name for it.
  RepositoryId wanted{};
  wanted[0] = 0x77;
  for (std::uint8_t taken : {0, 1, 5, 9}) {
    SCOPED_TRACE(static_cast<int>(taken));
    // A layer repository of its own per case, its current revision on its "main".
    RepositoryId layer_id{};
    layer_id[0] = 0xC1;
    layer_id[1] = taken;
    auto layer_repo = layer_repository_handle(*repo_, layer_id);
    RepositoryId layer_main{};
    layer_main[0] = 0x44;
    add_branch(*layer_repo, layer_main, "main");
    const auto current = revision(1, {}, &layer_main, {}, layer_repo.get());
    LayerConfig config;
    Layer l;
    l.target_path = "art";
    l.source_path = "src";
    l.repository = layer_id;
    l.current = current.bytes;
    config.layers = {l};
    ASSERT_TRUE(write_config(layer_config_path(tree_.path()), config).has_value());
    // "feature" and the first `taken` renamed names belong to other live branches.
    const std::string base = "feature-" + facilities::text::hex_encode(layer_id).substr(0, 8);
    // The loop includes `taken`, so it uses up `taken` + 1 names. For 5 the layer id starts
    // "c1050000", and the names are "feature", "feature-c1050000" and that with "-2" to "-5".
    for (std::uint8_t n = 0; n <= taken; ++n) {
      RepositoryId other{};
      other[0] = 0x01;
      other[1] = n;
      add_branch(*layer_repo, other,
                 n == 0   ? std::string("feature")
                 : n == 1 ? base
                          : base + "-" + std::to_string(n));
    }
    test::LogRecords logs;
    auto r = switch_layers(repo_, wanted, "feature", current, false);
    // One log line for each name found taken: 1 for 0, 6 for 5 and 10 for 9, where the tries end.
    EXPECT_EQ(logs.with("already exists with ID").size(), std::min<std::size_t>(taken + 1, 10));
    if (taken < 9) {
      ASSERT_TRUE(r.has_value()) << r.error().debug_string();
      // The number is one past the last name in use: nothing for 0, "-2" for 1 and "-6" for 5.
      const std::string made = taken == 0 ? base : base + "-" + std::to_string(taken + 1);
      EXPECT_EQ(resolve_branch_name(*layer_repo, made), wanted);
      auto m = load_branch_metadata(*layer_repo, wanted);
      ASSERT_TRUE(m.has_value());
      EXPECT_EQ(metadata_get_text(*m, "name").value_or(""), made);
      // The layer's current revision on its branch is the new branch's last branch point.
      const auto points = read_branch_parent(*m);
      ASSERT_FALSE(points.empty());
      EXPECT_EQ(points.back().point, current);
      EXPECT_EQ(points.back().branch, layer_main);
    } else {
      // With 9, "feature", the base name and "-2" to "-9" are all in use. The switch gives up and
      // must not leave a metadata record for a branch it could not name.
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().to_string(), "Failed to switch branch in layer");
      EXPECT_FALSE(load_branch_value(*layer_repo, "branch-metadata", wanted).has_value());
    }
  }
}

}  // namespace
}  // namespace vorn::revision
