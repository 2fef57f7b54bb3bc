/*
 * Tests undoing staged link changes: a staged add, a staged update and a staged removal, plus the
 * registry removal they build on. Each reset test builds a committed and a staged state with
 * matching node ids, puts real files in a temporary working tree, and calls the reset with both
 * states. It then checks three places: the folders on disk, the staged registry, and the syncs
 * noted by the recording services. The last test makes a directory creation fail to see how the
 * error is returned and logged.
 */
#include "vorn-revision/link/link_reset.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "link_fakes/link_fakes.hpp"
#include "log_records.hpp"
#include "state_repository.hpp"
#include "testing/temp_dir.hpp"
#include "vorn-io/io_seam.hpp"
#include "vorn-revision/execution_context.hpp"
#include "vorn-revision/fs/realize.hpp"
#include "vorn-revision/node/node_access.hpp"
#include "vorn-revision/node/node_tree.hpp"
#include "vorn-revision/state/state_data.hpp"

namespace vorn::revision {
namespace {

namespace es = error_set;
namespace fs = std::filesystem;
namespace nf = node_flags;
using test::add_node;

LinkRecordFields record(std::uint8_t id, std::uint8_t signature, std::uint32_t node) {
  LinkRecordFields f;
  f.link_id.fill(id);
  // The branch is derived from the signature, so signature 0x01 gives 0xB1 and 0x02 gives 0xB2. A
  // test can then tell which record a branch was copied from.
  f.branch.fill(static_cast<std::uint8_t>(0xB0 + signature));
  f.signature.bytes.fill(signature);
  f.local_node = node;
  return f;
}

// A link node pinned to `signature` of linked repository `id`.
std::uint32_t add_link(const RevisionState& state, const Repository& repository,
                       std::uint32_t parent, std::string_view name, std::uint8_t id,
                       std::uint8_t signature, std::uint16_t flags) {
  StateNode n;
  n.flags = nf::Link | flags;
  n.name_hash = name_hash_lowercase(name);
  // The address is split in two: bytes 0 to 31 hold the pinned signature and bytes 32 to 47 the
  // linked repository's id.
  std::memset(n.address.data(), signature, 32);
  std::memset(n.address.data() + 32, id, 16);
  return *add_child_node(state, repository, parent, name, n);
}

// Lists the node numbers in registry order, read from byte 64 of each record. If the list cannot
// be read, the expectation fails and the result is empty, so the calling test goes on to its own
// checks.
std::vector<std::uint32_t> registry_nodes(const RevisionState& state, const Repository& r) {
  std::vector<std::uint32_t> out;
  auto list = get_link_list(state, r);
  EXPECT_TRUE(list);
  if (list)
    for (const LinkRecord& rec : *list) out.push_back(load_u32(&rec[64]));
  return out;
}

// One outer repository with a working tree on disk and two empty states to fill. The services
// object is not handed to the resets, yet it notes the syncs they ask for, so it has to be alive
// while they run. The temporary directory is declared first and is therefore destroyed last.
struct LinkWorld {
  testing_support::TempDir dir{"link-reset"};
  std::shared_ptr<Repository> repository = test::memory_repository();
  SharedState current = new_empty_state();
  SharedState staged = new_empty_state();
  test::RecordingLinkServices services;
  LinkWorld() {
    repository->worktree = dir.path() / "tree";
    fs::create_directories(repository->worktree);
  }
  fs::path tree() const { return repository->worktree; }
};

TEST(LinkRegistryRemoval, KeepsTheOthersInOrderAndASecondRemovalIsLinkNotFound) {
  auto r = test::memory_repository();
  auto state = new_empty_state();
  for (std::uint32_t node : {4u, 5u, 6u, 7u})
    ASSERT_TRUE(add_link_entry(*state, *r, record(1, 9, node)));
  ASSERT_TRUE(add_link_entry(*state, *r, record(2, 3, 5)));
  ASSERT_TRUE(remove_link_registry_entry(*state, *r, record(1, 0, 0).link_id, 5));
  // The final 5 belongs to link 2, added last. Link 1's record at node 5 is gone, and the rest
  // kept their order.
  EXPECT_EQ(registry_nodes(*state, *r), (std::vector<std::uint32_t>{4, 6, 7, 5}));
  auto again = remove_link_registry_entry(*state, *r, record(1, 0, 0).link_id, 5);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), es::Kind::LinkNotFound);
  // The other link's record at the same node is another record.
  ASSERT_TRUE(remove_link_registry_entry(*state, *r, record(2, 0, 0).link_id, 5));
  EXPECT_EQ(registry_nodes(*state, *r), (std::vector<std::uint32_t>{4, 6, 7}));
}

