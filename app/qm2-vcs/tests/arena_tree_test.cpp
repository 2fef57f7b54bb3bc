/*
 * Exercises the arena tree, a flat vector of nodes linked by index, and what is built on it:
 * folder queries that lay changes over a repository tree, metadata and labels, filters, the path
 * index, thumbnail keys and JSON output. Most trees come from from_entries, fed by the entry
 * helper, and paths_of reduces nodes to their paths for comparison. Those comparisons are ordered,
 * so the expected lists also pin the order in which nodes are stored or returned.
 */
#include "qm2-vcs/arena_tree.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <thread>

#include "qm2-vcs/service_records.hpp"

namespace qm2::vcs {
namespace {

// Builds one listing entry; arguments left out give an unchanged file without size or time.
TreeEntry entry(std::string path, GitEntryKind kind = GitEntryKind::File,
                TreeFileStatus status = TreeFileStatus::unchanged,
                std::optional<std::uint64_t> size = std::nullopt,
                std::optional<std::int64_t> mtime = std::nullopt) {
  TreeEntry e;
  // The name is the text after the last slash. Without a slash rfind gives npos, and npos + 1
  // wraps to 0, so the whole path is the name. It must be taken before path is moved from below.
  e.name = path.substr(path.rfind('/') + 1);
  e.path = std::move(path);
  e.kind = kind;
  e.status = status;
  e.size = size;
  e.mtime = mtime;
  return e;
}

std::vector<std::string> paths_of(const std::vector<TreeNode>& nodes) {
  std::vector<std::string> out;
  for (const auto& n : nodes) out.push_back(n.path);
  return out;
}
std::vector<std::string> paths_of(const std::vector<const TreeNode*>& nodes) {
  std::vector<std::string> out;
  for (const auto* n : nodes) out.push_back(n->path);
  return out;
}

TEST(ArenaTree, BuildMakesImplicitFoldersAndKeepsEntryPaths) {
  const ArenaTree empty = from_entries({});
  // Even an empty listing has a root: node 0, with the empty path.
  ASSERT_EQ(empty.nodes.size(), 1u);
  EXPECT_EQ(children_of(empty, "")->size(), 0u);
  EXPECT_TRUE(files_under(empty, "").empty());

  const ArenaTree one = from_entries({entry("a/b/c.txt")}, "/r");
  // One file makes four nodes: the root, the two folders its path implies, and the file itself.
  // Parents are stored ahead of their children.
  ASSERT_EQ(one.nodes.size(), 4u);
  EXPECT_EQ(paths_of(one.nodes), (std::vector<std::string>{"", "a", "a/b", "a/b/c.txt"}));
  ASSERT_NE(node_at(one, "a//b/"), nullptr);  // spellings meet as paths
  EXPECT_EQ(node_at(one, "./a/b")->kind, GitEntryKind::Directory);
  EXPECT_EQ(node_at(one, "a/b")->absolute_path, "/r/a/b");
  EXPECT_EQ(one.nodes[0].absolute_path, "/r");
  // Parents are indexes into nodes: position 2 in the list above is "a/b".
  EXPECT_EQ(node_at(one, "a/b/c.txt")->parent, 2u);
  // "\" is a name character, not a separator.
  EXPECT_EQ(node_at(one, "a\\b"), nullptr);

  // Folders that are listed themselves are not added a second time when their files arrive, so
  // four entries and the root make five nodes.
  const ArenaTree listing = from_entries({entry("a", GitEntryKind::Directory), entry("a/x.txt"),
                                          entry("b", GitEntryKind::Directory), entry("b/y.txt")});
  EXPECT_EQ(paths_of(listing.nodes),
            (std::vector<std::string>{"", "a", "a/x.txt", "b", "b/y.txt"}));
  EXPECT_EQ(paths_of(*children_of(listing, "")), (std::vector<std::string>{"a", "b"}));

  // Met through the index: the implicit folder a becomes a File and keeps its child.
  const ArenaTree late =
      from_entries({entry("a/b.txt"), entry("z.txt"), entry("a", GitEntryKind::File)});
  EXPECT_EQ(node_at(late, "a")->kind, GitEntryKind::File);
  EXPECT_EQ(paths_of(*children_of(late, "a")), (std::vector<std::string>{"a/b.txt"}));
}

TEST(ArenaTree, EntriesOutsideTheRootAreSkipped) {
  // An absolute path or one with a ".." component is dropped whole. That includes "ok/../fine",
  // which would resolve inside the root, and no implicit "a" or "ok" folder is left behind.
  const ArenaTree t = from_entries(
      {entry("/etc/passwd"), entry("a/../../x"), entry(".."), entry("ok/../fine"), entry("b.txt")});
  EXPECT_EQ(paths_of(t.nodes), (std::vector<std::string>{"", "b.txt"}));
}

TEST(ArenaTree, FlagsRollUpsAndLookups) {
  ArenaTree t =
      from_entries({entry("d", GitEntryKind::Directory), entry("d/e", GitEntryKind::Directory),
                    entry("f", GitEntryKind::Directory), entry("f/g.txt"),
                    entry("f/s", GitEntryKind::Submodule)});
  // d holds the folder e. f holds a file and a submodule, and a submodule does not count as a
  // subfolder.
  EXPECT_TRUE(node_at(t, "d")->has_subfolders);
  EXPECT_FALSE(node_at(t, "f")->has_subfolders);
  // Submodules are listed along with files, while the empty folders d and d/e add nothing. Asked
  // for a file, the function returns that file.
  EXPECT_EQ(paths_of(files_under(t, "")), (std::vector<std::string>{"f/g.txt", "f/s"}));
  EXPECT_EQ(paths_of(files_under(t, "f/g.txt")), (std::vector<std::string>{"f/g.txt"}));
  // The result says whether something changed, so repeating the same values gives false, as does a
  // path that is not in the tree.
  EXPECT_TRUE(set_size_mtime(t, "f/g.txt", 3, 4));
  EXPECT_FALSE(set_size_mtime(t, "f/g.txt", 3, 4));
  EXPECT_FALSE(set_size_mtime(t, "nope", 3, 4));

  ArenaTree r =
      from_entries({entry("p/a", GitEntryKind::File, TreeFileStatus::added, 10),
                    entry("p/b", GitEntryKind::File, TreeFileStatus::modified, std::nullopt, 5),
                    entry("q/i", GitEntryKind::File, TreeFileStatus::ignored),
                    entry("q/u", GitEntryKind::File, TreeFileStatus::unchanged)});
  // Plants a stale count to show that aggregate_folders clears what it finds; the check on
  // child_status_counts below relies on it.
  node_at_mut(r, "p")->child_status_counts = {{TreeFileStatus::added, 1}};
  aggregate_folders(r.nodes);
  const TreeNode* p = node_at(r, "p");
  // Absent values are left out of the roll-up: the size 10 comes from p/a alone and the time 5
  // from p/b alone. An added and a modified child together make the folder modified.
  EXPECT_EQ(p->size, 10u);
  EXPECT_EQ(p->mtime, 5);
  EXPECT_EQ(p->status, TreeFileStatus::modified);
  EXPECT_TRUE(p->child_status_counts.empty());
  // Ignored and unchanged children leave the folder unchanged. With no child size known, the
  // folder's size stays absent and does not become 0.
  EXPECT_EQ(node_at(r, "q")->status, TreeFileStatus::unchanged);
  EXPECT_EQ(node_at(r, "q")->size, std::nullopt);
  EXPECT_EQ(r.nodes[0].status, TreeFileStatus::modified);  // the root rolls up its folders

  const ArenaTree c = from_entries({entry("x.txt"), entry("a/b/y.txt")});
  // A file marks all folders above it, so "a" is included though its only file lies in a/b, and
  // the root is there as "". A submodule does not count as a file here, so the second tree gives
  // an empty set.
  EXPECT_TRUE(path_sets_equal(folders_with_files(c.nodes), PathSet{"", "a", "a/b"}));
  const ArenaTree s = from_entries({entry("s/m", GitEntryKind::Submodule)});
  EXPECT_TRUE(folders_with_files(s.nodes).empty());
}

TEST(ArenaTree, RebuildParentsRejectsWhatIsNotATree) {
  ArenaTree good = from_entries({entry("a/b")});
  // Parents are wiped first, so that the values checked below can come only from the children
  // lists.
  for (auto& n : good.nodes) n.parent.reset();
  ASSERT_TRUE(rebuild_parents(good));
  EXPECT_EQ(node_at(good, "a/b")->parent, 1u);
  // Row i of children is the child list of node i, and node 0 is the root.
  struct Case {
    const char* what;
    std::vector<std::vector<std::uint64_t>> children;
  };
  // In the cycle case nodes 1 and 2 list each other, so each has exactly one parent and yet
  // neither is reached from the root. Checking for one parent per node would not catch it.
  const Case bad[] = {
      {"index out of range", {{1}, {7}}},
      {"two parents", {{1, 2}, {2}, {}}},
      {"listed twice", {{1, 1}, {}}},
      {"the root as a child", {{1}, {0}}},
      {"a cycle cut off from the root", {{}, {2}, {1}}},
      {"a node nobody lists", {{}, {}}},
  };
  for (const auto& c : bad) {
    ArenaTree t;
    for (const auto& kids : c.children) {
      TreeNode n;
      n.children = kids;
      t.nodes.push_back(n);
    }
    EXPECT_FALSE(rebuild_parents(t)) << c.what;
  }
}

struct Overlay {
  ArenaTree repo;
  ChangesRecord changes;
  // The view points into this object's changes, so the Overlay must outlive it.
  ChangesView view() const { return {&changes.tree, &changes.changed_folders}; }
};

Overlay overlay_fixture() {
  Overlay o;
  o.repo = from_entries({entry("docs", GitEntryKind::Directory),
                         entry("docs/a.txt", GitEntryKind::File, TreeFileStatus::unchanged, 3, 1),
                         entry("src", GitEntryKind::Directory),
                         entry("src/m.txt", GitEntryKind::File, TreeFileStatus::unchanged, 4, 1),
                         entry("src/u.txt", GitEntryKind::File, TreeFileStatus::unchanged, 3, 2),
                         entry("src/gone.txt", GitEntryKind::File, TreeFileStatus::unchanged, 9, 1),
                         entry("src/s", GitEntryKind::Submodule)});
  std::vector<TreeEntry> changed = {
      entry("src/m.txt", GitEntryKind::File, TreeFileStatus::modified, 7, 50),
      entry("src/gone.txt", GitEntryKind::File, TreeFileStatus::deleted),
      entry("src/new.txt", GitEntryKind::File, TreeFileStatus::untracked, 1, 60),
      entry("n/one.txt", GitEntryKind::File, TreeFileStatus::untracked, 2, 70),
      entry("src/s", GitEntryKind::Submodule, TreeFileStatus::modified)};
  // The key repeats the size 7 and time 50 given to this entry above.
  changed[0].thumbnail_key = "wc:7_50:src/m.txt";
  o.changes.tree = from_entries(changed);
  aggregate_folders(o.changes.tree.nodes);
  // The set is derived from the changes tree itself, so it holds the root, src and n but not docs.
  o.changes.changed_folders = folders_with_files(o.changes.tree.nodes);
  return o;
}

TEST(FolderQueries, ChildrenOverlayTheChanges) {
  const Overlay o = overlay_fixture();
  // A folder without changes answers the repository's children unchanged.
  const auto docs = folder_children(o.repo, o.view(), "docs");
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_EQ(docs[0], *node_at(o.repo, "docs/a.txt"));

  const auto root = folder_children(o.repo, o.view(), "");
  // Repository children keep their order, and n, known only from the changes, comes after them.
  EXPECT_EQ(paths_of(root), (std::vector<std::string>{"docs", "src", "n"}));
  const TreeNode& src = root[1];
  // 7 (changed m) + 3 (u) + 1 (new); the deleted file's changed version has no size.
  EXPECT_EQ(src.size, 11u);
  // The newest time among the files in src, from src/new.txt.
  EXPECT_EQ(src.mtime, 60);
  auto counts = src.child_status_counts;
  // Sorted on a copy, so the comparison does not depend on the order in which the counts were
  // gathered.
  std::sort(counts.begin(), counts.end(), [](auto& a, auto& b) { return a.status < b.status; });
  // The modified count is 1, for src/m.txt; the modified submodule src/s is not counted.
  EXPECT_EQ(counts, (std::vector<ChildStatusCount>{{TreeFileStatus::modified, 1},
                                                   {TreeFileStatus::deleted, 1},
                                                   {TreeFileStatus::untracked, 1}}));
  const TreeNode& n = root[2];
  EXPECT_EQ(n.child_status_counts, (std::vector<ChildStatusCount>{{TreeFileStatus::untracked, 1}}));
  EXPECT_EQ(n.size, 2u);
  EXPECT_EQ(n.mtime, 70);

  const auto in_src = folder_children(o.repo, o.view(), "src");
  // Changed files stay in their repository positions, and the new file is appended.
  EXPECT_EQ(paths_of(in_src), (std::vector<std::string>{"src/m.txt", "src/u.txt", "src/gone.txt",
                                                        "src/s", "src/new.txt"}));
  EXPECT_EQ(in_src[0].status, TreeFileStatus::modified);
  EXPECT_EQ(in_src[0].thumbnail_key, "wc:7_50:src/m.txt");
  // The deleted file keeps its row, and with it the listed size of 9, although the total for src
  // above leaves that size out.
  EXPECT_EQ(in_src[2].status, TreeFileStatus::deleted);
  EXPECT_EQ(in_src[2].size, 9u);  // an absent changed size keeps the listed one
  EXPECT_EQ(in_src[4].status, TreeFileStatus::untracked);

  // At the root the model gives its plain files only; the submodule comes from the changes.
  const auto all = folder_files(o.repo, o.view(), "");
  // src/s was entered after n/one.txt but comes before it, because the result goes folder by
  // folder.
  EXPECT_EQ(paths_of(all),
            (std::vector<std::string>{"docs/a.txt", "src/m.txt", "src/u.txt", "src/gone.txt",
                                      "src/new.txt", "src/s", "n/one.txt"}));
  const auto unchanged_root = folder_files(o.repo, {}, "");
  EXPECT_EQ(paths_of(unchanged_root),
            (std::vector<std::string>{"docs/a.txt", "src/m.txt", "src/u.txt", "src/gone.txt"}));
  // Below a folder the model's submodule is a file of the drill-down too.
  const auto in_src_files = folder_files(o.repo, {}, "src");
  EXPECT_EQ(paths_of(in_src_files),
            (std::vector<std::string>{"src/m.txt", "src/u.txt", "src/gone.txt", "src/s"}));
}

TEST(FolderQueries, SubmoduleOnlyChangeIsNotLaidOver) {
  Overlay o;
  // The changes hold nothing but a submodule, which folders_with_files does not count.
  // changed_folders is therefore empty, lib is answered from the repository alone, and s still
  // reads unchanged.
  o.repo = from_entries(
      {entry("lib", GitEntryKind::Directory), entry("lib/s", GitEntryKind::Submodule)});
  o.changes.tree =
      from_entries({entry("lib/s", GitEntryKind::Submodule, TreeFileStatus::modified)});
  o.changes.changed_folders = folders_with_files(o.changes.tree.nodes);
  const auto kids = folder_children(o.repo, o.view(), "lib");
  ASSERT_EQ(kids.size(), 1u);
  EXPECT_EQ(kids[0].status, TreeFileStatus::unchanged);
}

TEST(FolderQueries, HiddenBelow) {
  // A component that starts with a dot hides the path, even in the second case, where the path is
  // not below the folder given. The last case shows that "." and ".." do not count as hidden
  // names.
  EXPECT_TRUE(is_hidden_below("a", "a/.cache/x"));
  EXPECT_TRUE(is_hidden_below("a", ".git/x"));
  EXPECT_FALSE(is_hidden_below("a", "a/b/x"));
  EXPECT_FALSE(is_hidden_below("", "./a/../b"));
}

TEST(TreeMetadata, UpdatesAndDirectoryLists) {
  ArenaTree t = from_entries({entry("art", GitEntryKind::Directory), entry("art/l.dmap"),
                              entry("top.txt"), entry("sub", GitEntryKind::Submodule)});
  // The result says whether the labels changed: empty labels on a node without any are no change,
  // while a new class under the same display name is one.
  EXPECT_FALSE(set_node_metadata(t, "art/l.dmap", {}));
  EXPECT_TRUE(set_node_metadata(t, "art/l.dmap", {"Main Hall", "Level"}));
  EXPECT_TRUE(set_node_metadata(t, "art/l.dmap", {"Main Hall", "World"}));
  EXPECT_EQ(node_at(t, "art/l.dmap")->object_class, "World");
  // An absent display name does not count as a change, and the class is the one already stored.
  EXPECT_FALSE(set_node_metadata(t, "art/l.dmap", {std::nullopt, "World"}));
  EXPECT_FALSE(set_node_metadata(t, "missing", {"x", "y"}));
  // The submodule and the root are both left out of the directory lists.
  EXPECT_EQ(directory_paths(t.nodes), (std::vector<std::string>{"art"}));
  EXPECT_EQ(top_level_directory_paths(t), (std::vector<std::string>{"art"}));
  EXPECT_TRUE(top_level_directory_paths(from_entries({entry("a.txt")})).empty());
}

TEST(EntryLabels, ExtensionsMetadataAndFilter) {
  // The match is exact: case matters, and neither a longer extension nor a trailing space is
  // accepted.
  for (std::string_view yes : {"dmap", "dasset"}) EXPECT_TRUE(is_engine_asset_extension(yes));
  for (std::string_view no : {"DMAP", "dmapx", "map", "dasset "})
    EXPECT_FALSE(is_engine_asset_extension(no));
  // A value that is not a string is ignored by itself: object_class is 3 and stays absent, while
  // the label beside it is kept. JSON that is not an object gives empty labels.
  EXPECT_EQ(labels_from_metadata(
                nlohmann::json::parse(R"({"actor_label":"Main Hall","object_class":3})")),
            (EntryLabels{"Main Hall", std::nullopt}));
  EXPECT_EQ(labels_from_metadata(nlohmann::json::parse(R"(["actor_label"])")), EntryLabels{});

  TreeNode level;
  level.name = "level_01.dmap";
  level.display_name = "Main Hall";
  // The entry's texts are lower-cased before the search, so "hall" finds "Main Hall". An empty
  // filter matches.
  EXPECT_TRUE(entry_matches_filter(level, nullptr, "hall"));
  EXPECT_TRUE(entry_matches_filter(level, nullptr, ""));
  TreeNode other;
  other.display_name = "Lobby";
  // The other tree's display name is tested in place of the entry's own.
  EXPECT_FALSE(entry_matches_filter(level, &other, "hall"));
  EXPECT_TRUE(entry_matches_filter(level, &other, "lob"));
  TreeNode upper;
  // Lower-casing must go beyond ASCII for this to match.
  upper.name = "ÄRGER.PSD";
  EXPECT_TRUE(entry_matches_filter(upper, nullptr, "ärger"));
}

// The sort text is the display name, then the extension of the file name, then the class in
// parentheses, all in lower case. The class is cut to what follows its last dot: "Rock",
// "Rock_01.dat" and "/Script/Engine.Boulder" give "rock.dat (boulder)". A class ending in a dot
// leaves empty parentheses, and one without a dot is kept whole. Without a display name the file
// name is used alone and the class is dropped. "README" has no extension to add, and the bare dot
// of "draft." is dropped.
TEST(EntryLabels, SortTextOfAssetNamedEntries) {
  struct Case {
    const char* name;
    std::optional<std::string> display, klass;
    std::string sort;
  } cases[] = {
      {"Rock_01.dat", "Rock", "/Script/Engine.Boulder", "rock.dat (boulder)"},
      {"Rock_01.dat", "Rock", std::nullopt, "rock.dat"},
      {"Rock_01.DAT", std::nullopt, "/Script/Engine.Boulder", "rock_01.dat"},
      {"Tree.dasset", "Oak", "/Script/Foliage.Gen.TreeType", "oak.dasset (treetype)"},
      {"Tree.dasset", "Oak", "/Script/Engine.", "oak.dasset ()"},
      {"Tree.dasset", "Oak", "/Script/Engine", "oak.dasset (/script/engine)"},
      {"README", "Read Me", "Doc", "read me (doc)"},
      {"draft.", "Draft", std::nullopt, "draft"},
      {"\u0130stanbul.png", std::nullopt, std::nullopt, "i\u0307stanbul.png"},
      {"x.PNG", "\u0130KON", std::nullopt, "i\u0307kon.png"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sort);
    TreeNode entry;
    entry.name = c.name;
    entry.display_name = c.display;
    entry.object_class = c.klass;
    EXPECT_EQ(entry_sort_text(entry), c.sort);
  }
  // A filter in capitals matches nothing of the lower-cased texts.
  TreeNode rock;
  rock.name = "Rock_01.dat";
  rock.display_name = "Rock";
  rock.object_class = "/Script/Engine.Boulder";
  EXPECT_FALSE(entry_matches_filter(rock, nullptr, "ROCK"));
  // "boulder" occurs only in the object class, so the filter searches that text too.
  EXPECT_TRUE(entry_matches_filter(rock, nullptr, "boulder"));
}

TEST(EntryFilters, SettingsFolderAndPathSet) {
  // The numbers tell which pairs survive. Only the folder .qm at the root and paths below it do;
  // another case, a longer name, a deeper .qm and a backslash are all rejected.
  const std::vector<std::pair<std::string, int>> in = {
      {".qm/project.ini", 1}, {".qm", 2}, {".QM/project.ini", 3}, {".qmx", 4}, {"a/.qm/x", 5},
      {".qm\\project.ini", 6}};
  EXPECT_EQ(settings_folder_entries(in),
            (std::vector<std::pair<std::string, int>>{{".qm/project.ini", 1}, {".qm", 2}}));
  EXPECT_TRUE(settings_folder_entries(std::vector<std::pair<std::string, int>>{}).empty());
  const ArenaTree t = from_entries({entry("a"), entry("b")});
  const auto all = files_under(t, "");
  EXPECT_EQ(paths_of(nodes_not_in(all, {"a"})), (std::vector<std::string>{"b"}));
  EXPECT_EQ(nodes_not_in(all, {}).size(), 2u);
}

// The flat index answers as a map keyed by normalised paths does: every spelling of a path
// finds its entry, the first spelling is kept, later values win only through insert_or_assign,
// and entries come back in the order they came, also after the table grew many times.
TEST(PathIndex, AnswersAsPathsCompareAcrossGrowth) {
  PathIndex index;
  EXPECT_EQ(index.find("a"), index.end());
  EXPECT_THROW((void)index.at("a"), std::out_of_range);
  EXPECT_TRUE(index.emplace("", 0).second);
  EXPECT_TRUE(index.emplace("a//b/", 1).second);
  // emplace leaves an existing entry alone: the 9 is discarded, and the value is still 1 when read
  // back under a third spelling.
  EXPECT_FALSE(index.emplace("./a/b", 9).second);
  EXPECT_EQ(index.at("a/b"), 1u);
  // Returns false because the path was already there, yet the value is replaced.
  EXPECT_FALSE(index.insert_or_assign("a/./b", 2).second);
  EXPECT_EQ(index.at("a/b"), 2u);
  EXPECT_EQ(index.find("a/b")->first, "a//b/");
  // All of these normalise to the empty path, so they find the entry stored under "".
  for (const char* root : {"", ".", "/", "./", "//."}) EXPECT_EQ(index.at(root), 0u) << root;
  // Near misses. "a" is a prefix of a stored path but has no entry, since the index, unlike
  // from_entries, does not add folders.
  for (const char* other : {"a", "b", "a/b/c", "a\\b", "ab", "a/.b"})
    EXPECT_FALSE(index.contains(other)) << other;

  PathMap<std::uint64_t> reference{{"", 0}, {"a//b/", 2}};
  // Adding 10 keeps these values above the 0 and 2 already stored. Insertion order is then also
  // ascending order, which the is_sorted check below uses.
  for (std::uint64_t i = 0; i < 5'000; ++i) {
    const std::string path = "d" + std::to_string(i % 37) + "/f" + std::to_string(i) + ".txt";
    EXPECT_TRUE(index.insert_or_assign(path, i + 10).second);
    reference.emplace(path, i + 10);
  }
  ASSERT_EQ(index.size(), reference.size());
  for (const auto& [path, value] : reference) {
    // Looking up another spelling makes the test depend on normalised comparison and not on equal
    // bytes. For the root entry it asks for "./".
    auto it = index.find("./" + path);
    ASSERT_NE(it, index.end()) << path;
    EXPECT_EQ(it->second, value) << path;
  }
  std::vector<std::uint64_t> order;
  for (const auto& [path, value] : index) order.push_back(value);
  ASSERT_EQ(order.size(), index.size());
  EXPECT_EQ(order[0], 0u);
  EXPECT_EQ(order[1], 2u);
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
  const PathIndex copy = index;
  // The file with i = 3 lies in folder 3 % 37 = 3 and has the value 3 + 10.
  EXPECT_EQ(copy.at("d3/f3.txt"), 13u);
}

// Filled by four threads at once, an index answers as one filled by inserts in order: same
// entries in the same order, every spelling found. Two spellings of one path among the entries
// are met by whichever part places the second.
TEST(PathIndex, FilledInPartsAtOnceAnswersAsInsertedInOrder) {
  std::vector<std::string> paths;
  for (int i = 0; i < 40'000; ++i)
    paths.push_back("d" + std::to_string(i % 97) + "/f" + std::to_string(i) + ".txt");
  // Fills an index from four threads and returns whether all placements succeeded. size_distinct
  // is called once, before the threads start, with the number of keys and their total length.
  const auto fill = [](PathIndex& index, const std::vector<std::string>& keys) {
    std::size_t bytes = 0;
    std::vector<std::size_t> offsets;
    for (const auto& p : keys) {
      // Each key's offset is the combined length of the keys before it: lengths 3, 5 and 4 give 0,
      // 3 and 8. Every thread thus knows where its text goes without asking the others.
      offsets.push_back(bytes);
      bytes += p.size();
    }
    if (!index.size_distinct(keys.size(), bytes)) return false;
    // Atomic because several threads may report a failure at once.
    std::atomic<bool> all{true};
    std::vector<std::thread> parts;
    for (std::size_t part = 0; part < 4; ++part)
      parts.emplace_back([&, part] {
        // Part 1 takes keys 1, 5, 9 and so on, so neighbouring entries are placed by different
        // threads.
        for (std::size_t i = part; i < keys.size(); i += 4)
          if (!index.place_distinct(i, keys[i], path_hash(keys[i]), i * 3, offsets[i])) all = false;
      });
    // All threads must be joined before the flag is read, and also because they use locals of this
    // lambda by reference.
    for (auto& t : parts) t.join();
    return all.load();
  };
  PathIndex parallel;
  ASSERT_TRUE(fill(parallel, paths));
  PathIndex serial;
  for (std::size_t i = 0; i < paths.size(); ++i) serial.insert_or_assign(paths[i], i * 3);
  // Equal sizes are asserted first because the loop below tests only the serial end, and the other
  // iterator must not run past its own.
  ASSERT_EQ(parallel.size(), serial.size());
  for (auto a = parallel.begin(), b = serial.begin(); b != serial.end(); ++a, ++b) {
    ASSERT_EQ(a->first, b->first);
    ASSERT_EQ(a->second, b->second);
  }
  for (std::size_t i = 0; i < paths.size(); i += 7) {
    ASSERT_EQ(parallel.at("./" + paths[i]), i * 3) << paths[i];
    ASSERT_EQ(parallel.at(paths[i] + "/"), i * 3) << paths[i];
  }
  // File 0 was created in d0, so this pair of folder and file does not occur.
  EXPECT_FALSE(parallel.contains("d1/f0.txt"));
  EXPECT_FALSE(parallel.size_distinct(1, 1)) << "only an empty index is filled this way";

  std::vector<std::string> repeated = paths;
  // Two spellings of one path now sit at 12 and 30001. Those indexes leave remainders 0 and 1 when
  // divided by 4, so different threads place them and either may come second.
  repeated[30'001] = "./" + paths[12];
  PathIndex twice;
  EXPECT_FALSE(fill(twice, repeated));
  // After a failed fill, clear must bring the index back to a usable empty state: the old path is
  // gone and can be inserted as new.
  twice.clear();
  EXPECT_TRUE(twice.empty());
  EXPECT_FALSE(twice.contains(paths[12]));
  EXPECT_TRUE(twice.insert_or_assign(paths[12], 5).second);
  EXPECT_EQ(twice.at(paths[12]), 5u);
}

TEST(ThumbnailKeys, Forms) {
  // The path goes into the key as given, with its backslash.
  EXPECT_EQ(format_thumbnail_key(*blob_thumbnail_key("ab", "d\\x.png")), "ver:ab|d\\x.png");
  // Forty zeros is Git's null object id, which names no blob, so no key is made.
  EXPECT_FALSE(blob_thumbnail_key(std::string(40, '0'), "x").has_value());
  EXPECT_EQ(format_thumbnail_key(*blob_thumbnail_key("", "x")), "ver:|x");
  // The blob form carries the id alone, while the working copy form has both the id and the path.
  EXPECT_EQ(format_thumbnail_key({ThumbnailKey::Form::Blob, "id", ""}), "blob:id");
  EXPECT_EQ(format_thumbnail_key({ThumbnailKey::Form::WorkingCopy, "7_9", "a/b"}), "wc:7_9:a/b");
}

TEST(TreeNodeJson, KeysInOrderAndBadBytesLossy) {
  TreeNode n;
  // The byte 0xFF cannot occur in UTF-8, and nlohmann's dump throws on such text by default. The
  // expected output has U+FFFD, the bytes EF BF BD, in its place.
  n.name = "a\xff.txt";
  n.path = "d/a\xff.txt";
  n.mtime = -7;
  n.child_status_counts = {{TreeFileStatus::modified, 2}};
  // Comparing the whole text pins the order of the keys as well as the values, and shows that
  // absent fields are written as null and not left out.
  EXPECT_EQ(
      to_json(n).dump(),
      "{\"name\":\"a\xEF\xBF\xBD.txt\",\"path\":\"d/a\xEF\xBF\xBD.txt\",\"kind\":\"File\","
      "\"children\":[],\"size\":null,\"mtime\":-7,\"status\":\"unchanged\",\"is_binary\":false,"
      "\"is_lfs\":false,\"blob_id\":null,\"thumbnail_key\":null,\"absolute_path\":null,"
      "\"display_name\":null,\"object_class\":null,\"has_subfolders\":false,\"is_sparse\":false,"
      "\"is_partial\":false,\"child_status_counts\":[{\"status\":\"modified\",\"count\":2}],"
      "\"is_staged\":false}");
}

TEST(ServiceRecordsJson, LaneSetsSparseAndInProgress) {
  LaneSets l;
  l.parent_ref = "origin/main";
  l.branch_only = {"a"};
  // Empty lists and maps are written out, and missing ids appear as null.
  EXPECT_EQ(
      to_json(l).dump(),
      R"({"branch_id":null,"parent_id":null,"pending_count":0,"branch_names":{},"branch_only":["a"],"parent_only":[],"parent_ref":"origin/main","truncated":false,"parent_merged":[],"parent_walk_base":null,"behind_only":false})");
  EXPECT_EQ(to_json(SparseState{}).dump(), R"({"mode":"disabled","patterns":[]})");
  InProgressOperation op;
  // The None form has just its type, while Stale writes conflict_paths even when the list is
  // empty.
  EXPECT_EQ(to_json(op).dump(), R"({"type":"None"})");
  op.type = InProgressOperation::Type::Stale;
  EXPECT_EQ(to_json(op).dump(), R"({"type":"Stale","conflict_paths":[]})");
}

TEST(ChangesRecordEquality, SetsCompareAsPathSets) {
  ChangesRecord a = empty_changes_record();
  ChangesRecord b = empty_changes_record();
  // The two sets differ in order and in spelling, and must still compare equal.
  a.changed_folders = {"", "a/b"};
  b.changed_folders = {"a//b/", ""};
  EXPECT_EQ(a, b);
  // staged_paths takes part in the comparison too, so one extra path makes the records differ.
  b.staged_paths = {"x"};
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace qm2::vcs
