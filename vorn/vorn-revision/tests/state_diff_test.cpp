/*
 * Checks the diff on states assembled node by node, where the tests choose the address bytes,
 * flags and even the chain links directly. Because a folder's address is set by hand and does not
 * follow from its children, a test can make two folders count as equal while their contents
 * differ, or the reverse. Most cases go through collect_state_changes and compare one text; others
 * call diff_states or walk_state_changes with a sink of their own. The last test covers the child
 * listing and the check for staged children.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>

#include "facilities/runtime/spawn.hpp"
#include "facilities/runtime/thread_pool.hpp"

#include "access_support.hpp"
#include "log_records.hpp"
#include "state_repository.hpp"
#include "vorn-revision/execution_context.hpp"
#include "vorn-revision/filters.hpp"
#include "vorn-revision/immutable/record_io.hpp"
#include "vorn-revision/node/node_add.hpp"
#include "vorn-revision/node/node_tree.hpp"
#include "vorn-revision/state/diff/state_diff.hpp"
#include "vorn-revision/state/sink/change_sink.hpp"
#include "vorn-revision/state/state_write.hpp"

namespace vorn::revision {
namespace {

namespace es = error_set;
namespace rt = facilities::runtime;
using test::add_node;
using test::describe_changes;
using test::memory_repository;

// Sets fields of one node of a state in place.
void edit(const RevisionState& s, const Repository& r, std::uint32_t id,
          const std::function<void(StateNode&)>& change) {
  // The id is split in two: the block that holds the node, and the node's slot inside that block.
  auto block = *ensure_state_block_loaded(s, r, node_block_index(id));
  // Write access is held by a temporary, so it covers the callback and ends with this statement.
  // The callback must not ask for write access to the same block.
  change(block->write()->image->nodes[node_slot(id)]);
  // Both the block and the state are marked, since some tests write an edited state to the
  // repository afterwards.
  mark_block_modified(s, block, node_block_index(id));
  state_mark_modified(s);
}

// A node with a content byte and an identity byte in its address.
std::uint32_t put(const RevisionState& s, const Repository& r, std::uint32_t parent,
                  std::string_view name, std::uint16_t flags, std::uint8_t content,
                  std::uint8_t identity = 0) {
  // The parent's address is left as it is. A caller that wants the walk to enter a folder has to
  // give that folder different content bytes on the two sides, or mark it.
  std::uint32_t id = add_node(s, r, parent, name, flags);
  edit(s, r, id, [&](StateNode& n) {
    // Byte 0 lies in the content part of the address and byte 32 starts the part after it, so
    // content and identity can be varied independently.
    n.address[0] = content;
    n.address[32] = identity;
  });
  return id;
}

std::string changes_of(const std::shared_ptr<const Repository>& r, const SharedState& before,
                       const SharedState& after, std::uint16_t filter = 0,
                       std::optional<SharedPath> path = std::nullopt) {
  // The same repository serves both sides, and without a path the whole tree is compared.
  auto changes = collect_state_changes(path, r, before, r, after, filter);
  EXPECT_TRUE(changes) << changes.error().to_string();
  // On failure the text is empty, just like that of two equal states, but the expectation above
  // has already failed the test by then.
  return changes ? describe_changes(*changes) : "";
}

TEST(StateDiff, PairRules) {
  auto r = memory_repository();
  auto filters = std::make_shared<RepositoryFilters>();
  // Only "scratch.tmp" matches this pattern, and it exists on the after side alone.
  filter_add_exclusion(filters->ignore, "*.tmp");
  r->filters = filters;
  auto before = new_empty_state();
  auto after = new_empty_state();
  put(*before, *r, 0, "same.txt", node_flags::File, 1);
  put(*after, *r, 0, "same.txt", node_flags::File, 1);
  put(*before, *r, 0, "case.txt", node_flags::File, 2);
  put(*after, *r, 0, "CASE.txt", node_flags::File, 2);  // only the letter case changed
  put(*before, *r, 0, "mod.bin", node_flags::File, 3);
  put(*after, *r, 0, "mod.bin", node_flags::File, 4);
  put(*before, *r, 0, "swap", node_flags::File, 5);  // a file that became a folder
  // Same name but another kind of node, so no pair is formed: the file is reported as deleted, and
  // the folder and its content as added.
  std::uint32_t swap = put(*after, *r, 0, "swap", 0, 6);
  put(*after, *r, swap, "inner", node_flags::File, 7);
  std::uint32_t gone = put(*before, *r, 0, "gone", 0, 8);  // a folder removed
  put(*before, *r, gone, "x", node_flags::File, 9);
  put(*before, *r, 0, "del", node_flags::File, 10);  // staged for deletion after
  // The node is still present on the after side with its old address; the flag alone turns the
  // pair into a delete.
  put(*after, *r, 0, "del", node_flags::StagedDelete | node_flags::File, 10);
  // A folder with the same address is compared only when something below is marked.
  std::uint32_t quiet_b = put(*before, *r, 0, "quiet", 0, 11);
  std::uint32_t quiet_a = put(*after, *r, 0, "quiet", 0, 11);
  // "old" and "new" would show up as a delete and an addition if "quiet" were entered.
  put(*before, *r, quiet_b, "old", node_flags::File, 12);
  put(*after, *r, quiet_a, "new", node_flags::File, 12);
  std::uint32_t marked_b = put(*before, *r, 0, "marked", 0, 13);
  // The address equals the before side's, so only the dirty flag leads the walk into this folder.
  std::uint32_t marked_a = put(*after, *r, 0, "marked", node_flags::Dirty, 13);
  put(*before, *r, marked_b, "d.txt", node_flags::File, 14);
  put(*after, *r, marked_a, "d.txt", node_flags::DirtyModify | node_flags::File, 14);
  put(*after, *r, 0, "scratch.tmp", node_flags::File, 15);

  EXPECT_EQ(changes_of(r, before, after, diff_filter::Ignore),
            "3:CASE.txt<case.txt 2:del 2:gone 2:gone/x 0:marked/d.txt 0:mod.bin 2:swap 1:swap "
            "1:swap/inner");
  // Without the filter the ignored file is an addition.
  EXPECT_NE(changes_of(r, before, after, 0).find("1:scratch.tmp"), std::string::npos);

  auto changes = *collect_state_changes(std::nullopt, r, before, r, after, 1);
  for (const auto& c : changes) {
    if (c.path.display() == "marked/d.txt") {
      EXPECT_EQ(c.action, ChangeAction::Keep);
      // The file's address is the same on both sides, and the change is known from its dirty mark.
      // "mod.bin" differs in its address without any mark, so its flags stay zero.
      EXPECT_EQ(c.flags, change_flags::Dirty);
    }
    if (c.path.display() == "mod.bin") {
      EXPECT_EQ(c.flags, 0);
    }
  }
}

// Folders holding more children than one node block: the walk takes the children in name-hash
// order and so reads back and forth between blocks. Every change is found once, nothing else is
// reported, and a folder whose address is equal on both sides is not descended at all (its
// children differ here, and none of them shows).
TEST(StateDiff, FoldersAcrossNodeBlocks) {
  auto r = memory_repository();
  auto before = new_empty_state();
  auto after = new_empty_state();
  // Both folders get content byte 3 while their 600 children have entirely different names, so
  // entering them would add 1200 records to the result.
  const std::uint32_t same_b = put(*before, *r, 0, "same", 0, 3);
  const std::uint32_t same_a = put(*after, *r, 0, "same", 0, 3);
  for (int i = 0; i < 600; ++i) {
    put(*before, *r, same_b, "s" + std::to_string(i), node_flags::File, 1);
    put(*after, *r, same_a, "t" + std::to_string(i), node_flags::File, 1);
  }
  const std::uint32_t wide_b = put(*before, *r, 0, "wide", 0, 1);
  const std::uint32_t wide_a = put(*after, *r, 0, "wide", 0, 2);
  constexpr int kFiles = 1300;
  for (int i = 0; i < kFiles; ++i) {
    put(*before, *r, wide_b, "f" + std::to_string(i), node_flags::File,
        static_cast<std::uint8_t>(i % 200));
  }
  std::vector<std::pair<std::string, std::string>> expected;  // path, record
  // The other side is written in reverse order, so its ids lie elsewhere in its blocks.
  for (int i = kFiles - 1; i >= 0; --i) {
    const std::string old_name = "wide/f" + std::to_string(i);
    // Picks 5, 336, 667 and 998, which are left out of the after side. With the 14 recased names,
    // the 26 changed contents and the one added file, 45 records are expected.
    if (i % 331 == 5) {
      expected.emplace_back(old_name, "2:" + old_name);
      continue;
    }
    // No index below 1300 is both recased and changed, so each file has one expected record at
    // most and the order of the branches below does not matter.
    const bool renamed = i % 97 == 3;  // the letter case only: the same name hash
    const bool changed = i % 50 == 7;
    const std::string name = (renamed ? "F" : "f") + std::to_string(i);
    // The ordinary content bytes run from 0 to 199, so 250 differs from each of them.
    put(*after, *r, wide_a, name, node_flags::File,
        changed ? std::uint8_t{250} : static_cast<std::uint8_t>(i % 200));
    if (renamed) {
      expected.emplace_back("wide/" + name, "3:wide/" + name + "<" + old_name);
    } else if (changed) {
      expected.emplace_back(old_name, "0:" + old_name);
    }
  }
  put(*after, *r, wide_a, "added", node_flags::File, 9);
  expected.emplace_back("wide/added", "1:wide/added");
  // Sorting by path in byte order puts "wide/F100" before "wide/added" and that before "wide/f5".
  // Sorting the records themselves would group them by action instead.
  std::sort(expected.begin(), expected.end());
  std::string want;
  for (const auto& [path, record] : expected) want += (want.empty() ? "" : " ") + record;
  EXPECT_EQ(changes_of(r, before, after), want);
  // Stored and read back, the states give the same answer from their stored blocks.
  auto hash_b = write_revision_state(*before, *r);
  auto hash_a = write_revision_state(*after, *r);
  ASSERT_TRUE(hash_b && hash_a);
  auto reread_b = read_state_data(state_content_address(*hash_b), *r);
  auto reread_a = read_state_data(state_content_address(*hash_a), *r);
  ASSERT_TRUE(reread_b && reread_a);
  EXPECT_EQ(changes_of(r, *reread_b, *reread_a), want);
}

TEST(StateDiff, DirtyDeleteIsReportedUnderTheOldPath) {
  auto r = memory_repository();
  auto before = new_empty_state();
  auto after = new_empty_state();
  std::uint32_t d = put(*before, *r, 0, "dir", 0, 1);
  put(*before, *r, d, "a", node_flags::File, 2);
  // The folder keeps its address and has no child on this side, so the record for "dir/a" can only
  // come from the before state.
  put(*after, *r, 0, "dir", node_flags::DirtyDelete, 1);
  // The folder's own record, then everything below it from the before side.
  EXPECT_EQ(changes_of(r, before, after), "2:dir 2:dir/a");
}

TEST(StateDiff, StagedMoveIsReportedWhereTheNodeNowStands) {
  auto r = memory_repository();
  auto before = new_empty_state();
  std::uint32_t a = put(*before, *r, 0, "a", 0, 1);
  std::uint32_t b = put(*before, *r, 0, "b", 0, 2);
  std::uint32_t f = put(*before, *r, a, "f", node_flags::File, 3, 7);
  std::uint32_t g = put(*before, *r, a, "g", node_flags::File, 4, 8);
  // The after state is read back from the stored before state, so the ids a, b, f and g name the
  // same nodes in both.
  auto before_hash = *write_revision_state(*before, *r);
  auto after = *read_state_data(state_content_address(before_hash), *r);
  // f moves from a to b, staged; g's slot is reused for another file of another identity.
  auto block = *ensure_state_block_loaded(*after, *r, 0);
  {
    // This write access ends with the inner scope, before edit asks for access to the same block
    // again.
    auto w = block->write();
    auto& nodes = w->image->nodes;
    // The pointer refers to the link that leads to f, whether that is the parent's child field or
    // a sibling field, so unlinking needs no special case. New children go to the front of the
    // chain, so here it runs from g to f and the loop takes one step.
    std::uint32_t* link = &nodes[a].child;
    while (*link != f) link = &nodes[*link].sibling;
    *link = nodes[f].sibling;
    nodes[f].parent = b;
    // The old first child of b has to be saved as f's sibling before b's child field is
    // overwritten, or the rest of b's chain would be lost.
    nodes[f].sibling = nodes[b].child;
    nodes[b].child = f;
    nodes[f].flags = node_flags::File | node_flags::StagedMove;
    // Both folders get new content bytes and the staged mark; with equal, unmarked folders the
    // walk would not enter them and the move would go unseen.
    nodes[a].address[0] = 21;
    nodes[b].address[0] = 22;
    nodes[a].flags |= node_flags::Staged;
    nodes[b].flags |= node_flags::Staged;
  }
  edit(*after, *r, g, [](StateNode& n) {
    n.flags = node_flags::File | node_flags::StagedMove;
    // The identity was 8 on the before side. f keeps its identity 7, which is what ties "b/f" to
    // "a/f".
    n.address[32] = 9;
  });
  // g still stands in a with another identity: no move away, so the pair is a change.
  EXPECT_EQ(changes_of(r, before, after), "0:a/g 3:b/f<a/f");
}

TEST(StateDiff, LinksAreComparedInTheirLinkedStates) {
  auto r = memory_repository();
  RepositoryId lib_id;
  lib_id.fill(0x77);
  auto lib = open_linked_repository(r, lib_id);
  auto inner1 = new_empty_state();
  std::uint32_t src = put(*inner1, *lib, 0, "src", 0, 1);
  put(*inner1, *lib, src, "x.c", node_flags::File, 2);
  auto inner1_hash = *write_revision_state(*inner1, *lib);
  // Reading the stored state back gives a second state with the same nodes, so changing two
  // addresses is enough to produce the other version.
  auto inner2 = *read_state_data(state_content_address(inner1_hash), *lib);
  std::uint32_t src2 = *find_child_node(*inner2, *lib, 0, name_hash_lowercase("src"));
  std::uint32_t x2 = *find_child_node(*inner2, *lib, src2, name_hash_lowercase("x.c"));
  edit(*inner2, *lib, x2, [](StateNode& n) { n.address[0] = 3; });
  // The folder's address must change along with the file's, since an equal folder would not be
  // entered.
  edit(*inner2, *lib, src2, [](StateNode& n) { n.address[0] = 4; });
  auto inner2_hash = *write_revision_state(*inner2, *lib);

  auto link_to = [&](const RevisionState& s, const es::Hash& target) {
    StateNode n;
    n.flags = node_flags::Link;
    n.name_hash = name_hash_lowercase("ext");
    // A link's address holds the linked state's hash in its first 32 bytes and the linked
    // repository's id in the 16 bytes after them.
    std::memcpy(n.address.data(), target.bytes.data(), 32);
    std::memcpy(n.address.data() + 32, lib_id.data(), 16);
    return *add_child_node(s, *r, 0, "ext", n);
  };
  auto before = new_empty_state();
  auto after = new_empty_state();
  link_to(*before, inner1_hash);
  link_to(*after, inner2_hash);
  auto changes = collect_state_changes(std::nullopt, r, before, r, after, 0);
  ASSERT_TRUE(changes) << changes.error().to_string();
  ASSERT_EQ(describe_changes(*changes), "0:ext/src/x.c");
  // Changes found behind a link name the linked repository and its state on the to side, not the
  // outer ones, so a caller can read the node where it really lives.
  EXPECT_EQ((*changes)[0].to.repository->repository_id, lib_id);
  EXPECT_EQ(state_address(*(*changes)[0].to.state), inner2_hash);

  // A link whose linked state cannot be read fails the diff.
  auto broken = new_empty_state();
  // No state is stored under this address, so following the link has to fail instead of counting
  // as an empty folder.
  es::Hash nowhere;
  nowhere.bytes.fill(0x3C);
  link_to(*broken, nowhere);
  auto failed = collect_state_changes(std::nullopt, r, before, r, broken, 0);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().to_string().find("Link error"), std::string::npos);
}

TEST(StateDiff, ExcludedRootAndMissingSides) {
  test::LogRecords logs;
  auto r = memory_repository();
  auto filters = std::make_shared<RepositoryFilters>();
  filter_add_exclusion(filters->ignore, "build");
  r->filters = filters;
  auto before = new_empty_state();
  auto after = new_empty_state();
  std::uint32_t build = put(*after, *r, 0, "build", 0, 1);
  put(*after, *r, build, "out.o", node_flags::File, 2);
  std::vector<NodeChange> list;
  ChangeSink sink(list);
  // kNoNode stands for a side that does not exist, so this compares nothing with the folder
  // "build".
  NodeChangeState from{r, before, {}, kNoNode, 0};
  NodeChangeState to{r, after, {}, build, 0};
  // An excluded start folder is not an error: the diff succeeds, reports no change and logs the
  // exclusion once.
  ASSERT_TRUE(diff_states(from, to, SharedPath::from_str("build"), diff_filter::Ignore, sink));
  EXPECT_TRUE(list.empty());
  EXPECT_EQ(logs.with("Excluded by filter: build").size(), 1u);
  // Unfiltered: the folder's children are all additions; two missing sides give nothing.
  ASSERT_TRUE(diff_states(from, to, SharedPath::from_str("build"), 0, sink));
  // The start folder itself gets no record, only what lies below it.
  EXPECT_EQ(describe_changes(list), "1:build/out.o");
  // The sink still refers to this vector, so clearing it is enough to reuse both.
  list.clear();
  ASSERT_TRUE(diff_states(from, NodeChangeState{r, after, {}, kNoNode, 0}, SharedPath(), 0, sink));
  EXPECT_TRUE(list.empty());
}

TEST(StateDiff, ExcludedPathsAreReportedAsEventsFromEveryTask) {
  auto r = memory_repository();
  auto filters = std::make_shared<RepositoryFilters>();
  filter_add_exclusion(filters->ignore, "*.tmp");
  filter_add_exclusion(filters->view, "private");
  r->filters = filters;
  auto before = new_empty_state();
  auto after = new_empty_state();
  for (int i = 0; i < 12; ++i) {
    const std::string d = "d" + std::to_string(i);
    std::uint32_t b = put(*before, *r, 0, d, 0, 1);
    // The differing content bytes make the walk enter each of the twelve folders, where "keep" is
    // a change and "x.tmp" is filtered out.
    std::uint32_t a = put(*after, *r, 0, d, 0, 2);
    put(*before, *r, b, "keep", node_flags::File, 3);
    put(*after, *r, a, "keep", node_flags::File, 4);
    put(*after, *r, a, "x.tmp", node_flags::File, 5);
  }
  put(*after, *r, 0, "private", 0, 6);
  test::CapturedEvents events;
  rt::ThreadPool pool = rt::ThreadPool::fixed("diff-events", 4);
  auto done = rt::spawn(pool.handle(), [&] {
                // The context is installed inside the spawned task, where the diff starts, and the
                // events sent for all twelve folders must still reach it.
                return with_execution_context(events.context(), [&] {
                  return collect_state_changes(std::nullopt, r, before, r, after,
                                               diff_filter::Ignore | diff_filter::View);
                });
              }).join();
  ASSERT_TRUE(done && *done);
  EXPECT_EQ((*done)->size(), 12u);  // the twelve changed files only
  std::vector<std::string> sent = events.payloads("filterExclude");
  std::sort(sent.begin(), sent.end());
  // Twelve files excluded by the ignore rules plus the one folder excluded by the view rules.
  ASSERT_EQ(sent.size(), 13u);
  // After sorting, the "d…" paths come before "private", so the view exclusion is last. Reason 0
  // marks the ignore rules and 1 the view rules.
  EXPECT_EQ(sent[0], R"({"path":"d0/x.tmp","reason":0})");
  EXPECT_EQ(sent[12], R"({"path":"private","reason":1})");
}

TEST(StateDiff, ADroppedReceiverStopsTheWalk) {
  auto r = memory_repository();
  auto before = new_empty_state();
  auto after = new_empty_state();
  for (int i = 0; i < 20; ++i) put(*after, *r, 0, "f" + std::to_string(i), node_flags::File, 1);
  auto [sender, receiver] = rt::bounded_channel<NodeChange>(4);
  ChangeSink sink(sender);
  { auto gone = std::move(receiver); }
  auto walked = walk_state_changes(std::nullopt, r, before, r, after, sink, 0);
  ASSERT_FALSE(walked);
  EXPECT_EQ(walked.error().to_string(), "Diff receiver dropped");
}

TEST(ChildListing, StagedDeletesLinksAndBrokenChains) {
  auto r = memory_repository();
  auto state = new_empty_state();
  std::uint32_t dir = add_node(*state, *r, 0, "dir");
  std::uint32_t a = add_node(*state, *r, dir, "A", node_flags::StagedDelete | node_flags::File);
  std::uint32_t b = add_node(*state, *r, dir, "B", node_flags::File);
  std::uint32_t c = add_node(*state, *r, dir, "C", node_flags::File);
  auto ids = [](const ChildList& l) {
    std::vector<std::uint32_t> out;
    for (auto& e : l.entries) out.push_back(e.node);
    return out;
  };
  // The first switch includes nodes staged for deletion, the second lets the listing follow a link
  // into its linked state.
  auto without = list_child_entries(state, r, dir, false, true);
  auto with = list_child_entries(state, r, dir, true, true);
  ASSERT_TRUE(without && with);
  // Chain order: newest first.
  EXPECT_EQ(ids(*without), (std::vector<std::uint32_t>{c, b}));
  EXPECT_EQ(ids(*with), (std::vector<std::uint32_t>{c, b, a}));
  // The entry carries the hash of the lower-case name although the node is called "C", which is
  // how names differing only in case come to be paired.
  EXPECT_EQ(with->entries[0].name_hash, name_hash_lowercase("c"));
  // A missing node and a plain file both list as empty, without an error.
  EXPECT_TRUE(list_child_entries(state, r, kNoNode, true, true)->entries.empty());
  EXPECT_TRUE(list_child_entries(state, r, b, true, true)->entries.empty());

  std::uint32_t link = add_node(*state, *r, 0, "ext", node_flags::Link);
  // When links are not followed, a link has no children and its target is not looked up.
  EXPECT_TRUE(list_child_entries(state, r, link, true, false)->entries.empty());
  auto unreadable = list_child_entries(state, r, link, true, true);  // names no stored state
  ASSERT_TRUE(unreadable);  // an all-zero state address is the empty state
  // Any target that is not stored makes the listing fail, with the same prefix that a diff reports
  // for a broken link.
  edit(*state, *r, link, [](StateNode& n) { n.address[0] = 0x55; });
  auto failed = list_child_entries(state, r, link, true, true);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().to_string().starts_with("Link error: ")) << failed.error().to_string();

  // The node stays in the chain of "dir" but now names the root as its parent. The listing checks
  // each child's parent and fails instead of returning a child that belongs elsewhere.
  edit(*state, *r, b, [&](StateNode& n) { n.parent = 0; });
  auto broken = list_child_entries(state, r, dir, true, true);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind(), es::Kind::InvalidNodeHierarchy);

  // "A" is staged for deletion inside "dir", yet the root has no staged children until "dir"
  // itself is marked. The check relies on folders carrying the mark for what lies below them.
  EXPECT_FALSE(*has_staged_children(*state, *r, 0));
  edit(*state, *r, dir, [](StateNode& n) { n.flags |= node_flags::Staged; });
  EXPECT_TRUE(*has_staged_children(*state, *r, 0));
}

}  // namespace
}  // namespace vorn::revision