// A staged-add link at a new place: its folder goes as a tree (a link inside it is removed,
// not followed), then the parents it leaves empty, nearest first, up to the first that holds
// something else.
TEST(ResetStagedAddLink, AtANewPlaceRemovesTheFolderAndTheEmptiedParents) {
  LinkWorld w;
  const fs::path outside = w.dir.path() / "outside";
  fs::create_directories(outside);
  w.dir.write("outside/keep.txt", "outside");
  // This file is what stops the pruning: b and c become empty and go, while a still holds
  // something and stays.
  w.dir.write("tree/a/other.txt", "o");
  w.dir.write("tree/a/b/c/lnk/inner/file.bin", "linked content");
  // A removal that followed this symlink would delete outside/keep.txt, which is checked below.
  fs::create_directory_symlink(outside, w.tree() / "a/b/c/lnk/escape");
  const auto& r = *w.repository;
  std::uint32_t a = add_node(*w.staged, r, 0, "a", nf::StagedAdd);
  std::uint32_t b = add_node(*w.staged, r, a, "b", nf::StagedAdd);
  std::uint32_t c = add_node(*w.staged, r, b, "c", nf::StagedAdd);
  std::uint32_t lnk = add_link(*w.staged, r, c, "lnk", 0x11, 0x22, nf::StagedAdd);
  // A record of an unrelated link, placed before the one to be removed. It must be the sole
  // survivor, which shows that the reset removes by id and node and not by position.
  ASSERT_TRUE(add_link_entry(*w.staged, r, record(0x33, 1, 99)));
  ASSERT_TRUE(add_link_entry(*w.staged, r, record(0x11, 0x22, lnk)));
  auto done = reset_staged_add_link(w.repository, w.staged, w.current, lnk,
                                    SharedPath::from_str("a/b/c/lnk"));
  ASSERT_TRUE(done) << done.error().to_string();
  EXPECT_FALSE(fs::exists(w.tree() / "a/b"));
  EXPECT_TRUE(fs::exists(w.tree() / "a/other.txt"));
  EXPECT_TRUE(fs::exists(outside / "keep.txt"));
  EXPECT_EQ(registry_nodes(*w.staged, r), (std::vector<std::uint32_t>{99}));
  // Undoing an add only takes things away, so there is no content to fetch and no sync is asked
  // for.
  EXPECT_TRUE(w.services.syncs().empty());

  // Alone below the root: pruning stops at the root.
  w.dir.write("tree/solo/lnk/f", "x");
  std::uint32_t solo = add_node(*w.staged, r, 0, "solo", nf::StagedAdd);
  std::uint32_t lnk2 = add_link(*w.staged, r, solo, "lnk", 0x12, 0x22, nf::StagedAdd);
  ASSERT_TRUE(add_link_entry(*w.staged, r, record(0x12, 0x22, lnk2)));
  ASSERT_TRUE(reset_staged_add_link(w.repository, w.staged, w.current, lnk2,
                                    SharedPath::from_str("solo/lnk")));
  EXPECT_FALSE(fs::exists(w.tree() / "solo"));
  EXPECT_TRUE(fs::is_directory(w.tree()));
}

// A staged-add link in the place of a committed folder: an empty folder stands there again and
// the committed folder's node loses its staged marks.
TEST(ResetStagedAddLink, InThePlaceOfACommittedFolderLeavesAnEmptyFolder) {
  LinkWorld w;
  const auto& r = *w.repository;
  std::uint32_t d = add_node(*w.current, r, 0, "d");
  // The folder must have the same node id in both states, because the reset finds the committed
  // folder's staged node by it. Both states were empty, so the first node added to each gets the
  // same number.
  ASSERT_EQ(add_node(*w.staged, r, 0, "d", nf::StagedDelete | nf::DirtyDelete), d);
  // The root now has two staged children named "d": the folder marked as deleted and the link that
  // took its place. The reset is told which one is meant by the node id.
  std::uint32_t lnk = add_link(*w.staged, r, 0, "d", 0x11, 0x22, nf::StagedAdd);
  ASSERT_TRUE(add_link_entry(*w.staged, r, record(0x11, 0x22, lnk)));
  w.dir.write("tree/d/from-link.txt", "x");
  auto done =
      reset_staged_add_link(w.repository, w.staged, w.current, lnk, SharedPath::from_str("d"));
  ASSERT_TRUE(done) << done.error().to_string();
  EXPECT_TRUE(fs::is_directory(w.tree() / "d"));
  // The link's own file must not stay behind in the folder that replaces it.
  EXPECT_TRUE(fs::is_empty(w.tree() / "d"));
  EXPECT_EQ(load_state_node(*w.staged, r, d)->flags & ~0x8007, 0);
  EXPECT_TRUE(registry_nodes(*w.staged, r).empty());
}

