/*
 * Applies single node changes to a staged state and checks the node tree that results: paths,
 * parent and child links, flags and link registry entries. The fixture keeps a staged and an
 * incoming state over one in-memory repository. A test builds nodes, describes a change with
 * change(), hands it to stage_realized_change and reads the staged state back through at(), node()
 * and children(). Node ids taken before a move are compared with those found after it, so a move
 * has to keep its node and not make a new one.
 */
#include "vorn-revision/fs/stage_realized.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include "log_records.hpp"
#include "state_repository.hpp"
#include "vorn-revision/link/link_registry.hpp"
#include "vorn-revision/node/node_access.hpp"
#include "vorn-revision/node/node_tree.hpp"
#include "vorn-revision/state/state_write.hpp"

namespace vorn::revision {
namespace {

namespace es = error_set;
using test::add_node;

struct StageRealized : ::testing::Test {
  std::shared_ptr<Repository> repository = test::memory_repository();
  SharedState staged = new_empty_state();
  SharedState incoming = new_empty_state();
  test::LogRecords logs;

  // Without a from path the change carries just its target path, which the staging code handles
  // differently for moves. The to side points into the incoming state at to_node, and the from
  // side is the absent form of the same record.
  NodeChange change(ChangeAction action, std::string_view path,
                    std::optional<std::string_view> from = std::nullopt,
                    std::uint32_t to_node = kNoNode) {
    NodeChange c;
    c.action = action;
    c.path = SharedPath::from_str(path);
    if (from) c.from_path = SharedPath::from_str(*from);
    c.to = NodeChangeState{repository, incoming, {}, to_node, 0};
    c.from = c.to.absent();
    return c;
  }
  // A failed lookup and a path without a node both come back as kNoNode, so tests can compare ids
  // without unpacking an error.
  std::uint32_t at(std::string_view path) {
    auto found = resolve_state_path(path, *staged, *repository);
    return found ? found->node : kNoNode;
  }
  StateNode node(std::uint32_t id) { return *load_state_node(*staged, *repository, id); }
  // Names come in the order of the folder's child chain, not sorted. Tests that do not care about
  // the chain order sort the result themselves.
  std::vector<std::string> children(std::string_view folder) {
    std::vector<std::string> out;
    auto ids = list_child_nodes(*staged, *repository, at(folder));
    EXPECT_TRUE(ids) << ids.error().to_string();
    if (ids) {
      for (std::uint32_t id : *ids) out.push_back(*resolve_node_name(*staged, *repository, id));
    }
    return out;
  }
};

TEST_F(StageRealized, AMoveInOneFolderRenamesTheNodeInPlace) {
  std::uint32_t d = add_node(*staged, *repository, 0, "d");
  std::uint32_t a = add_node(*staged, *repository, d, "a", node_flags::File);
  add_node(*staged, *repository, d, "z", node_flags::File);
  // The chain order is read rather than assumed, so the later check holds whether "a" or "z" comes
  // first.
  const std::vector<std::string> before = children("d");
  ASSERT_TRUE(stage_realized_change(staged, change(ChangeAction::Move, "d/Renamed", "d/a"),
                                    StateNode{}, false));
  EXPECT_EQ(at("d/renamed"), a);
  EXPECT_EQ(at("d/a"), kNoNode);
  EXPECT_EQ(*resolve_node_name(*staged, *repository, a), "Renamed");
  // Compared as a whole value, so a stray add or delete bit left on the node would fail here.
  EXPECT_EQ(node(a).flags, node_flags::File | node_flags::StagedMove);
  EXPECT_EQ(node(a).parent, d);
  EXPECT_EQ(children("d").size(), before.size());  // the chain keeps its members and order
  EXPECT_EQ(children("d")[0], before[0] == "a" ? "Renamed" : before[0]);
  EXPECT_EQ(node(d).flags & node_flags::Staged, node_flags::Staged);
}

TEST_F(StageRealized, AMoveToAnotherFolderRelinksBothChains) {
  std::uint32_t d = add_node(*staged, *repository, 0, "d");
  add_node(*staged, *repository, d, "one", node_flags::File);
  std::uint32_t a = add_node(*staged, *repository, d, "a", node_flags::File);
  add_node(*staged, *repository, d, "two", node_flags::File);
  std::uint32_t e = add_node(*staged, *repository, 0, "e");
  add_node(*staged, *repository, e, "x", node_flags::File);
  ASSERT_TRUE(
      stage_realized_change(staged, change(ChangeAction::Move, "e/a", "d/a"), StateNode{}, true));
  EXPECT_EQ(at("e/a"), a);
  EXPECT_EQ(node(e).child, a);  // the moved node comes first in its new folder
  EXPECT_EQ(node(a).parent, e);
  auto in_d = children("d");
  std::sort(in_d.begin(), in_d.end());
  EXPECT_EQ(in_d, (std::vector<std::string>{"one", "two"}));
  auto in_e = children("e");
  std::sort(in_e.begin(), in_e.end());
  EXPECT_EQ(in_e, (std::vector<std::string>{"a", "x"}));
  EXPECT_EQ(*resolve_node_name(*staged, *repository, a), "a");
  // 0x510 is the 0x110 expected below for a plain move plus 0x400, the same bit that turns the
  // 0x50 of a plain add into 0x450 when merged is true.
  EXPECT_EQ(node(a).flags, node_flags::File | 0x510);  // a merged move
}

TEST_F(StageRealized, RefusedMovesChangeNothing) {
  std::uint32_t d = add_node(*staged, *repository, 0, "d");
  std::uint32_t a = add_node(*staged, *repository, d, "a", node_flags::File);
  std::uint32_t e = add_node(*staged, *repository, 0, "e");
  auto missing = stage_realized_change(staged, change(ChangeAction::Move, "e/a", "d/gone"),
                                       StateNode{}, false);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().debug_string().find("Failed to stage change"), std::string::npos);
  // A child of 0 means an empty folder: node 0 is the root and cannot be a child.
  EXPECT_EQ(node(e).child, 0u);
  EXPECT_EQ(node(a).flags, node_flags::File);

