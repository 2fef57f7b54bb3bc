/*
 * These tests check how rehash_node rebuilds folder hashes and sizes from the bottom up after a
 * commit. They build a state in memory, give leaves their content with commit_leaf, mark folders
 * with stage, rehash from node 0 and read the nodes back. The expected hashes come from python3
 * and b3sum run as outside programs, so both must be installed. Other tests cover nodes that must
 * stop the rehash, the limit on parallel tasks, and update_tree_root_hash, which carries the
 * finished root into the state tree.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "facilities/process/run.hpp"
#include "facilities/text/hex.hpp"
#include "log_records.hpp"
#include "state_repository.hpp"
#include "testing/temp_dir.hpp"
#include "vorn-revision/commit/rehash.hpp"
#include "vorn-revision/node/node_tree.hpp"

namespace vorn::revision {
namespace {

namespace proc = facilities::process;
using test::add_node;
using test::memory_repository;

// Writes the 72-byte child records, sorted by name hash, for lines "name_hash mode
// address_hex size" on stdin, to the file named by its argument.
constexpr const char* kEntryWriter = R"(
import struct, sys
rows = []
for line in sys.stdin.read().split('\n'):
    if not line.strip():
        continue
    name_hash, mode, address, size = line.split()
    rows.append((int(name_hash), int(mode), bytes.fromhex(address), int(size)))
rows.sort(key=lambda r: r[0])
with open(sys.argv[1], 'wb') as out:
    for name_hash, mode, address, size in rows:
        out.write(struct.pack('<QI', name_hash, mode) + address + b'\0' * 4 + struct.pack('<Q', size))
)";

// Changes one node in place inside its loaded block, under the block's write guard. Nothing is
// passed on to the parents, so a test must stage the folders above a change itself. A failed
// ASSERT_TRUE leaves this helper but not the test that called it.
void edit_node(const RevisionState& state, const Repository& repository, std::uint32_t id,
               const std::function<void(StateNode&)>& edit) {
  auto block = ensure_state_block_loaded(state, repository, node_block_index(id));
  ASSERT_TRUE(block.has_value());
  auto guard = (*block)->write();
  edit(guard->image->nodes[node_slot(id)]);
}

// Returns a copy, so a node read before a rehash keeps its old values. If loading fails, the
// failure is recorded and an empty node lets the test go on.
StateNode node_of(const RevisionState& state, const Repository& repository, std::uint32_t id) {
  auto n = load_state_node(state, repository, id);
  EXPECT_TRUE(n.has_value());
  return n ? *n : StateNode{};
}

// The first 32 bytes of an address are the hash and the other 16 are the context, which is left
// out here.
std::string hash_hex(const StateNode& node) {
  return facilities::text::hex_encode(std::span(node.address.data(), 32));
}

// The folder hash the way an outside program computes it: python writes the records, b3sum
// hashes the file.
std::string expected_hash(const std::vector<StateNode>& children) {
  // The children may be given in any order because the python program sorts them. A record holds 8
  // bytes of name hash, 4 of mode, the 48-byte address with its context, 4 zero bytes and 8 of
  // size, 72 in all.
  std::string lines;
  for (const auto& c : children) {
    lines += std::to_string(c.name_hash) + " " + std::to_string(c.mode) + " " +
             facilities::text::hex_encode(std::span(c.address.data(), 48)) + " " +
             std::to_string(c.size) + "\n";
  }
  testing_support::TempDir dir;
  const auto file = dir.path() / "entries.bin";
  proc::Command py("python3");
  py.arg("-c").arg(kEntryWriter).arg(file.string());
  auto wrote = proc::run(py, lines);
  EXPECT_TRUE(wrote.has_value() && wrote->status.success()) << (wrote ? wrote->err : "");
  // Catches a record of the wrong length before it shows up as a puzzling hash mismatch. Three
  // children must give 216 bytes, and no children an empty file.
  EXPECT_EQ(std::filesystem::file_size(file), 72 * children.size());
  proc::Command b3("b3sum");
  b3.arg("--no-names").arg(file.string());
  auto result = proc::run(b3);
  EXPECT_TRUE(result.has_value());
  // With names switched off the output is the hash and a line end. The first 64 characters are the
  // 32 bytes in hex.
  return result ? result->out.substr(0, 64) : "";
}

std::array<std::uint8_t, 48> address_of(std::uint8_t seed) {
  std::array<std::uint8_t, 48> a{};
  // The values wrap at 256, so seed 1 gives 31, 32 and so on, and seed 8 starts at 248. The
  // context part is filled as well, which lets a test notice when it is lost.
  for (std::size_t i = 0; i < a.size(); ++i) a[i] = static_cast<std::uint8_t>(seed * 31 + i);
  return a;
}

// Gives a committed file or link its content, mode and size.
void commit_leaf(const RevisionState& s, const Repository& r, std::uint32_t id, std::uint8_t seed,
                 std::uint16_t mode, std::uint64_t size) {
  // The flags are left as they are. A node added as staged or dirty stays so after this call,
  // which the failure cases below rely on.
  edit_node(s, r, id, [&](StateNode& n) {
    n.address = address_of(seed);
    n.mode = mode;
    n.size = size;
  });
}

void stage(const RevisionState& s, const Repository& r, std::uint32_t id) {
  // For a folder this mark is what makes the rehash enter it. An unstaged folder keeps its stored
  // hash and size.
  edit_node(s, r, id, [](StateNode& n) { n.flags |= node_flags::StagedModify; });
}

// Root: a (file), e (empty file, zero hash), L (link), D (staged folder holding f1, f2 and
// the staged empty folder E), U (unstaged folder with a stored hash and size, holding a
// stale staged file that must not be looked at).
struct Tree {
  std::shared_ptr<Repository> repository = memory_repository();
  SharedState state = new_empty_state();
  std::uint32_t a, e, l, d, f1, f2, empty, u, stale;
  Tree() {
    const auto& s = *state;
    const auto& r = *repository;
    a = add_node(s, r, 0, "a", node_flags::File);
    commit_leaf(s, r, a, 1, 0644, 10);
    // This file keeps its zero hash, which is accepted because its size is zero as well.
    e = add_node(s, r, 0, "e", node_flags::File);
    l = add_node(s, r, 0, "L", node_flags::Link);
    commit_leaf(s, r, l, 2, 0, 7);
    d = add_node(s, r, 0, "D");
    stage(s, r, d);
    edit_node(s, r, d, [](StateNode& n) { n.address[40] = 0xC7; });  // a context byte
    f1 = add_node(s, r, d, "f1", node_flags::File);
    commit_leaf(s, r, f1, 3, 0755, 1u << 20);
    f2 = add_node(s, r, d, "f2", node_flags::File);
    commit_leaf(s, r, f2, 4, 0644, 5);
    empty = add_node(s, r, d, "E");
    stage(s, r, empty);
    u = add_node(s, r, 0, "U");
    commit_leaf(s, r, u, 5, 0, 123);
    // A staged file with a zero hash would stop the rehash if it were visited, so a rehash that
    // succeeds already shows that U was not entered.
    stale = add_node(s, r, u, "stale", node_flags::File | node_flags::StagedModify);
  }
  StateNode node(std::uint32_t id) const { return node_of(*state, *repository, id); }
};

TEST(Rehash, FolderHashesEqualAnOutsideHashOfTheSortedRecords) {
  Tree t;
  test::LogRecords logs;
  ASSERT_TRUE(rehash_node(t.repository, t.state, 0).has_value());

  // Folders are read after the rehash because the record of E inside D, and that of D inside the
  // root, carry the newly computed hash and size.
  const StateNode empty = t.node(t.empty);
  EXPECT_EQ(hash_hex(empty), expected_hash({}));  // the hash of no input
  EXPECT_EQ(empty.size, 0u);

  const StateNode d = t.node(t.d);
  EXPECT_EQ(hash_hex(d), expected_hash({t.node(t.f1), t.node(t.f2), empty}));
  // The size of a folder is the sum of its children: 1048576 for f1, 5 for f2 and 0 for E make
  // 1048581.
  EXPECT_EQ(d.size, (1u << 20) + 5);
  EXPECT_EQ(d.flags & node_flags::StagedBits, 0);
  EXPECT_EQ(d.address[40], 0xC7);  // the context stays as it was

  const StateNode u = t.node(t.u);  // unstaged: kept, its stale child never read
  EXPECT_EQ(u.address, address_of(5));
  EXPECT_EQ(u.size, 123u);

  const StateNode root = t.node(0);
  EXPECT_EQ(hash_hex(root), expected_hash({t.node(t.a), t.node(t.e), t.node(t.l), d, u}));
  // The stored size of U counts although its children are not read: 10 + 0 + 7 + 1048581 + 123
  // gives 1048721.
  EXPECT_EQ(root.size, 10u + 7 + (1u << 20) + 5 + 123);
  // A link is hashed with the address it has. Meeting one is logged once and is not an error.
  EXPECT_EQ(logs.with("Rehashing encountered link node " + std::to_string(t.l) + ", address " +
                      hash_hex(t.node(t.l)))
                .size(),
            1u);
}

// Same children, added in other orders and with folders finishing in other orders, and
// every field of a child that enters the hash.
TEST(Rehash, HashDependsOnTheChildrenNotTheirOrder) {
  struct Child {
    std::string name;
    std::uint16_t flags;
    std::uint8_t seed;
    std::uint16_t mode;
    std::uint64_t size;
  };
  const std::vector<Child> children = {{"x", node_flags::File, 1, 0644, 3},
                                       {"y", node_flags::File, 2, 0755, 4},
                                       {"z", node_flags::Link, 3, 0, 9},
                                       {"w", 0, 0, 0, 0}};
  // Builds the same root folder with its children added in the given order, rehashes it and
  // returns the root hash. The order changes the node ids, so equal results show that ids do not
  // enter the hash.
  auto build = [&](std::vector<std::size_t> order,
                   const std::function<void(StateNode&)>& change_x = {}) {
    auto repository = memory_repository();
    auto state = new_empty_state();
    for (std::size_t i : order) {
      const Child& c = children[i];
      std::uint32_t id = add_node(*state, *repository, 0, c.name, c.flags);
      // Flags of zero mean a folder, here w. It is staged and given three files of one byte each,
      // so the root also depends on a hash computed in the same run.
      if (c.flags) {
        commit_leaf(*state, *repository, id, c.seed, c.mode, c.size);
      } else {
        stage(*state, *repository, id);
        for (int k = 0; k < 3; ++k) {
          std::uint32_t f =
              add_node(*state, *repository, id, "k" + std::to_string(k), node_flags::File);
          commit_leaf(*state, *repository, f, static_cast<std::uint8_t>(9 + k), 0644, 1);
        }
      }
      // The change comes after commit_leaf, which would otherwise overwrite the mode, size or
      // address set by it.
      if (c.name == "x" && change_x) edit_node(*state, *repository, id, change_x);
    }
    // A bound of one is the tightest case: the folder w has to be finished for the root even when
    // a single task may run.
    EXPECT_TRUE(rehash_node(repository, state, 0, std::make_shared<const TaskBound>(1)));
    return hash_hex(node_of(*state, *repository, 0));
  };
  const std::string base = build({0, 1, 2, 3});
  EXPECT_EQ(build({3, 2, 1, 0}), base);
  EXPECT_EQ(build({2, 0, 3, 1}), base);

  // Each row alters one field of x and leaves the others alone, for example the mode from 0644 to
  // 0600 or the size from 3 to 4. An equal hash would mean that the field is missing from the
  // record.
  const std::vector<std::pair<std::string, std::function<void(StateNode&)>>> changes = {
      {"mode", [](StateNode& n) { n.mode = 0600; }},
      {"name hash", [](StateNode& n) { n.name_hash ^= 1; }},
      {"hash", [](StateNode& n) { n.address[0] ^= 1; }},
      {"context", [](StateNode& n) { n.address[47] ^= 1; }},
      {"size", [](StateNode& n) { n.size += 1; }},
  };
  for (const auto& [what, change] : changes) {
    SCOPED_TRACE(what);
    EXPECT_NE(build({0, 1, 2, 3}, change), base);
  }
}

TEST(Rehash, NodesNotFullyCommittedStopTheRehash) {
  struct Case {
    std::string what;
    std::uint16_t flags;
    std::uint64_t size;
    bool zero_hash;
    std::string error;
    std::string log;  // a part of the record logged, empty for none
  };
  // The logged number is the flag word of the node in hex: File with DirtyModify gives 0x29 and
  // Link with StagedModify gives 0x32. Changing the flag values therefore means changing these
  // texts.
  const std::vector<Case> cases = {
      {"staged delete", node_flags::File | node_flags::StagedDelete, 1, false,
       "Deleted node remains after nodes were committed", "Encountered deleted node "},
      {"dirty", node_flags::File | node_flags::DirtyModify, 1, false,
       "Dirty node remain after nodes were committed", "dirty flags not cleared 0x29 address "},
      {"staged file", node_flags::File | node_flags::StagedAdd, 1, false,
       "Staged node remain after nodes were committed", "staged flags not cleared 0x51 address "},
      {"staged link", node_flags::Link | node_flags::StagedModify, 1, false,
       "Staged node remain after nodes were committed", "staged flags not cleared 0x32 address "},
      {"zero hash", node_flags::File, 1, true,
       "Node with zero hash remain after nodes were committed", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto repository = memory_repository();
    auto state = new_empty_state();
    // Two staged folders lie above the bad node, so the test can see that the failure reaches the
    // caller from below and that neither folder is treated as finished.
    std::uint32_t top = add_node(*state, *repository, 0, "top");
    stage(*state, *repository, top);
    std::uint32_t folder = add_node(*state, *repository, top, "sub");
    stage(*state, *repository, folder);
    std::uint32_t bad = add_node(*state, *repository, folder, "bad", c.flags);
    commit_leaf(*state, *repository, bad, 7, 0644, c.size);
    // The size stays 1, and that makes the zero hash an error. The same hash with size 0 passes as
    // an empty file.
    if (c.zero_hash) edit_node(*state, *repository, bad, [](StateNode& n) { n.address = {}; });
    test::LogRecords logs;
    auto done = rehash_node(repository, state, 0);
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error().to_string(), c.error);
    if (!c.log.empty()) {
      auto records = logs.with(c.log);
      ASSERT_EQ(records.size(), 1u);
      EXPECT_EQ(records[0].target, "vorn_revision::commit");
      // The message must name the node by its full path from the root, not just by its own name.
      EXPECT_NE(records[0].message.find("top/sub/bad"), std::string::npos) << records[0].message;
    } else {
      // The zero hash case is reported through the returned error alone.
      EXPECT_TRUE(logs.with("bad").empty());
    }
    // Nothing above the failure lost its staged mark.
    EXPECT_NE(node_of(*state, *repository, folder).flags & node_flags::Staged, 0);
    EXPECT_NE(node_of(*state, *repository, top).flags & node_flags::Staged, 0);
  }
}

// A chain of 4096 folders and one folder with 300 subfolders share a bound of four tasks. If a
// folder held its place while waiting for its child, four levels would use up the bound and the
// chain could not finish.
TEST(Rehash, DeepChainsAndWideFoldersStayWithinTheBound) {
  auto repository = memory_repository();
  auto state = new_empty_state();
  std::uint32_t parent = 0;
  for (int depth = 0; depth < 4096; ++depth) {
    parent = add_node(*state, *repository, parent, "d" + std::to_string(depth));
    stage(*state, *repository, parent);
  }
  std::uint32_t leaf = add_node(*state, *repository, parent, "leaf", node_flags::File);
  commit_leaf(*state, *repository, leaf, 1, 0644, 77);
  std::uint32_t wide = add_node(*state, *repository, 0, "wide");
  stage(*state, *repository, wide);
  for (int i = 0; i < 300; ++i) {
    // No File flag is given, so these are empty staged folders. Each has a hash of its own to
    // compute but adds nothing to the size.
    std::uint32_t f = add_node(*state, *repository, wide, "w" + std::to_string(i));
    stage(*state, *repository, f);
  }
  auto bound = std::make_shared<const TaskBound>(4);
  auto done = rehash_node(repository, state, 0, bound);
  ASSERT_TRUE(done.has_value()) << done.error().to_string();
  EXPECT_LE(bound->peak(), 4u);
  // The 77 bytes of the single leaf have to travel up through all 4096 levels, and they are the
  // whole size of the root.
  EXPECT_EQ(node_of(*state, *repository, 0).size, 77u);
  EXPECT_EQ(node_of(*state, *repository, parent).size, 77u);
}

TEST(Rehash, TreeRootTakesTheRootHashOnlyWhenItChanged) {
  Tree t;
  ASSERT_TRUE(rehash_node(t.repository, t.state, 0).has_value());
  // Kept as a copy because update_tree_root_hash clears the hash and size of the root node once
  // the tree has taken them.
  const StateNode root = t.node(0);
  ASSERT_TRUE(update_tree_root_hash(*t.state, *t.repository).has_value());
  auto tree = read_state_tree(*t.state, *t.repository);
  ASSERT_TRUE(tree.has_value());
  EXPECT_EQ(facilities::text::hex_encode(tree->root().bytes), hash_hex(root));
  EXPECT_EQ(tree->root_value(), root.size);
  EXPECT_TRUE(tree->changed());
  const StateNode stored = t.node(0);
  EXPECT_EQ(stored.size, 0u);
  EXPECT_TRUE(std::all_of(stored.address.begin(), stored.address.begin() + 32,
                          [](std::uint8_t b) { return b == 0; }));

  // Rehashed again to the same root: the tree is not written.
  {
    auto c = t.state->contents.write();
    // Clears the flags of the tree by hand, so that changed() below speaks of the second update
    // and not of the first.
    store_u32(&c->tree.bytes[StateTree::kFlagsAt], 0);
  }
  // The root node was emptied by the update, so it must be rehashed before the next one. Its
  // children are as before, and so the hash comes out the same.
  ASSERT_TRUE(rehash_node(t.repository, t.state, 0).has_value());
  ASSERT_TRUE(update_tree_root_hash(*t.state, *t.repository).has_value());
  EXPECT_FALSE(read_state_tree(*t.state, *t.repository)->changed());

  // A new child changes it.
  std::uint32_t n = add_node(*t.state, *t.repository, 0, "new", node_flags::File);
  commit_leaf(*t.state, *t.repository, n, 8, 0644, 1);
  ASSERT_TRUE(rehash_node(t.repository, t.state, 0).has_value());
  ASSERT_TRUE(update_tree_root_hash(*t.state, *t.repository).has_value());
  EXPECT_TRUE(read_state_tree(*t.state, *t.repository)->changed());
  // The new file adds one byte to the earlier total of 1048721, giving 1048722.
  EXPECT_EQ(read_state_tree(*t.state, *t.repository)->root_value(), root.size + 1);
}

}  // namespace
}  // namespace vorn::revision
