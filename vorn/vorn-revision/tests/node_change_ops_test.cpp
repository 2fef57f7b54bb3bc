/*
 * Tests what happens to the change lists of two sides before they are applied: moves are paired
 * with changes at their old paths, folder deletes are pruned, a filter is built from the source's
 * paths, and conflicts are settled from history results. A helper builds changes from small
 * numbers that stand for content, and two more turn results into path strings so one expectation
 * compares a whole outcome. Which of two shared empty states a change carries tells its side, and
 * the same two paths can conflict or not depending on it. No repository is needed.
 */
#include "vorn-revision/change/node_change_ops.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vorn-revision/revision/conflict_settle.hpp"
#include "vorn-revision/revision/target_filter.hpp"

namespace vorn::revision {
namespace {

namespace es = error_set;

// Fills the whole hash with one byte, so equal numbers mean equal content: content(7) equals
// another content(7) and differs from content(8).
es::Address content(std::uint8_t byte) {
  es::Address a;
  a.hash.bytes.fill(byte);
  return a;
}

// The two hashes differ in their first byte, which keeps the sides apart even where states are
// compared by hash.
SharedState source_state = new_empty_state(es::Hash{{1}});
SharedState target_state = new_empty_state(es::Hash{{2}});

// A zero for from or to means that end has no content and no node; other numbers give node 5 or 6.
// So change(Keep, "a", 7, 0, side) had content 7 and now has none. Passing 0 as from_flags,
// without the File bit, makes the old node a folder.
NodeChange change(ChangeAction action, const char* path, std::uint8_t from, std::uint8_t to,
                  const SharedState& side, const char* from_path = nullptr,
                  std::uint16_t from_flags = node_flags::File) {
  NodeChange c;
  c.action = action;
  c.path = SharedPath::from_str(path);
  if (from_path) c.from_path = SharedPath::from_str(from_path);
  c.from.address = from ? content(from) : es::Address{};
  c.from.node = from ? 5 : kNoNode;
  c.from.flags = from_flags;
  c.to.address = to ? content(to) : es::Address{};
  c.to.node = to ? 6 : kNoNode;
  c.to.state = side;
  c.from.state = side;
  return c;
}

std::vector<std::string> paths(const std::vector<NodeChange>& changes) {
  std::vector<std::string> out;
  for (const auto& c : changes) out.emplace_back(c.path.display());
  return out;
}

// Joins each pair as "first|second", so a pair with its halves swapped fails the comparison too.
std::vector<std::string> pair_paths(const std::vector<ChangePair>& pairs) {
  std::vector<std::string> out;
  for (const auto& [a, b] : pairs)
    out.push_back(std::string(a.path.display()) + "|" + std::string(b.path.display()));
  return out;
}

// In a pair the move comes first, even in the row whose list has the Keep before it. A change can
// be paired once: in the last row the delete of "a" goes with "b", which leaves the move to "c" in
// the list.
TEST(NodeChangeOps, ReconcileMoves) {
  struct Row {
    const char* what;
    std::vector<NodeChange> changes;
    std::vector<std::string> kept;
    std::vector<std::string> pairs;
  } rows[] = {
      {"a content-keeping move and a content-less change at its old path: the change goes",
       {change(ChangeAction::Move, "b", 7, 7, source_state, "a"),
        change(ChangeAction::Keep, "a", 7, 0, target_state)},
       {"b"},
       {}},
      {"the other side edited the file the move kept: a conflict",
       {change(ChangeAction::Move, "b", 7, 7, source_state, "a"),
        change(ChangeAction::Keep, "a", 7, 8, target_state)},
       {},
       {"b|a"}},
      {"the other side made a new file at the old path: a conflict",
       {change(ChangeAction::Move, "b", 7, 7, source_state, "a"),
        change(ChangeAction::Add, "a", 0, 9, target_state)},
       {},
       {"b|a"}},
      {"the move's own side made a new file at the old path: both stay",
       {change(ChangeAction::Move, "b", 7, 7, source_state, "a"),
        change(ChangeAction::Add, "a", 0, 9, source_state)},
       {"b", "a"},
       {}},
      {"a move that changed content and a change at its old path: a conflict",
       {change(ChangeAction::Keep, "a", 7, 8, target_state),
        change(ChangeAction::Move, "b", 7, 9, source_state, "a")},
       {},
       {"b|a"}},
      {"a move and a delete of its old path: a conflict",
       {change(ChangeAction::Move, "b", 7, 7, source_state, "a"),
        change(ChangeAction::Delete, "a", 7, 0, target_state)},
       {},
       {"b|a"}},
      {"two moves from one old path: only the first pairs",
       {change(ChangeAction::Move, "b", 7, 7, source_state, "a"),
        change(ChangeAction::Move, "c", 7, 7, target_state, "a"),
        change(ChangeAction::Delete, "a", 7, 0, target_state)},
       {"c"},
       {"b|a"}},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(row.what);
    std::vector<ChangePair> conflicts;
    // Edits the list in place: what is paired leaves it, and what remains keeps its order.
    reconcile_moves(row.changes, conflicts);
    EXPECT_EQ(paths(row.changes), row.kept);
    EXPECT_EQ(pair_paths(conflicts), row.pairs);
    for (const auto& [a, b] : conflicts) {
      // Compares for equality rather than testing a bit, so an extra flag on either half fails as
      // well.
      EXPECT_EQ(a.flags, change_flags::Conflict);
      EXPECT_EQ(b.flags, change_flags::Conflict);
    }
  }
}

// A folder delete goes only when a conflict lies below its path. For a conflict at "a/b/c" that is
// the delete of "a"; "ab" shares letters but no whole path segment, "a/f" is a file, and the last
// entry is an add.
TEST(NodeChangeOps, PruneDirectoryDeletesOverlappingAConflict) {
  std::vector<NodeChange> changes = {
      change(ChangeAction::Delete, "a", 3, 0, source_state, nullptr, 0),
      change(ChangeAction::Delete, "ab", 3, 0, source_state, nullptr, 0),
      change(ChangeAction::Delete, "a/f", 3, 0, source_state),
      change(ChangeAction::Add, "a", 0, 3, source_state, nullptr, 0),
  };
  std::vector<ChangePair> none;
  // With no conflicts nothing may go, so the same four changes serve for the second call.
  prune_directory_deletes(changes, none);
  EXPECT_EQ(changes.size(), 4u);
  std::vector<ChangePair> conflicts = {{change(ChangeAction::Keep, "a/b/c", 1, 2, source_state),
                                        change(ChangeAction::Keep, "a/b/c", 1, 3, target_state)}};
  prune_directory_deletes(changes, conflicts);
  EXPECT_EQ(paths(changes), (std::vector<std::string>{"ab", "a/f", "a"}));
}

// Names are joined in order and bits without a name follow as one hex number: 0x216 gives Merge,
// Conflict and ConflictAutomerged, then 0x200.
TEST(NodeChangeOps, TextForms) {
  EXPECT_EQ(change_flags_text(0x6), "Flags(Merge | Conflict)");
  EXPECT_EQ(change_flags_text(0), "Flags(0x0)");
  EXPECT_EQ(change_flags_text(0x16 | 0x200),
            "Flags(Merge | Conflict | ConflictAutomerged | 0x200)");
  EXPECT_EQ(node_flags_text(0x30), "NodeFlags(Staged | StagedModify)");
  EXPECT_EQ(node_flags_text(node_flags::File), "NodeFlags(File)");
  // A null state has to print as a zero hash instead of being followed. The Conflict constant
  // prints as two names because its bits include those of Merge.
  NodeChange c = change(ChangeAction::Move, "a/b.txt", 0, 0, nullptr, "a/old.txt");
  c.flags = change_flags::Conflict;
  c.from.node = 17;
  c.from.flags = node_flags::File;
  const std::string zero_side_tail =
      "state: State(" + std::string(64, '0') +
      "), node: 17, flags: NodeFlags(File), address: " + std::string(64, '0') + "-" +
      std::string(32, '0') + " }";
  const std::string text = node_change_text(c);
  EXPECT_TRUE(
      text.starts_with("NodeChange { action: Move, flags: Flags(Merge | Conflict), from: "
                       "NodeChangeState { repository: RepositoryContext(" +
                       std::string(32, '0') + "), " + zero_side_tail))
      << text;
  EXPECT_TRUE(text.ends_with(", path: a/b.txt, from_path: Some(a/old.txt) }")) << text;
  std::array<std::uint8_t, 128> entry{};
  // The printed fields take 32 + 16 + 2 * 32 = 112 bytes before the node pair, and two 4-byte
  // nodes put the action pair at 120. Setting the lowest byte of each must show as 3 and 1.
  entry[112] = 3;
  entry[120] = 1;
  EXPECT_EQ(node_file_metadata_text(entry),
            "NodeFileMetadata { metadata: " + std::string(64, '0') +
                ", repository: " + std::string(32, '0') + ", revision: [" + std::string(64, '0') +
                ", " + std::string(64, '0') + "], node: [3, 0], action: [1, 0], flags: [0, 0] }");
}

// The filter lists what to keep, so a path is excluded unless it is a source path or lies below
// one.
TEST(TargetFilter, IncludesEachSourcePathLiterally) {
  auto excluded = [](const FilterRules& rules, std::string_view path) {
    return filter_excludes(rules, path, path, false);
  };
  // No changes means nothing is let through, not that everything is.
  auto empty = build_target_filter({});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(excluded(*empty, "a"));
  EXPECT_TRUE(excluded(*empty, "d/x"));

  // A move brings in both its new and its old path.
  auto filter = build_target_filter(
      {change(ChangeAction::Keep, "a[b].psd", 1, 2, source_state),
       change(ChangeAction::Move, "n/new*.txt", 1, 1, source_state, "o/old?.txt"),
       change(ChangeAction::Delete, "f", 1, 0, source_state, nullptr, 0)});
  ASSERT_TRUE(filter);
  EXPECT_FALSE(excluded(*filter, "a[b].psd"));
  // As a pattern "a[b].psd" would match "ab.psd"; the star and question mark cases below check the
  // same for their characters.
  EXPECT_TRUE(excluded(*filter, "ab.psd"));
  EXPECT_FALSE(excluded(*filter, "n/new*.txt"));
  EXPECT_TRUE(excluded(*filter, "n/newer.txt"));
  EXPECT_FALSE(excluded(*filter, "o/old?.txt"));
  EXPECT_TRUE(excluded(*filter, "o/old1.txt"));
  EXPECT_FALSE(excluded(*filter, "f/inner"));  // below a source folder
  EXPECT_TRUE(excluded(*filter, "x/f"));       // the same name elsewhere is not the path
  EXPECT_TRUE(excluded(*filter, "g"));
}

// The results name conflicts by index and come as 3, 1, 0, 2, yet the output follows the conflict
// list. Conflicts 1 and 3 become changes, 2 remains a conflict, and 0, with both marks set, ends
// up in neither list.
TEST(ConflictSettle, ResultsInConflictOrder) {
  std::vector<ChangePair> conflicts;
  for (const char* p : {"a", "b", "c", "d"}) {
    NodeChange s = change(ChangeAction::Add, p, 0, 2, source_state);
    s.flags = change_flags::Conflict;
    // Comparing with a std::string compares the text; two char pointers would compare addresses.
    conflicts.emplace_back(
        s, change(p == std::string("d") ? ChangeAction::Delete : ChangeAction::Keep, p, 1,
                  p == std::string("d") ? 0 : 3, target_state));
  }
  std::vector<HistoryWalkResult> results = {
      {3, false, true}, {1, false, true}, {0, true, true}, {2, false, false}};
  std::vector<NodeChange> changes;
  std::vector<ChangePair> remaining;
  settle_conflicts(results, conflicts, changes, remaining);
  EXPECT_EQ(paths(changes), (std::vector<std::string>{"b", "d"}));
  // Rebased onto the target's side; an add against a kept file is a keep, against a delete
  // it stays an add; the conflict flags stay.
  EXPECT_EQ(changes[0].action, ChangeAction::Keep);
  // The target's new content, 3, becomes the old content of the source's change, which as an add
  // had none.
  EXPECT_EQ(changes[0].from.address, content(3));
  EXPECT_EQ(changes[0].flags, change_flags::Conflict);
  EXPECT_EQ(changes[1].action, ChangeAction::Add);
  EXPECT_EQ(pair_paths(remaining), (std::vector<std::string>{"c|c"}));

  changes.clear();
  remaining.clear();
  // Without results no conflict is settled and none is reported as remaining.
  settle_conflicts({}, conflicts, changes, remaining);
  EXPECT_TRUE(changes.empty() && remaining.empty());
}

}  // namespace
}  // namespace vorn::revision
