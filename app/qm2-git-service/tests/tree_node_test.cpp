/*
 * Checks the rules by which tree nodes are labelled for sorting, matched against a search and
 * picked out of a whole tree. Nodes are built in memory, so no repository is needed. The label and
 * search tests pass single nodes, some with an overlay whose texts take precedence, while the
 * conflict and folder tests fill an arena through one helper that keeps its path index in step.
 */
#include "qm2-git-service/tree_node.hpp"

#include <gtest/gtest.h>

namespace qm2::git_service {
namespace {

using git::GitEntryKind;

// Path equals name, which is enough for a node at the root and lets the tree tests look it up by
// name.
TreeNode node(std::string name, std::optional<std::string> display = {},
              std::optional<std::string> cls = {}) {
  TreeNode n;
  n.name = name;
  n.path = name;
  n.display_name = std::move(display);
  n.object_class = std::move(cls);
  return n;
}

TEST(NodeSortLabel, Table) {
  // A label is the display name, the extension of the file name and the last part of the class, in
  // lower case: "Door" + ".dasset" + " (widget)". A trailing dot gives no extension, and one at
  // the end of a class is passed over. Lower-casing reaches beyond ASCII, as the last row shows.
  const std::pair<TreeNode, std::string> cases[] = {
      {node("door.dasset", "Door", "/Script/Engine.Widget"), "door.dasset (widget)"},
      {node("Door.dasset"), "door.dasset"},
      {node("README", "Read Me"), "read me"},
      {node("name.", "Thing"), "thing"},
      {node("x.ma", "Rig", "Skeleton"), "rig.ma (skeleton)"},
      {node("x.ma", "Rig", "a.b.Last."), "rig.ma (last)"},
      {node("\xC3\x84.txt", "\xC3\x84rger"), "\xC3\xa4rger.txt"},
  };
  for (const auto& [n, want] : cases) EXPECT_EQ(node_sort_label(n), want) << n.name;
  const auto overlay = node("ignored", "Over", std::nullopt);
  // The overlay supplies only what it has: its display name wins, the class falls back to the
  // node's, and the extension comes from the node's own name.
  EXPECT_EQ(overlay_sort_label(node("door.dasset", "Door", "/Script/Engine.Widget"), &overlay),
            "over.dasset (widget)");
}

TEST(NodeMatchesQuery, LowerCasedTextsAgainstTheQueryAsGiven) {
  const auto n = node("Hero.psd", "Main Hero", "Character");
  EXPECT_TRUE(node_matches_query(n, ""));
  EXPECT_TRUE(node_matches_query(n, "hero"));
  EXPECT_TRUE(node_matches_query(n, "main"));
  EXPECT_TRUE(node_matches_query(n, "charac"));
  // The query is not lower-cased here, so callers must do that first.
  EXPECT_FALSE(node_matches_query(n, "HERO"));
  const auto overlay = node("x", "Villain");
  EXPECT_TRUE(node_matches_query(n, &overlay, "villain"));
  // An overlay's display name replaces the node's, so the hidden "Main Hero" no longer matches.
  EXPECT_FALSE(node_matches_query(n, &overlay, "main"));
}

// Appends a node by hand, indexed by its path.
void add(ArenaTree& tree, TreeNode n) {
  // The index is taken before the push, when size() is still the position the new node will get.
  tree.path_index.emplace(n.path, tree.nodes.size());
  tree.nodes.push_back(std::move(n));
}

TEST(ConflictMetadata, ConflictedNodesWithAnyText) {
  ArenaTree tree;
  auto a = node("a.psd");
  a.thumbnail_key = "k";
  add(tree, a);
  add(tree, node("b.txt"));
  git::InProgressOperation op;
  op.type = git::InProgressOperation::Type::Merge;
  // Of three paths one is kept: b.txt has no text to report and "missing" is not in the tree.
  op.conflict_paths = {"a.psd", "b.txt", "missing"};
  const auto m = build_conflict_metadata(tree, op);
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m.at("a.psd"), (ConflictMetadata{"k", std::nullopt, std::nullopt}));
  EXPECT_EQ(to_json(m).dump(),
            R"({"a.psd":{"thumbnail_key":"k","object_class":null,"display_name":null}})");
  // Without an operation the conflict paths are ignored, even though they are still filled in.
  op.type = git::InProgressOperation::Type::None;
  EXPECT_TRUE(build_conflict_metadata(tree, op).empty());
  EXPECT_EQ(to_json(build_conflict_metadata(tree, op)).dump(), "{}");
}

TEST(DirectoryPaths, FoldersInModelOrder) {
  ArenaTree tree;
  auto dir = [](std::string p) {
    TreeNode n;
    n.path = p;
    n.kind = GitEntryKind::Directory;
    return n;
  };
  // The root has an empty path and is left out of the result.
  add(tree, dir(""));
  add(tree, dir("A"));
  add(tree, node("A/file.txt"));
  add(tree, dir("A/B"));
  add(tree, dir("odd\\name"));
  auto sub = dir("sub");
  // A submodule is shown like a folder but is not of the Directory kind, so it is left out too.
  sub.kind = GitEntryKind::Submodule;
  add(tree, sub);
  EXPECT_EQ(directory_paths(tree), (std::vector<std::string>{"A", "A/B", "odd\\name"}));
}

}  // namespace
}  // namespace qm2::git_service
