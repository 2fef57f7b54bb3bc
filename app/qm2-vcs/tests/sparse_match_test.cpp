#include "qm2-vcs/sparse_match.hpp"

#include <gtest/gtest.h>

namespace qm2::vcs {
namespace {

struct Case {
  const char* path;
  bool is_dir;
  bool sparse;
};

void check(const SparseState& state, std::initializer_list<Case> cases) {
  const SparseMatcher m(state);
  for (const Case& c : cases)
    EXPECT_EQ(m.is_sparse(c.path, c.is_dir), c.sparse) << c.path << (c.is_dir ? "/" : "");
}

TEST(SparseMatcher, Disabled) {
  check({SparseMode::disabled, {"/nothing/"}}, {{"a/b", false, false}, {"a", true, false}});
}

TEST(SparseMatcher, Cone) {
  const SparseState cone{SparseMode::cone, {"assets/textures"}};
  check(cone, {{"readme.md", false, false},
               {"assets", true, false},
               {"assets/intro.txt", false, false},
               {"assets/audio", true, true},
               {"assets/audio/a.wav", false, true},
               {"assets/textures/wood/a.png", false, false},
               {"other", true, true}});
  // Slashes around an entry and letter case do not matter; an entry of slashes is ignored.
  check({SparseMode::cone, {"/Assets/Textures/", "///"}},
        {{"assets/textures/x.png", false, false}, {"assets/audio", true, true}});
  check({SparseMode::cone, {}}, {{"top.txt", false, false}, {"a", true, true}});
  // Several entries: only whole names count ("art2" is not below "art"); the folders above a
  // deep entry and the files directly in them are inside, their other subfolders are not.
  check({SparseMode::cone, {"art", "levels/forest/trees", "a//b"}},
        {{"art2", true, true},
         {"art2/x.png", false, true},
         {"art/x/y.png", false, false},
         {"levels", true, false},
         {"levels/forest", true, false},
         {"levels/forest/map.txt", false, false},
         {"levels/intro.txt", false, false},
         {"levels/desert", true, true},
         {"levels/desert/map.txt", false, true},
         {"levels/forest/trees/oak/o.png", false, false},
         {"levels/forest/rocks", true, true},
         {"levels/forest/trees2/x", false, true},
         {"a", true, false},
         {"a/", true, false},
         {"a//b/c.txt", false, false},
         {"a/b", true, true}});
}

TEST(SparseMatcher, NonConeDepthBeforeOrder) {
  const Case table[] = {{"assets/raw/x.png", false, true},
                        {"assets/x.png", false, false},
                        {"assets/raw", true, true},
                        {"assets", true, false}};
  for (const auto& patterns : {std::vector<std::string>{"/assets/", "!/assets/raw/"},
                               std::vector<std::string>{"!/assets/raw/", "/assets/"}}) {
    const SparseMatcher m({SparseMode::noncone, patterns});
    for (const Case& c : table)
      EXPECT_EQ(m.is_sparse(c.path, c.is_dir), c.sparse) << patterns[0] << " " << c.path;
  }
}

TEST(SparseMatcher, NonConeGlobsAnchorsAndFolderRule) {
  check({SparseMode::noncone, {"*.PNG"}},
        {{"a/b/c.png", false, false}, {"a/b/c.jpg", false, true}});
  check({SparseMode::noncone, {"/*.png"}}, {{"c.png", false, false}, {"a/c.png", false, true}});
  check({SparseMode::noncone, {"docs/"}},
        {{"x/docs/a.txt", false, false}, {"docs/a", false, false}, {"docs", false, true}});
  check({SparseMode::noncone, {"/art/models/hero.fbx"}}, {{"art", true, false},
                                                          {"art/models", true, false},
                                                          {"art/textures", true, true},
                                                          {"art/models/hero.fbx", false, false}});
  check({SparseMode::noncone, {"/art/models/hero.fbx", "!/art/models/hero.fbx"}},
        {{"art/models", true, true}});
  // Braces without a wildcard compare as plain text; "!" and "/" alone are ignored.
  check({SparseMode::noncone, {"{a,b}"}}, {{"{a,b}", false, false}, {"a", false, true}});
  check({SparseMode::noncone, {"!", "/"}}, {{"a", false, true}});
  check({SparseMode::noncone, {}}, {{"a", false, true}});
  // "\" is a name character, never an escape; refused globs never match.
  check({SparseMode::noncone, {"a\\*"}}, {{"a\\b", false, false}, {"a*", false, true}});
  check({SparseMode::noncone, {"[ab", "{x,}*"}}, {{"[ab", false, true}, {"x1", false, true}});
  // "*" and "?" stop at "/".
  check({SparseMode::noncone, {"/a/*.txt"}},
        {{"a/b/c.txt", false, true}, {"a/c.txt", false, false}});
}

TEST(SparseMatcher, GlobValidity) {
  for (std::string_view ok : {"*.png", "{a,b}*", "[!a]x", "[]]", "a\\b", "{", "a}"})
    EXPECT_TRUE(sparse_glob_is_valid(ok)) << ok;
  for (std::string_view bad : {"[ab", "{a,}", "{,a}", "{}", "{a,,b}", "x[!"})
    EXPECT_FALSE(sparse_glob_is_valid(bad)) << bad;
}

TEST(MarkSparse, PartialFoldersHoldFilesOnBothSides) {
  std::vector<TreeEntry> entries;
  for (const char* p : {"assets", "assets/raw", "assets/x.png", "assets/raw/y.png", "clean",
                        "clean/a.png", "clean/empty"}) {
    TreeEntry e;
    e.path = p;
    e.name = std::string(p).substr(std::string(p).rfind('/') + 1);
    const std::string s = p;
    e.kind = (s == "assets" || s == "assets/raw" || s == "clean" || s == "clean/empty")
                 ? GitEntryKind::Directory
                 : GitEntryKind::File;
    entries.push_back(e);
  }
  ArenaTree t = from_entries(entries);
  mark_sparse(t.nodes, {SparseMode::noncone, {"/assets/", "!/assets/raw/", "/clean/a.png"}});
  EXPECT_TRUE(node_at(t, "assets")->is_partial);
  EXPECT_FALSE(node_at(t, "assets")->is_sparse);
  EXPECT_TRUE(node_at(t, "assets/raw")->is_sparse);
  EXPECT_FALSE(node_at(t, "assets/raw")->is_partial);
  // Only files mark: a sparse subfolder without files does not make its parent partial.
  EXPECT_TRUE(node_at(t, "clean/empty")->is_sparse);
  EXPECT_FALSE(node_at(t, "clean")->is_partial);
  EXPECT_TRUE(t.nodes[0].is_partial);
  EXPECT_FALSE(t.nodes[0].is_sparse);
  mark_sparse(t.nodes, {SparseMode::disabled, {"/assets/"}});
  for (const auto& n : t.nodes) EXPECT_FALSE(n.is_sparse || n.is_partial) << n.path;
}

}  // namespace
}  // namespace qm2::vcs
