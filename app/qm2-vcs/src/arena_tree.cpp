/*
 * Keeps a file tree as one flat node list in which nodes refer to each other by index, with a path
 * index that finds a node by its full path; the empty path is the root. from_entries builds such a
 * tree from a list of entries but leaves folder totals to aggregate_folders, which has to run
 * separately over the nodes. Lookups go through node_at and hand out pointers into the list, so
 * these last only until the list grows. folder_children and folder_files lay a second tree,
 * holding the changes, over the repository tree and return copies, so neither tree is altered. The
 * remaining functions derive labels, filter and sort texts, thumbnail keys and JSON from single
 * nodes.
 */
#include "qm2-vcs/arena_tree.hpp"

#include <algorithm>
#include <functional>
#include <map>
#include <span>

#include <facilities/text/lowercase.hpp>
#include <facilities/text/utf8_lossy.hpp>

namespace qm2::vcs {

// Lays a change's node over the repository's copy. Two kinds of field differ here: status,
// thumbnail key, absolute path and unsubmittable are taken even when absent in the change, so a
// stale value is cleared, while size, mtime and the two labels are taken only when the change has
// them. Name, path, kind, children and blob id stay the repository's.
void merge_change(TreeNode& n, const TreeNode& c) {
  n.status = c.status;
  if (c.size) n.size = c.size;
  if (c.mtime) n.mtime = c.mtime;
  n.thumbnail_key = c.thumbnail_key;
  n.absolute_path = c.absolute_path;
  if (c.display_name) n.display_name = c.display_name;
  if (c.object_class) n.object_class = c.object_class;
  n.unsubmittable = c.unsubmittable;
}

namespace {

using Json = nlohmann::ordered_json;

// The rank of a status in a folder's roll-up; 7 and above never decide.
int status_rank(TreeFileStatus s) {
  switch (s) {
    case TreeFileStatus::conflicted:
      return 0;
    case TreeFileStatus::modified:
      return 1;
    case TreeFileStatus::renamed:
      return 2;
    case TreeFileStatus::deleted:
      return 3;
    case TreeFileStatus::added:
      return 4;
    case TreeFileStatus::untracked:
      return 5;
    case TreeFileStatus::copied:
      return 6;
    case TreeFileStatus::unchanged:
      return 7;
    case TreeFileStatus::ignored:
      return 8;
  }
  // Reached only by a value outside the enumerators; it ranks like ignored and so never decides.
  return 8;
}

// Refuses absolute paths and any ".." part, so an entry cannot name a place outside the tree's
// root. Only a whole part counts: "a..b" passes.
bool unsafe_entry_path(std::string_view path, const std::vector<std::string_view>& parts) {
  if (path.starts_with('/')) return true;
  for (std::string_view part : parts)
    if (part == "..") return true;
  return false;
}

// An empty left side adds no slash, so children of the root get "src" and not "/src", which is the
// form the path index is searched with.
std::string join(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  std::string out(a);
  out += '/';
  out += b;
  return out;
}

// "a/b/c" gives "a/b"; a single part gives the empty text, which is the root's key. The root
// itself also gives the empty text, so a loop over parents has to stop there itself.
std::string parent_of(std::string_view path) {
  auto parts = path_parts(path);
  if (parts.size() <= 1) return {};
  parts.pop_back();
  std::string out;
  for (auto p : parts) {
    if (!out.empty()) out += '/';
    out += p;
  }
  return out;
}

bool has_folder_child(const ArenaTree* tree, std::string_view path) {
  if (tree == nullptr) return false;
  auto kids = children_of(*tree, path);
  if (!kids) return false;
  for (const TreeNode* k : *kids)
    if (k->kind == GitEntryKind::Directory) return true;
  return false;
}

// Absent becomes JSON null. Bytes that are not valid UTF-8 are replaced first, because the JSON
// library by default throws on them when the document is dumped.
Json opt_text(const std::optional<std::string>& t) {
  if (!t) return nullptr;
  return facilities::text::utf8_lossy(*t);
}

}  // namespace

// Leaves out parent, which rebuild_parents can derive from the children lists. Children are
// compared as indexes, so the same folder in two trees built in a different order can compare
// unequal.
bool operator==(const TreeNode& a, const TreeNode& b) {
  return a.name == b.name && a.path == b.path && a.kind == b.kind && a.children == b.children &&
         a.size == b.size && a.mtime == b.mtime && a.status == b.status &&
         a.is_binary == b.is_binary && a.is_lfs == b.is_lfs && a.blob_id == b.blob_id &&
         a.thumbnail_key == b.thumbnail_key && a.absolute_path == b.absolute_path &&
         a.display_name == b.display_name && a.object_class == b.object_class &&
         a.has_subfolders == b.has_subfolders && a.is_sparse == b.is_sparse &&
         a.is_partial == b.is_partial && a.child_status_counts == b.child_status_counts &&
         a.is_staged == b.is_staged && a.unsubmittable == b.unsubmittable;
}

// The table is indexed by the enumerator's value, so its order has to follow the enum's
// declaration; a new enumerator needs a text here.
std::string_view git_entry_kind_text(GitEntryKind kind) {
  static constexpr std::string_view kTexts[] = {"File", "Directory", "Submodule", "Symlink"};
  return kTexts[static_cast<std::size_t>(kind)];
}

// Indexed by value in the same way: reordering the enum without this table would silently give
// wrong texts.
std::string_view tree_file_status_text(TreeFileStatus status) {
  static constexpr std::string_view kTexts[] = {"unchanged", "modified", "added",
                                                "deleted",   "renamed",  "copied",
                                                "untracked", "ignored",  "conflicted"};
  return kTexts[static_cast<std::size_t>(status)];
}

// Folders that no entry names are created on the way to the first entry below them. Entries with
// unsafe paths are dropped without an error, and a path that occurs twice updates the one node.
ArenaTree from_entries(std::vector<TreeEntry> entries,
                       const std::optional<std::string>& root_folder) {
  ArenaTree tree;
  // Only an estimate: deep paths can create more folders than this, so the list may still
  // reallocate and the loop below holds indexes across insertions, not references.
  tree.nodes.reserve(entries.size() * 2 + 1);
  tree.path_index.reserve(entries.size() * 2 + 1);
  TreeNode root;
  root.kind = GitEntryKind::Directory;
  root.absolute_path = root_folder;
  tree.nodes.push_back(std::move(root));
  tree.path_index.emplace(std::string(), 0);

  // The node indexes from the root down to the last node of the previous entry. Neighbouring
  // entries mostly share folders when the input is sorted, and those need no lookup; unsorted
  // input gives correct results too, only with more lookups.
  std::vector<std::uint64_t> chain{0};
  std::vector<std::string_view> parts;
  for (TreeEntry& e : entries) {
    // One split per entry serves the check and the walk (the parts view e.path, which is
    // moved only once they are no longer read).
    parts = path_parts(e.path);
    if (unsafe_entry_path(e.path, parts)) continue;
    // An entry for the root itself adds nothing and does not update the root node.
    if (parts.empty()) {
      chain.assign(1, 0);
      continue;
    }
    // Counts the leading folders shared with the previous entry. After "a/b/x" the chain is root,
    // a, b, x; for "a/b/y" matched reaches 2, the chain is cut to root, a, b, and only "y" is
    // looked up.
    std::size_t matched = 0;
    // The last part always goes through the index, so an entry naming a node already on the
    // chain still updates it.
    while (matched + 1 < parts.size() && matched + 1 < chain.size() &&
           tree.nodes[chain[matched + 1]].name == parts[matched])
      ++matched;
    chain.resize(matched + 1);
    for (std::size_t i = matched; i < parts.size(); ++i) {
      const bool last = i + 1 == parts.size();
      const std::uint64_t parent = chain.back();
      std::string path = last ? std::move(e.path) : join(tree.nodes[parent].path, parts[i]);
      // The node exists already, either from an earlier entry or as a folder made on the way to
      // one. Its name, labels and children are kept; the other entry fields are overwritten,
      // absent values included, and only when this is the entry's last part.
      if (auto it = tree.path_index.find(path); it != tree.path_index.end()) {
        TreeNode& n = tree.nodes[it->second];
        if (last) {
          n.kind = e.kind;
          n.status = e.status;
          n.size = e.size;
          n.mtime = e.mtime;
          n.is_binary = e.is_binary;
          n.is_lfs = e.is_lfs;
          n.blob_id = std::move(e.blob_id);
          n.thumbnail_key = std::move(e.thumbnail_key);
          n.absolute_path = std::move(e.absolute_path);
          n.is_staged = e.is_staged;
          n.unsubmittable = std::move(e.unsubmittable);
        }
        chain.push_back(it->second);
        continue;
      }
      TreeNode n;
      n.parent = parent;
      if (last) {
        n.name = std::move(e.name);
        n.path = std::move(path);
        n.kind = e.kind;
        n.status = e.status;
        n.size = e.size;
        n.mtime = e.mtime;
        n.is_binary = e.is_binary;
        n.is_lfs = e.is_lfs;
        n.blob_id = std::move(e.blob_id);
        n.thumbnail_key = std::move(e.thumbnail_key);
        n.absolute_path = std::move(e.absolute_path);
        n.display_name = std::move(e.display_name);
        n.object_class = std::move(e.object_class);
        n.is_staged = e.is_staged;
        n.unsubmittable = std::move(e.unsubmittable);
      } else {
        n.name = std::string(parts[i]);
        n.path = std::move(path);
        n.kind = GitEntryKind::Directory;
        // Made-up folders have no entry to supply an absolute path, so it is composed from the
        // root folder when one is given.
        if (root_folder) n.absolute_path = join(*root_folder, n.path);
      }
      const std::uint64_t index = tree.nodes.size();
      // The key is copied from n.path before n is moved into the list. The parent is reached by
      // index after the insertion, since push_back may have moved all nodes.
      tree.path_index.emplace(n.path, index);
      tree.nodes.push_back(std::move(n));
      tree.nodes[parent].children.push_back(index);
      chain.push_back(index);
    }
  }
  // Done after all entries are in, because a later entry can still change the kind of an existing
  // node.
  for (TreeNode& n : tree.nodes) {
    n.has_subfolders = false;
    if (n.kind != GitEntryKind::Directory) continue;
    for (std::uint64_t c : n.children)
      if (tree.nodes[c].kind == GitEntryKind::Directory) {
        n.has_subfolders = true;
        break;
      }
  }
  tree.root = 0;
  return tree;
}

// Null for an unknown path. The bounds check covers a path index that does not agree with the node
// list.
const TreeNode* node_at(const ArenaTree& tree, std::string_view path) {
  auto it = tree.path_index.find(path);
  if (it == tree.path_index.end() || it->second >= tree.nodes.size()) return nullptr;
  return &tree.nodes[it->second];
}

TreeNode* node_at_mut(ArenaTree& tree, std::string_view path) {
  auto it = tree.path_index.find(path);
  if (it == tree.path_index.end() || it->second >= tree.nodes.size()) return nullptr;
  return &tree.nodes[it->second];
}

// Absent means the path is unknown; an empty list means the node exists but has no children.
// Indexes outside the node list are skipped.
std::optional<std::vector<const TreeNode*>> children_of(const ArenaTree& tree,
                                                        std::string_view path) {
  const TreeNode* n = node_at(tree, path);
  if (n == nullptr) return std::nullopt;
  std::vector<const TreeNode*> out;
  out.reserve(n->children.size());
  for (std::uint64_t c : n->children)
    if (c < tree.nodes.size()) out.push_back(&tree.nodes[c]);
  return out;
}

// Walks depth first with an explicit stack and returns everything that is not a folder, so
// submodules and symlinks are included. A path that names a file yields that file itself.
std::vector<const TreeNode*> files_under(const ArenaTree& tree, std::string_view path) {
  std::vector<const TreeNode*> out;
  const TreeNode* start = node_at(tree, path);
  if (start == nullptr) return out;
  std::vector<const TreeNode*> stack{start};
  // A stored tree is checked before use; the step bound keeps a damaged one from looping.
  std::size_t steps = 0;
  while (!stack.empty() && steps++ <= tree.nodes.size()) {
    const TreeNode* n = stack.back();
    stack.pop_back();
    if (n->kind != GitEntryKind::Directory) out.push_back(n);
    // Pushed in reverse, so that they are popped in listed order.
    for (auto it = n->children.rbegin(); it != n->children.rend(); ++it)
      if (*it < tree.nodes.size()) stack.push_back(&tree.nodes[*it]);
  }
  return out;
}

// Tells whether either value differed, compared before the write. An unknown path also gives
// false.
bool set_size_mtime(ArenaTree& tree, std::string_view path, std::uint64_t size,
                    std::int64_t mtime) {
  TreeNode* n = node_at_mut(tree, path);
  if (n == nullptr) return false;
  const bool same = n->size == size && n->mtime == mtime;
  n->size = size;
  n->mtime = mtime;
  return !same;
}

// Replaces each folder's size, mtime and status by a roll-up of its direct children: the sum of
// known sizes, the newest mtime and the status with the lowest rank. Sizes and mtimes stay absent
// when no child has one.
void aggregate_folders(std::vector<TreeNode>& nodes) {
  std::vector<std::pair<std::size_t, std::size_t>> folders;  // depth, index
  for (std::size_t i = 0; i < nodes.size(); ++i)
    if (nodes[i].kind == GitEntryKind::Directory)
      folders.emplace_back(path_parts(nodes[i].path).size(), i);
  // Deepest folders first, so a subfolder already holds its own totals when its parent reads them.
  // In the opposite order changes would not travel up more than one level.
  std::stable_sort(folders.begin(), folders.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  for (const auto& [depth, i] : folders) {
    std::optional<std::uint64_t> size;
    std::optional<std::int64_t> mtime;
    // Starts at the rank of unchanged, and only a lower rank replaces it. Children added (4) and
    // modified (1) make the folder modified; unchanged and ignored ones alone leave it unchanged.
    int best = 7;
    TreeFileStatus status = TreeFileStatus::unchanged;
    for (std::uint64_t c : nodes[i].children) {
      if (c >= nodes.size()) continue;
      const TreeNode& k = nodes[c];
      if (k.size) size = size.value_or(0) + *k.size;
      if (k.mtime && (!mtime || *k.mtime > *mtime)) mtime = k.mtime;
      const int rank = status_rank(k.status);
      if (rank < best) {
        best = rank;
        status = k.status;
      }
    }
    TreeNode& f = nodes[i];
    f.size = size;
    f.mtime = mtime;
    f.status = status;
    f.child_status_counts.clear();
  }
}

// Every folder with a plain file somewhere below it, the root included as the empty path.
// "a/b/c.txt" adds "a/b", "a" and "".
PathSet folders_with_files(const std::vector<TreeNode>& nodes) {
  PathSet out;
  for (const TreeNode& n : nodes) {
    if (n.kind != GitEntryKind::File) continue;
    std::string folder = parent_of(n.path);
    for (;;) {
      // A folder already present was added together with all its parents, so the climb can end
      // here.
      if (!out.insert(folder).second) break;
      if (folder.empty()) break;
      folder = parent_of(folder);
    }
  }
  return out;
}

// Derives each node's parent from the children lists and accepts only a proper tree: every index
// in range, no node listed twice, the root listed by nobody, and everything connected to the root.
// The root's own entry stays absent. A count of zero succeeds whatever the root is.
std::optional<std::vector<std::optional<std::uint64_t>>> parents_from_children(
    std::size_t count, std::uint64_t root,
    const std::function<std::span<const std::uint64_t>(std::size_t)>& children) {
  std::vector<std::optional<std::uint64_t>> parents(count);
  if (count == 0) return parents;
  if (root >= count) return std::nullopt;
  for (std::size_t i = 0; i < count; ++i) {
    for (std::uint64_t c : children(i)) {
      if (c >= count || c == root || parents[c]) return std::nullopt;
      parents[c] = i;
    }
  }
  // Every node reaches the root by its parents: no cycle, no part cut off.
  std::vector<std::uint8_t> state(count, 0);  // 0 unknown, 1 on the walk, 2 reaches the root
  state[root] = 2;
  std::vector<std::size_t> walk;
  // Single listing alone does not rule out cycles: with root 0, nodes 1 and 2 listing each other
  // both have a parent. The walk from 1 goes to 2 and back to 1, finds state 1 and fails. Settled
  // nodes end later walks early, so the total work stays linear.
  for (std::size_t i = 0; i < count; ++i) {
    walk.clear();
    std::size_t at = i;
    while (state[at] == 0) {
      state[at] = 1;
      walk.push_back(at);
      if (!parents[at]) return std::nullopt;  // a node nobody lists
      at = static_cast<std::size_t>(*parents[at]);
    }
    if (state[at] == 1) return std::nullopt;  // a cycle
    for (std::size_t w : walk) state[w] = 2;
  }
  return parents;
}

// On failure the tree is left as it was, since parents are written only after the whole check has
// passed.
bool rebuild_parents(ArenaTree& tree) {
  auto parents = parents_from_children(tree.nodes.size(), tree.root, [&](std::size_t i) {
    return std::span<const std::uint64_t>(tree.nodes[i].children);
  });
  if (!parents) return false;
  for (std::size_t i = 0; i < tree.nodes.size(); ++i) tree.nodes[i].parent = (*parents)[i];
  return true;
}

// The direct children of a folder as seen with the changes applied. Repository children come first
// in their own order, then those that exist only in the change tree. A folder not in
// changed_folders is returned straight from the repository, with its stored totals and counts.
std::vector<TreeNode> folder_children(const ArenaTree& repo, const ChangesView& changes,
                                      std::string_view folder) {
  std::vector<TreeNode> out;
  const bool changed =
      changes.changed_folders != nullptr && changes.changed_folders->contains(folder);
  auto repo_kids = children_of(repo, folder);
  if (!changed || changes.tree == nullptr) {
    if (repo_kids)
      for (const TreeNode* k : *repo_kids) out.push_back(*k);
    return out;
  }
  const ArenaTree& ct = *changes.tree;
  PathSet listed;
  if (repo_kids) {
    for (const TreeNode* k : *repo_kids) {
      TreeNode n = *k;
      if (const TreeNode* c = node_at(ct, n.path)) merge_change(n, *c);
      listed.insert(n.path);
      out.push_back(std::move(n));
    }
  }
  if (auto change_kids = children_of(ct, folder)) {
    for (const TreeNode* k : *change_kids) {
      if (listed.contains(k->path)) continue;
      listed.insert(k->path);
      out.push_back(*k);
    }
  }
  for (TreeNode& d : out) {
    if (d.kind != GitEntryKind::Directory) continue;
    if (!d.has_subfolders)
      d.has_subfolders = has_folder_child(&repo, d.path) || has_folder_child(&ct, d.path);
    // changed_folders cannot be null here: the early return above has taken that case.
    if (changes.changed_folders->contains(d.path)) {
      // A stored folder total knows nothing of the changes, so it is computed again from the
      // files. With repository files of 100 and 50 bytes, the second changed to 80 and a new one
      // of 20, the result is 200.
      if (node_at(repo, d.path) != nullptr) {
        std::optional<std::uint64_t> size;
        std::int64_t newest = 0;
        PathSet seen;
        auto take = [&](const TreeNode& f) {
          if (f.size) size = size.value_or(0) + *f.size;
          if (f.mtime && *f.mtime > newest) newest = *f.mtime;
        };
        for (const TreeNode* f : files_under(repo, d.path)) {
          seen.insert(f->path);
          const TreeNode* c = node_at(ct, f->path);
          // The change's node replaces the repository's completely, so a changed file without a
          // size adds nothing to the total.
          take(c ? *c : *f);
        }
        for (const TreeNode* f : files_under(ct, d.path))
          if (!seen.contains(f->path)) take(*f);
        // Without a known size or a positive mtime the copied values remain.
        if (size) d.size = size;
        if (newest > 0) d.mtime = newest;
      } else if (const TreeNode* c = node_at(ct, d.path)) {
        d.size = c->size;
        d.mtime = c->mtime;
      }
    }
    // Counts plain files at any depth below the folder, not just direct children. The map orders
    // the result by enumerator value, which keeps the list the same for the same changes.
    std::map<TreeFileStatus, std::uint32_t> counts;
    for (const TreeNode* f : files_under(ct, d.path)) {
      if (f->kind != GitEntryKind::File) continue;
      if (f->status == TreeFileStatus::unchanged || f->status == TreeFileStatus::ignored) continue;
      ++counts[f->status];
    }
    d.child_status_counts.clear();
    for (const auto& [s, n] : counts) d.child_status_counts.push_back({s, n});
  }
  return out;
}

// The flat counterpart of folder_children: all files at any depth, with the changes merged in. It
// looks at the change tree whenever there is one and does not consult changed_folders.
std::vector<TreeNode> folder_files(const ArenaTree& repo, const ChangesView& changes,
                                   std::string_view folder) {
  std::vector<TreeNode> out;
  PathSet listed;
  // At the root only the model's plain files, in node-list order; below it every non-folder.
  std::vector<const TreeNode*> base;
  if (path_parts(folder).empty()) {
    for (const TreeNode& n : repo.nodes)
      if (n.kind == GitEntryKind::File && !n.path.empty()) base.push_back(&n);
  } else {
    base = files_under(repo, folder);
  }
  for (const TreeNode* f : base) {
    TreeNode n = *f;
    if (changes.tree != nullptr)
      if (const TreeNode* c = node_at(*changes.tree, n.path)) merge_change(n, *c);
    listed.insert(n.path);
    out.push_back(std::move(n));
  }
  if (changes.tree != nullptr)
    for (const TreeNode* f : files_under(*changes.tree, folder))
      if (listed.insert(f->path).second) out.push_back(*f);
  return out;
}

// Looks for a part starting with a dot, but not within the base: for base ".config" the path
// ".config/a.txt" is not hidden, while "src/.cache/x" below "src" is. When the base is not a
// leading part of the path, the whole path is judged.
bool is_hidden_below(std::string_view base, std::string_view path) {
  auto b = path_parts(base);
  auto p = path_parts(path);
  std::size_t from = 0;
  if (b.size() <= p.size() && std::equal(b.begin(), b.end(), p.begin())) from = b.size();
  for (std::size_t i = from; i < p.size(); ++i)
    if (p[i] != ".." && p[i].starts_with('.')) return true;
  return false;
}

// An absent field in the update means "leave as is", so a label cannot be cleared this way. False
// for an unknown path as well as for equal values.
bool set_node_metadata(ArenaTree& tree, std::string_view path, const NodeMetadataUpdate& update) {
  TreeNode* n = node_at_mut(tree, path);
  if (n == nullptr) return false;
  bool changed = false;
  if (update.display_name && n->display_name != update.display_name) {
    n->display_name = update.display_name;
    changed = true;
  }
  if (update.object_class && n->object_class != update.object_class) {
    n->object_class = update.object_class;
    changed = true;
  }
  return changed;
}

// In node-list order, without the root. A path with invalid UTF-8 comes out altered and will then
// not find its node in the path index.
std::vector<std::string> directory_paths(const std::vector<TreeNode>& nodes) {
  std::vector<std::string> out;
  for (const TreeNode& n : nodes)
    if (n.kind == GitEntryKind::Directory && !n.path.empty())
      out.push_back(facilities::text::utf8_lossy(n.path));
  return out;
}

std::vector<std::string> top_level_directory_paths(const ArenaTree& tree) {
  std::vector<std::string> out;
  if (auto kids = children_of(tree, ""))
    for (const TreeNode* k : *kids)
      if (k->kind == GitEntryKind::Directory) out.push_back(facilities::text::utf8_lossy(k->path));
  return out;
}

// Compares exactly: the extension has to come in lower case and without its dot.
bool is_engine_asset_extension(std::string_view extension) {
  return extension == "dmap" || extension == "dasset";
}

// Anything of an unexpected type is treated as missing, so get<std::string>() is never reached for
// a non-string and cannot throw.
EntryLabels labels_from_metadata(const nlohmann::json& document) {
  EntryLabels labels;
  if (!document.is_object()) return labels;
  if (auto it = document.find("actor_label"); it != document.end() && it->is_string())
    labels.display_name = it->get<std::string>();
  if (auto it = document.find("object_class"); it != document.end() && it->is_string())
    labels.object_class = it->get<std::string>();
  return labels;
}

namespace {
bool ascii_text(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}
// Whether the lower-cased `text` holds `lowered`; ASCII texts are compared in place.
bool lowered_holds(std::string_view text, std::string_view lowered) {
  if (ascii_text(text)) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    // The extra empty() test matters only for an empty text, where the search returns the end even
    // though an empty needle is contained.
    return std::search(text.begin(), text.end(), lowered.begin(), lowered.end(),
                       [&](char a, char b) { return lower(a) == b; }) != text.end() ||
           lowered.empty();
  }
  return facilities::text::unicode_lowercase(text).find(lowered) != std::string::npos;
}
}  // namespace

// The filter has to be lower case already, since only the entry's texts are lowered: "HERO" would
// not match "hero". A label on `other` takes the place of the entry's own label, which is then not
// searched.
bool entry_matches_filter(const TreeNode& entry, const TreeNode* other, std::string_view filter) {
  if (filter.empty()) return true;
  if (lowered_holds(entry.name, filter)) return true;
  const auto& display =
      other != nullptr && other->display_name ? other->display_name : entry.display_name;
  if (display && lowered_holds(*display, filter)) return true;
  const auto& klass =
      other != nullptr && other->object_class ? other->object_class : entry.object_class;
  return klass && lowered_holds(*klass, filter);
}

// For display name "Lamp", file "A1.dasset" and class "/Script/Engine.PointLight" the text is
// "lamp.dasset (pointlight)". Without a display name it is just the lowered file name, and the
// class is left out.
std::string entry_sort_text(const TreeNode& entry) {
  if (!entry.display_name) return facilities::text::unicode_lowercase(entry.name);
  std::string text = *entry.display_name;
  const auto dot = entry.name.rfind('.');
  if (dot != std::string::npos && dot + 1 < entry.name.size()) {
    text += '.';
    text.append(entry.name, dot + 1);
  }
  if (entry.object_class) {
    std::string_view klass = *entry.object_class;
    constexpr std::string_view kEnginePrefix = "/Script/Engine.";
    if (klass.starts_with(kEnginePrefix)) klass.remove_prefix(kEnginePrefix.size());
    // Keeps what follows the last dot, so "/Game/Lamp.Lamp_C" is shown as "Lamp_C".
    if (const auto last = klass.rfind('.'); last != std::string_view::npos)
      klass.remove_prefix(last + 1);
    text += " (";
    text += klass;
    text += ')';
  }
  return facilities::text::unicode_lowercase(text);
}

// The slash in the prefix keeps a sibling such as ".qmx" out.
bool in_settings_folder(std::string_view path) { return path == ".qm" || path.starts_with(".qm/"); }

std::vector<TreeNode> nodes_not_in(const std::vector<const TreeNode*>& nodes,
                                   const std::unordered_set<std::string>& paths) {
  std::vector<TreeNode> out;
  for (const TreeNode* n : nodes)
    if (!paths.contains(n->path)) out.push_back(*n);
  return out;
}

std::string format_thumbnail_key(const ThumbnailKey& key) {
  switch (key.form) {
    case ThumbnailKey::Form::Committed: {
      // Made once per file of a loaded tree: one allocation, not one per piece.
      std::string out;
      // Five is the length of "ver:" plus the separator.
      out.reserve(5 + key.first.size() + key.second.size());
      out.append("ver:").append(key.first).append(1, '|').append(key.second);
      return out;
    }
    case ThumbnailKey::Form::Blob:
      return "blob:" + key.first;
    case ThumbnailKey::Form::WorkingCopy:
      return "wc:" + key.first + ":" + key.second;
  }
  return {};
}

// An id made up only of '0' characters yields no key. The emptiness test is needed because the
// search also finds nothing in an empty id, which does get a key. The form is Committed, so the
// text starts with "ver:" and not "blob:".
std::optional<ThumbnailKey> blob_thumbnail_key(std::string id, std::string_view path) {
  if (!id.empty() && id.find_first_not_of('0') == std::string::npos) return std::nullopt;
  return ThumbnailKey{ThumbnailKey::Form::Committed, std::move(id), std::string(path)};
}

nlohmann::ordered_json to_json(const ChildStatusCount& count) {
  Json j = Json::object();
  j["status"] = tree_file_status_text(count.status);
  j["count"] = count.count;
  return j;
}

// Parent is not written; rebuild_parents can restore it from the children. Absent optionals are
// written as null, except unsubmittable, whose key is left out. The ordered JSON type keeps the
// fields in the order they are assigned here.
nlohmann::ordered_json to_json(const TreeNode& n) {
  using facilities::text::utf8_lossy;
  Json j = Json::object();
  j["name"] = utf8_lossy(n.name);
  j["path"] = utf8_lossy(n.path);
  j["kind"] = git_entry_kind_text(n.kind);
  j["children"] = n.children;
  j["size"] = n.size ? Json(*n.size) : Json(nullptr);
  j["mtime"] = n.mtime ? Json(*n.mtime) : Json(nullptr);
  j["status"] = tree_file_status_text(n.status);
  j["is_binary"] = n.is_binary;
  j["is_lfs"] = n.is_lfs;
  j["blob_id"] = opt_text(n.blob_id);
  j["thumbnail_key"] = opt_text(n.thumbnail_key);
  j["absolute_path"] = opt_text(n.absolute_path);
  j["display_name"] = opt_text(n.display_name);
  j["object_class"] = opt_text(n.object_class);
  j["has_subfolders"] = n.has_subfolders;
  j["is_sparse"] = n.is_sparse;
  j["is_partial"] = n.is_partial;
  Json counts = Json::array();
  for (const auto& c : n.child_status_counts) counts.push_back(to_json(c));
  j["child_status_counts"] = std::move(counts);
  j["is_staged"] = n.is_staged;
  if (n.unsubmittable) j["unsubmittable"] = utf8_lossy(*n.unsubmittable);
  return j;
}

}  // namespace qm2::vcs
