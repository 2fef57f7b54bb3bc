#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "qm2-vcs/entry_kinds.hpp"
#include "qm2-vcs/path_key.hpp"

namespace qm2::vcs {

// How many files below a folder have one status (query results only).
struct ChildStatusCount {
  TreeFileStatus status = TreeFileStatus::unchanged;
  std::uint32_t count = 0;
  friend bool operator==(const ChildStatusCount&, const ChildStatusCount&) = default;
};

// One node of a working-tree model. Paths are relative to the repository root, in git's bytes;
// the root's path is empty. `parent` is kept in memory only (neither compared, stored nor
// sent).
struct TreeNode {
  std::string name;
  std::string path;
  GitEntryKind kind = GitEntryKind::File;
  std::vector<std::uint64_t> children;
  std::optional<std::uint64_t> size;
  std::optional<std::int64_t> mtime;  // milliseconds since 1970
  TreeFileStatus status = TreeFileStatus::unchanged;
  bool is_binary = false;
  bool is_lfs = false;
  std::optional<std::string> blob_id;
  std::optional<std::string> thumbnail_key;
  std::optional<std::string> absolute_path;
  std::optional<std::string> display_name;
  std::optional<std::string> object_class;
  bool has_subfolders = false;
  bool is_sparse = false;
  bool is_partial = false;
  std::vector<ChildStatusCount> child_status_counts;
  bool is_staged = false;
  // Set on a path no commit can take (the store cannot hold its name): why, for the user. Sent
  // as "unsubmittable" only when set; kept in memory only (not stored in a snapshot: the next
  // load of the changes sets it again).
  std::optional<std::string> unsubmittable;
  std::optional<std::uint64_t> parent;