  // A path that resolves through a link ends in another state: its node ids mean nothing in
  // the staged state, and relinking by them would tear its chains. Nor does a link node take
  // children of this state.
  auto other = new_empty_state();
  std::uint32_t far = add_node(*other, *repository, 0, "far", node_flags::File);
  auto other_hash = write_revision_state(*other, *repository);
  ASSERT_TRUE(other_hash) << other_hash.error().to_string();
  std::uint32_t lib = add_node(*staged, *repository, 0, "lib", node_flags::Link);
  {
    // Turns the node into a link to the other state by writing its address in place: the state
    // hash fills bytes 0 to 31 and the repository id bytes 32 to 47. The id is this repository's
    // own, so the linked state is found in the same store.
    auto block = ensure_state_block_loaded(*staged, *repository, node_block_index(lib));
    StateNode& n = (*block)->write()->image->nodes[node_slot(lib)];
    std::memcpy(n.address.data(), other_hash->bytes.data(), 32);
    std::memcpy(n.address.data() + 32, repository->repository_id.data(), 16);
  }
  // Proves that the path really crosses the link. Otherwise the refusals below could come from a
  // path that was simply not found.
  ASSERT_EQ(resolve_state_path("lib/far", *staged, *repository)->node, far);
  const StateNode e_before = node(e), a_before = node(a);
  // One pair takes its source from beyond the link, the other puts its target below the link; each
  // must be refused with the same hierarchy error.
  for (auto [to, from] : {std::pair{"e/far", "lib/far"}, std::pair{"lib/x", "d/a"}}) {
    auto refused =
        stage_realized_change(staged, change(ChangeAction::Move, to, from), StateNode{}, false);
    ASSERT_FALSE(refused) << from;
    EXPECT_NE(refused.error().debug_string().find("Invalid node hierarchy in revision state"),
              std::string::npos)
        << refused.error().debug_string();
  }
  EXPECT_EQ(node(e), e_before);
  EXPECT_EQ(node(a), a_before);
}

TEST_F(StageRealized, OtherChangesAreStagedAtTheirPath) {
  add_node(*staged, *repository, 0, "d");
  struct Row {
    ChangeAction action;
    const char* path;
    std::uint16_t incoming;
    bool merged;
    std::uint16_t flags;
  };
  const Row rows[] = {
      {ChangeAction::Add, "d/new.txt", node_flags::File, false, node_flags::File | 0x50},
      {ChangeAction::Add, "d/merged.txt", node_flags::File, true, node_flags::File | 0x450},
      // No earlier path: staged at the path as a move, the add and delete bits dropped.
      {ChangeAction::Move, "d/moved.txt", node_flags::File | 0x150, false,
       node_flags::File | 0x110},
      {ChangeAction::Add, "d/sub", 0, false, 0x50},
  };
  for (const Row& row : rows) {
    // The incoming node supplies flags and size, while the name and parent come from the change's
    // path. Size 7 is read back after the loop to show that the node's own data was carried over.
    StateNode n;
    n.flags = row.incoming;
    n.size = 7;
    ASSERT_TRUE(stage_realized_change(staged, change(row.action, row.path), n, row.merged))
        << row.path;
    ASSERT_NE(at(row.path), kNoNode) << row.path;
    EXPECT_EQ(node(at(row.path)).flags, row.flags) << row.path;
  }
  EXPECT_EQ(node(at("d/new.txt")).size, 7u);
}

TEST_F(StageRealized, AStagedLinkIsRegisteredOnceWithItsIncomingBranch) {
  RepositoryId link_id{};
  link_id.fill(0x3C);
  es::Hash pinned;
  pinned.bytes.fill(0x11);
  StateNode link;
  link.flags = node_flags::Link;
  std::memcpy(link.address.data(), pinned.bytes.data(), 32);
  std::memcpy(link.address.data() + 32, link_id.data(), 16);
  // The registry entry is tied to both the link id and the node's number in the incoming state, so
  // the change has to carry incoming_id for its branch to be found.
  std::uint32_t incoming_id = add_node(*incoming, *repository, 0, "lib", node_flags::Link);
  LinkRecordFields known;
  known.link_id = link_id;
  known.branch.fill(0x42);
  known.signature = pinned;
  known.local_node = incoming_id;
  ASSERT_TRUE(add_link_entry(*incoming, *repository, known));

  ASSERT_TRUE(stage_realized_change(
      staged, change(ChangeAction::Add, "lib", std::nullopt, incoming_id), link, false));
  const std::uint32_t id = at("lib");
  // Looked up with the node id of the staged state: the entry must be tied to the new node there,
  // not to the incoming id it was copied from.
  auto entry = find_state_link(*staged, *repository, link_id, id);
  ASSERT_TRUE(entry);
  EXPECT_EQ(LinkRecordFields::of(*entry).branch, known.branch);
  EXPECT_EQ(LinkRecordFields::of(*entry).signature, pinned);
  EXPECT_EQ(logs.with("Adding link ").size(), 1u);

  // Registered already: nothing logged, nothing added.
  ASSERT_TRUE(register_staged_link(
      staged, change(ChangeAction::Add, "lib", std::nullopt, incoming_id), link, id));
  EXPECT_EQ(logs.with("Adding link ").size(), 1u);

  // The incoming state knows no entry: tracked with no branch, said at error level.
  ASSERT_TRUE(stage_realized_change(
      staged, change(ChangeAction::Add, "other", std::nullopt, incoming_id + 40), link, false));
  // The change named incoming_id + 40, a node number nothing was registered for, so the branch
  // stays all zeros although the same link id is already known at "lib".
  auto tracked = find_state_link(*staged, *repository, link_id, at("other"));
  ASSERT_TRUE(tracked);
  EXPECT_EQ(LinkRecordFields::of(*tracked).branch, (std::array<std::uint8_t, 16>{}));
  auto said = logs.with("Incoming state has no link registry entry for link ");
  ASSERT_EQ(said.size(), 1u);
  EXPECT_NE(said[0].message.find(" at other: "), std::string::npos);
  EXPECT_TRUE(said[0].message.ends_with(". Tracking the parent branch"));
}

}  // namespace
}  // namespace vorn::revision