// The link folder is reached through no link: a parent that is one would aim the removal
// outside the working tree.
TEST(ResetStagedAddLink, RefusesAFolderReachedThroughALink) {
  LinkWorld w;
  const fs::path outside = w.dir.path() / "outside";
  w.dir.write("outside/lnk/precious.txt", "keep");
  // With "p" as a symlink, tree/p/lnk leads to outside/lnk. The reset must fail before it deletes
  // anything there.
  fs::create_directory_symlink(outside, w.tree() / "p");
  const auto& r = *w.repository;
  std::uint32_t p = add_node(*w.staged, r, 0, "p", nf::StagedAdd);
  std::uint32_t lnk = add_link(*w.staged, r, p, "lnk", 0x11, 0x22, nf::StagedAdd);
  ASSERT_TRUE(add_link_entry(*w.staged, r, record(0x11, 0x22, lnk)));
  auto refused =
      reset_staged_add_link(w.repository, w.staged, w.current, lnk, SharedPath::from_str("p/lnk"));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(fs::exists(outside / "lnk/precious.txt"));
}

TEST(ResetStagedUpdateLink, SyncsToTheCommittedRecordAndRewritesTheStagedOne) {
  LinkWorld w;
  const auto& r = *w.repository;
  std::uint32_t lnk = add_link(*w.current, r, 0, "ext", 0x11, 0x01, 0);
  // The reset takes a single node id and uses it in both states, so the link has to have the same
  // number in each. The staged pin is 0x02, the committed one 0x01.
  ASSERT_EQ(add_link(*w.staged, r, 0, "ext", 0x11, 0x02, nf::StagedModify), lnk);
  ASSERT_TRUE(add_link_entry(*w.current, r, record(0x11, 0x01, lnk)));
  ASSERT_TRUE(add_link_entry(*w.staged, r, record(0x11, 0x02, lnk)));
  auto done =
      reset_staged_update_link(w.repository, w.staged, w.current, lnk, SharedPath::from_str("ext"));
  ASSERT_TRUE(done) << done.error().to_string();
  auto syncs = w.services.syncs();
  ASSERT_EQ(syncs.size(), 1u);
  EXPECT_EQ(syncs[0].linked, record(0x11, 0, 0).link_id);
  // The sync is given the committed record, signature 0x01, and not the staged 0x02 that is being
  // undone.
  EXPECT_EQ(syncs[0].record.signature.bytes[0], 0x01);
  EXPECT_EQ(syncs[0].folder, w.tree() / "ext");
  auto staged = LinkRecordFields::of(get_link_list(*w.staged, r)->at(0));
  EXPECT_EQ(staged.signature.bytes[0], 0x01);
  // 0xB1 is the committed record's branch, so the branch is taken over along with the signature.
  EXPECT_EQ(staged.branch[0], 0xB1);

  // No committed record: nothing synced.
  std::uint32_t orphan = add_link(*w.staged, r, 0, "orphan", 0x44, 0x02, nf::StagedModify);
  auto missing = reset_staged_update_link(w.repository, w.staged, w.current, orphan,
                                          SharedPath::from_str("orphan"));
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().to_string().find("Failed to find link registry entry"),
            std::string::npos);
  // Still the one sync from the first half: the lookup of the committed record comes before any
  // sync.
  EXPECT_EQ(w.services.syncs().size(), 1u);
  // A failed sync is the reset's failure; the staged record keeps what it had.
  ASSERT_TRUE(add_link_entry(*w.current, r, record(0x44, 0x05, orphan)));
  // With a record in both states the reset now gets past the lookup that failed above and reaches
  // the sync.
  ASSERT_TRUE(add_link_entry(*w.staged, r, record(0x44, 0x02, orphan)));
  w.services.fail_syncs("sync refused");
  auto refused = reset_staged_update_link(w.repository, w.staged, w.current, orphan,
                                          SharedPath::from_str("orphan"));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().to_string().find("sync refused"), std::string::npos);
  // Index 1 is the orphan's record, as the first link's stands at 0. It keeps 0x02 because the
  // staged record is rewritten only after the sync has succeeded.
  EXPECT_EQ(LinkRecordFields::of(get_link_list(*w.staged, r)->at(1)).signature.bytes[0], 0x02);
}

