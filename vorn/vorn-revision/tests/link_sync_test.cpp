/*
 * Moves a linked folder on disk from one pinned state to another and stages the new pin in the
 * parent's state. The base fixture writes two states of a linked repository and lays out the first
 * by hand in the outer working tree, after which sync_link_changes is run and the files are
 * compared. The derived fixture adds a staged link node with its registry record, so that
 * stage_link_pin can be checked on node, record and disk together. A refused pin must leave all
 * three as they were.
 */
#include "vorn-revision/link/link_sync.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "log_records.hpp"
#include "state_builder/state_builder.hpp"
#include "state_repository.hpp"
#include "testing/temp_dir.hpp"
#include "vorn-revision/link/link_pin_stage.hpp"
#include "vorn-revision/link/link_registry.hpp"
#include "vorn-revision/node/node_access.hpp"
#include "vorn-revision/node/node_tree.hpp"

// A link's folder on disk following a change of its pin, and the staging of a new pin.
namespace vorn::revision {
namespace {

namespace es = vorn::error_set;
namespace fs = std::filesystem;
using test::StateRow;

StateRow stored(std::string path, std::string content) {
  StateRow row = StateRow::file(std::move(path), std::move(content));
  // The content has to be kept in the repository along with the state, because the sync later
  // writes these files to disk from there.
  row.store_content = true;
  return row;
}

// An outer repository whose working tree mounts folder "src" of a linked repository at "lib".
// The linked repository has two states: v1 {src/a.txt one, src/b.txt bee, src/keep.txt k} and
// v2 {src/a.txt two, src/c.txt new, src/keep.txt k}; the working tree shows v1.
class LinkSyncTest : public ::testing::Test {
 protected:
  // One test calls this again from its own body, so it has to rebuild everything from any earlier
  // outcome. That is why the working tree is removed before it is created.
  void SetUp() override {
    outer_->worktree = dir_.path() / "tree";
    fs::remove_all(outer_->worktree);
    fs::create_directories(outer_->worktree);
    linked_ = linked_repository_handle(*outer_, linked_id());
    auto v1 = test::write_state(*linked_, {stored("src/a.txt", "one"), stored("src/b.txt", "bee"),
                                           stored("src/keep.txt", "k")});
    ASSERT_TRUE(v1) << v1.error().to_string();
    v1_ = v1->address;
    auto v2 = test::write_state(*linked_, {stored("src/a.txt", "two"), stored("src/c.txt", "new"),
                                           stored("src/keep.txt", "k")});
    ASSERT_TRUE(v2) << v2.error().to_string();
    v2_ = v2->address;
    // The number of "src" is looked up in v1, and the tests pass this same number when they move
    // to v2.
    auto src = resolve_state_path("src", *v1->state, *linked_);
    ASSERT_TRUE(src);
    src_ = src->node;
    // The disk must match v1 exactly. A file that differs from the old pin counts as a local edit
    // and would be kept instead of updated.
    dir_.write("tree/lib/a.txt", "one");
    dir_.write("tree/lib/b.txt", "bee");
    dir_.write("tree/lib/keep.txt", "k");
  }
  static RepositoryId linked_id() {
    RepositoryId id;
    id.fill(0x6B);
    return id;
  }
  std::string read(const std::string& path) const { return dir_.read("tree/" + path); }
  bool exists(const std::string& path) const { return fs::exists(outer_->worktree / path); }