  friend bool operator==(const TreeNode& a, const TreeNode& b);
};

// One listed or changed path, the input of a build.
struct TreeEntry {
  std::optional<std::uint64_t> size;
  std::optional<std::int64_t> mtime;
  std::string path;
  std::string name;
  std::optional<std::string> blob_id;
  std::optional<std::string> thumbnail_key;
  std::optional<std::string> absolute_path;
  std::optional<std::string> display_name;
  std::optional<std::string> object_class;
  bool is_binary = false;
  bool is_lfs = false;
  bool is_staged = false;
  GitEntryKind kind = GitEntryKind::File;
  TreeFileStatus status = TreeFileStatus::unchanged;
  std::optional<std::string> unsubmittable;  // as TreeNode's
  friend bool operator==(const TreeEntry&, const TreeEntry&) = default;
};

// A tree of paths kept in one flat list (index 0 the root), with an index from path (compared
// as paths) to node. A built tree is only adjusted in place afterwards: indexes stay valid.
// Two trees are equal when their node lists are.
struct ArenaTree {
  std::vector<TreeNode> nodes;
  PathIndex path_index;
  std::uint64_t root = 0;
  friend bool operator==(const ArenaTree& a, const ArenaTree& b) { return a.nodes == b.nodes; }
};

// Builds a tree from entries in any order (git's listing order meets the ancestor chain at
// every step). Folders that no entry names are made implicitly. Entries whose path is
// absolute or holds a ".." part are skipped: a tree never names a place outside its root.
ArenaTree from_entries(std::vector<TreeEntry> entries,
                       const std::optional<std::string>& root_folder = std::nullopt);

const TreeNode* node_at(const ArenaTree& tree, std::string_view path);
TreeNode* node_at_mut(ArenaTree& tree, std::string_view path);
// None when the path is not in the tree; else the node's children in order.
std::optional<std::vector<const TreeNode*>> children_of(const ArenaTree& tree,
                                                        std::string_view path);
// Every non-folder node at or below the path, depth first, pre-order.
std::vector<const TreeNode*> files_under(const ArenaTree& tree, std::string_view path);
// Stores both; true unless both were present and equal already. False for an unknown path.
bool set_size_mtime(ArenaTree& tree, std::string_view path, std::uint64_t size, std::int64_t mtime);
// Folders, deepest first, take their children's size sum, newest mtime and most urgent
// status; their status counts are emptied.
void aggregate_folders(std::vector<TreeNode>& nodes);
// Every folder that holds a File at any depth, the root's empty path included.
PathSet folders_with_files(const std::vector<TreeNode>& nodes);

// Rebuilds every node's `parent` from the children lists (a tree read back from its stored form
// has none). Fails when an index is out of range, a node is listed twice or under two parents,
// the root has a parent, or the children lists hold a cycle.
bool rebuild_parents(ArenaTree& tree);
// The parents rebuild_parents stores, of `count` nodes whose children lists `children(i)` gives
// (a reader that has them before the nodes are built); nullopt where it fails.
std::optional<std::vector<std::optional<std::uint64_t>>> parents_from_children(
    std::size_t count, std::uint64_t root,
    const std::function<std::span<const std::uint64_t>(std::size_t)>& children);

// The browser's folder queries over the repository tree `repo` with the changes laid over it.
struct ChangesView {
  const ArenaTree* tree = nullptr;  // the changed files
  const PathSet* changed_folders = nullptr;
};
std::vector<TreeNode> folder_children(const ArenaTree& repo, const ChangesView& changes,
                                      std::string_view folder);
// The browser's drill-down: the model's files below `folder` (at the root its nodes of kind File
// in node-list order, else every non-folder node at or below it, pre-order), each marked with
// the changes, then the changed non-folder nodes below it that the model lacks.
std::vector<TreeNode> folder_files(const ArenaTree& repo, const ChangesView& changes,
                                   std::string_view folder);
// A model node marked with its change: the change's status, size and time when it has them,
// its thumbnail key and absolute path, its display name and object class when it has them,
// and whether it cannot be submitted.
void merge_change(TreeNode& node, const TreeNode& change);
// Whether the path, relative to `base` when it lies below it, has a part starting with ".".
bool is_hidden_below(std::string_view base, std::string_view path);

// Labels written into a stored tree by the metadata resolution; an absent field changes nothing.
struct NodeMetadataUpdate {
  std::optional<std::string> display_name;
  std::optional<std::string> object_class;
};
bool set_node_metadata(ArenaTree& tree, std::string_view path, const NodeMetadataUpdate& update);
// The folder nodes' paths in list order, the root left out (lossy UTF-8).
std::vector<std::string> directory_paths(const std::vector<TreeNode>& nodes);
// The root's folder children in child order.
std::vector<std::string> top_level_directory_paths(const ArenaTree& tree);

// "dmap" or "dasset" exactly (callers lower-case first).
bool is_engine_asset_extension(std::string_view extension);
struct EntryLabels {
  std::optional<std::string> display_name;
  std::optional<std::string> object_class;
  friend bool operator==(const EntryLabels&, const EntryLabels&) = default;
};
// "actor_label" and "object_class" when they are strings of an object.
EntryLabels labels_from_metadata(const nlohmann::json& document);
// The lower-cased name, else the display name, else the object class (the other tree's first)
// contains the lower-cased filter; an empty filter matches.
bool entry_matches_filter(const TreeNode& entry, const TreeNode* other, std::string_view filter);
// The text an entry of an asset-named list sorts by, lower-cased (Unicode): the name without a
// display name; else the display name, "." and the name's extension (after its last ".", when
// that is not the end), and with an object class " (" its short name ")": the class without a
// leading "/Script/Engine.", then after its last ".". "Rock" of "Rock_01.dat" of class
// "/Script/Engine.Boulder" sorts as "rock.dat (boulder)".
std::string entry_sort_text(const TreeNode& entry);

// The entries inside the project's settings folder ".qm" (exactly, or below it; byte-wise).
template <class Attr>
std::vector<std::pair<std::string, Attr>> settings_folder_entries(
    const std::vector<std::pair<std::string, Attr>>& entries);
bool in_settings_folder(std::string_view path);
// Copies of the nodes whose path is not in `paths` (exact text).
std::vector<TreeNode> nodes_not_in(const std::vector<const TreeNode*>& nodes,
                                   const std::unordered_set<std::string>& paths);

// Thumbnail keys: committed "ver:<id>|<path>", blob "blob:<id>", working copy
// "wc:<size>_<mtime>:<path>".
struct ThumbnailKey {
  enum class Form : std::uint8_t { Committed, Blob, WorkingCopy };
  Form form = Form::Committed;
  std::string first;
  std::string second;
};
std::string format_thumbnail_key(const ThumbnailKey& key);
// No key for an id made only of "0" characters (an empty id still gets one).
std::optional<ThumbnailKey> blob_thumbnail_key(std::string id, std::string_view path);

// The JSON form of a node: the nineteen keys in order, absent values null, texts lossy UTF-8.
nlohmann::ordered_json to_json(const TreeNode& node);
nlohmann::ordered_json to_json(const ChildStatusCount& count);

template <class Attr>
std::vector<std::pair<std::string, Attr>> settings_folder_entries(
    const std::vector<std::pair<std::string, Attr>>& entries) {
  std::vector<std::pair<std::string, Attr>> out;
  for (const auto& e : entries)
    if (in_settings_folder(e.first)) out.push_back(e);
  return out;
}

}  // namespace qm2::vcs