TEST(ResetStagedRemoveLink, RestoresTheRecordAndTheFolder) {
  LinkWorld w;
  const auto& r = *w.repository;
  std::uint32_t keep = add_node(*w.current, r, 0, "keep");
  std::uint32_t lnk = add_link(*w.current, r, keep, "ext", 0x11, 0x01, 0);
  // "keep" goes into the staged state before the link, so that ids are handed out in the same
  // order as in the committed state and the link's number matches.
  add_node(*w.staged, r, 0, "keep");
  ASSERT_EQ(add_link(*w.staged, r, keep, "ext", 0x11, 0x01, nf::StagedDelete), lnk);
  // Only the committed state gets a record. A staged removal has already dropped its own, and the
  // reset has to bring it back.
  ASSERT_TRUE(add_link_entry(*w.current, r, record(0x11, 0x01, lnk)));
  auto done = reset_staged_remove_link(w.repository, w.staged, w.current, lnk,
                                       SharedPath::from_str("keep/ext"));
  ASSERT_TRUE(done) << done.error().to_string();
  EXPECT_TRUE(fs::is_directory(w.tree() / "keep/ext"));
  EXPECT_EQ(registry_nodes(*w.staged, r), (std::vector<std::uint32_t>{lnk}));
  // Recreating the folder is not enough: its content comes from a sync aimed at the same path.
  ASSERT_EQ(w.services.syncs().size(), 1u);
  EXPECT_EQ(w.services.syncs()[0].folder, w.tree() / "keep/ext");
}

// A file-system failure is the prepared error with the I/O error as its source, logged at
// level 5 unless the call turns that off.
TEST(AttachIoError, LogsUnlessTheCallSuppressesIt) {
  LinkWorld w;
  const auto& r = *w.repository;
  std::uint32_t lnk = add_link(*w.current, r, 0, "ext", 0x11, 0x01, 0);
  ASSERT_EQ(add_link(*w.staged, r, 0, "ext", 0x11, 0x01, nf::StagedDelete), lnk);
  ASSERT_TRUE(add_link_entry(*w.current, r, record(0x11, 0x01, lnk)));
  for (bool suppress : {false, true}) {
    SCOPED_TRACE(suppress);
    // The suppression flag lives in the execution context, so each round makes its own and applies
    // it just for the duration of the call.
    auto context = std::make_shared<ExecutionContext>();
    context->suppress_error_log = suppress;
    // Created inside the loop, so that each round starts with no records and the previous
    // collector is gone before the next one registers.
    test::LogRecords logs;
    io::IoSeam seam;
    // Makes the creation of tree/ext fail with ENOSPC, without needing a full disk. Other
    // operations and paths do not match this rule.
    seam.fail({.op = io::IoOp::CreateDir, .path = w.tree() / "ext", .error = ENOSPC});
    auto failed = with_execution_context(context, [&] {
      return reset_staged_remove_link(w.repository, w.staged, w.current, lnk,
                                      SharedPath::from_str("ext"));
    });
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().to_string().find("Failed to recreate link directory"),
              std::string::npos)
        << failed.error().to_string();
    auto lines = logs.with("Failed to recreate link directory: ");
    // Suppression affects the log alone: the returned error carries the same text in both rounds.
    EXPECT_EQ(lines.size(), suppress ? 0u : 1u);
    if (!lines.empty()) {
      EXPECT_EQ(lines[0].level, 5u);
      EXPECT_EQ(lines[0].target, "vorn_revision::error");
      EXPECT_NE(lines[0].message.find(" | "), std::string::npos);
    }
  }
  // The folder is created before the sync is asked for, so a failure there leaves the services
  // untouched.
  EXPECT_TRUE(w.services.syncs().empty());
}

}  // namespace
}  // namespace vorn::revision