  testing_support::TempDir dir_{"link-sync"};
  std::shared_ptr<Repository> outer_ = test::memory_repository();
  SharedRepository linked_;
  es::Hash v1_, v2_;
  std::uint32_t src_ = 0;
};

TEST_F(LinkSyncTest, TheFolderFollowsTheNewPin) {
  for (const char* link_path : {"lib", "lib/"}) {
    SCOPED_TRACE(link_path);
    // The framework has already run this once. Running it again puts the tree back to v1, so the
    // second spelling of the path does not start from a folder already at v2.
    SetUp();
    test::LogRecords logs;
    auto done = sync_link_changes(v1_, v2_, SharedPath::from_str(link_path), outer_, linked_, src_);
    ASSERT_TRUE(done) << done.error().to_string();
    EXPECT_EQ(read("lib/a.txt"), "two");
    EXPECT_EQ(read("lib/c.txt"), "new");
    EXPECT_EQ(read("lib/keep.txt"), "k");
    EXPECT_FALSE(exists("lib/b.txt"));
    // The mounted folder's own name drops out of the path: src/a.txt lands at lib/a.txt, not at
    // lib/src/a.txt.
    EXPECT_FALSE(exists("lib/src"));
    EXPECT_EQ(logs.with("Verifying ").size(), 1u);
    EXPECT_EQ(logs.with("Remap changes to link path " + std::string(link_path)).size(), 1u);
  }
}

TEST_F(LinkSyncTest, EqualPinsChangeNothingAndSkipTheVerification) {
  test::LogRecords logs;
  ASSERT_TRUE(sync_link_changes(v1_, v1_, SharedPath::from_str("lib"), outer_, linked_, src_));
  EXPECT_EQ(read("lib/a.txt"), "one");
  EXPECT_TRUE(exists("lib/b.txt"));
  EXPECT_TRUE(logs.with("Verifying ").empty());
  // The realize step is still entered with an empty set of changes; it is the verification that is
  // left out.
  EXPECT_EQ(logs.with("Realize link changes").size(), 1u);
}

TEST_F(LinkSyncTest, FromTheEmptyStateEveryFileIsAddedWholeUnderTheLink) {
  // The empty state's target is its root: the linked tree lands whole under the link path.
  auto done = sync_link_changes(es::Hash{}, v2_, SharedPath::from_str("fresh"), outer_, linked_, 0);
  ASSERT_TRUE(done) << done.error().to_string();
  // Passing node 0 instead of src_ keeps the folder name: src/a.txt becomes fresh/src/a.txt, where
  // mounting "src" would give fresh/a.txt.
  EXPECT_EQ(read("fresh/src/a.txt"), "two");
  EXPECT_EQ(read("fresh/src/c.txt"), "new");
}

TEST_F(LinkSyncTest, ALocalEditUnderTheLinkIsKept) {
  // The file now matches neither pin, "one" or "two". The sync leaves it alone, still succeeds,
  // and applies the other changes.
  dir_.write("tree/lib/a.txt", "my own edit");
  auto done = sync_link_changes(v1_, v2_, SharedPath::from_str("lib"), outer_, linked_, src_);
  ASSERT_TRUE(done) << done.error().to_string();
  EXPECT_EQ(read("lib/a.txt"), "my own edit");
  EXPECT_EQ(read("lib/c.txt"), "new");
  EXPECT_FALSE(exists("lib/b.txt"));
}

TEST_F(LinkSyncTest, FailuresCarryTheirStep) {
  es::Hash missing;
  // No state was written under this hash, so reading the old state fails.
  missing.bytes.fill(0x77);
  auto unread = sync_link_changes(missing, v2_, SharedPath::from_str("lib"), outer_, linked_, src_);
  ASSERT_FALSE(unread);
  EXPECT_NE(unread.error().debug_string().find("Failed deserializing state"), std::string::npos);
  // Both states are readable here, but neither of these small trees has a node 40000, so the
  // failure comes from the next step.
  auto no_node = sync_link_changes(v1_, v2_, SharedPath::from_str("lib"), outer_, linked_, 40000);
  ASSERT_FALSE(no_node);
  EXPECT_NE(no_node.error().debug_string().find("Failed resolving link node"), std::string::npos);
  // Both failures arise before any file is written, so the disk still shows v1.
  EXPECT_EQ(read("lib/a.txt"), "one");
}

// The parent's staged state holds the link node at "lib", pinned to v1 and mounting "src",
// with its record.
class StageLinkPinTest : public LinkSyncTest {
 protected:
  void SetUp() override {
    // The base part has to run first: the link row below needs v1_, src_ and the linked
    // repository.
    LinkSyncTest::SetUp();
    StateRow link;
    link.path = "lib";
    link.kind = test::RowKind::Link;
    link.link_repository = linked_id();
    link.link_state = v1_;
    link.link_node = src_;
    auto built = test::build_state(*outer_, {link});
    ASSERT_TRUE(built) << built.error().to_string();
    staged_ = *built;
    auto node = resolve_state_path("lib", *staged_, *outer_);
    ASSERT_TRUE(node);
    link_id_ = node->node;
    auto read_node = load_state_node(*staged_, *outer_, link_id_);
    ASSERT_TRUE(read_node);
    node_ = *read_node;
    LinkRecordFields record;
    record.link_id = linked_id();
    record.branch.fill(0xB1);
    record.signature = v1_;
    record.local_node = link_id_;
    ASSERT_TRUE(add_link_entry(*staged_, *outer_, record));
  }
  // Builds a request to move the link from v1 to the given state. Its branch is 0xB2 while the
  // record was made with 0xB1, so a test can see whether the record was rewritten.
  LinkPinStage request(const es::Hash& to) {
    LinkPinStage r;
    r.link_node = node_;
    r.old_signature = v1_;
    r.new_signature = to;
    r.parent = outer_;
    r.parent_state = staged_;
    r.linked = linked_;
    r.link_path = SharedPath::from_str("lib");
    r.repository_path = SharedPath::from_str("lib");
    r.branch.fill(0xB2);
    return r;
  }
  LinkRecordFields record_now() {
    auto list = get_link_list(*staged_, *outer_);
    // Exactly one record is expected at any time: a new pin must replace the old record, not add a
    // second one beside it.
    EXPECT_TRUE(list && list->size() == 1);
    return LinkRecordFields::of(list->at(0));
  }

  SharedState staged_;
  std::uint32_t link_id_ = 0;
  StateNode node_;
};

TEST_F(StageLinkPinTest, RestagesTheNodeMovesTheRecordAndKeepsALocalEdit) {
  dir_.write("tree/lib/a.txt", "edited here");
  auto staged = stage_link_pin(request(v2_));
  ASSERT_TRUE(staged) << staged.error().to_string();
  // The result is the id of the restaged node. The tests read the node through it and do not
  // assume that it equals link_id_.
  auto node = load_state_node(*staged_, *outer_, *staged);
  ASSERT_TRUE(node);
  EXPECT_TRUE(node->flags & node_flags::Link);
  EXPECT_TRUE(node->flags & node_flags::Staged);
  EXPECT_EQ(std::memcmp(node->address.data(), v2_.bytes.data(), 32), 0);
  // Only the first 32 bytes of the address change with the pin; the repository id behind them
  // stays.
  EXPECT_EQ(std::memcmp(node->address.data() + 32, linked_id().data(), 16), 0);
  const auto rec = record_now();
  EXPECT_EQ(rec.signature, v2_);
  RepositoryId b2;
  b2.fill(0xB2);
  EXPECT_EQ(rec.branch, b2);
  // The record must name the restaged node, or a lookup by link id and node would miss it.
  EXPECT_EQ(rec.local_node, *staged);
  EXPECT_EQ(read("lib/a.txt"), "edited here");
  EXPECT_EQ(read("lib/c.txt"), "new");
  EXPECT_FALSE(exists("lib/b.txt"));
}

TEST_F(StageLinkPinTest, SkippingTheSyncLeavesTheDiskAlone) {
  auto r = request(v2_);
  // The node and the record still move to v2; only the working tree is left at v1.
  r.skip_sync = true;
  auto staged = stage_link_pin(r);
  ASSERT_TRUE(staged) << staged.error().to_string();
  EXPECT_EQ(record_now().signature, v2_);
  EXPECT_EQ(read("lib/a.txt"), "one");
  EXPECT_TRUE(exists("lib/b.txt"));
}

TEST_F(StageLinkPinTest, AMountedFolderMovedAwayIsLinkPathNotFound) {
  // This state has "source" in place of "src", so the folder that the link mounts cannot be found
  // in it.
  auto v3 = test::write_state(*linked_, {stored("source/a.txt", "three")});
  ASSERT_TRUE(v3);
  auto refused = stage_link_pin(request(v3->address));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), es::Kind::LinkPathNotFound);
  // The path in the message is the one inside the linked repository, not the mount "lib".
  EXPECT_EQ(refused.error().to_string(), "Link not found at path: src");
  // The mounted folder is checked before anything changes, so record, file and node all still show
  // v1.
  EXPECT_EQ(record_now().signature, v1_);
  EXPECT_EQ(read("lib/a.txt"), "one");
  auto node = load_state_node(*staged_, *outer_, link_id_);
  ASSERT_TRUE(node);
  EXPECT_EQ(std::memcmp(node->address.data(), v1_.bytes.data(), 32), 0);
}

}  // namespace
}  // namespace vorn::revision
