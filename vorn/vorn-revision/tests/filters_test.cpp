/*
 * Pins down how filter lines become rules and how a list of rules decides whether a path is
 * excluded. Text goes through the file reader, or straight through the two add functions, into an
 * ordered list; matching takes that list, the path, its lower-cased form and whether it is a
 * folder. Within a list a later match overrides an earlier one, so order matters. A lookup table
 * built over a list has to answer as the list itself does, and repository filters join built-in
 * exclusions, an ignore file and a view file.
 */
#include "vorn-revision/filters.hpp"

#include <gtest/gtest.h>

#include "facilities/text/lowercase.hpp"
#include "log_records.hpp"
#include "testing/temp_dir.hpp"
#include "vorn-revision/repository_folder.hpp"
#include "vorn-revision/revision/target_filter.hpp"

namespace vorn::revision {
namespace {

using testing_support::TempDir;

// Matching wants the lower-cased path from its caller, and patterns are stored in lower case,
// which is why case plays no part in the verdicts.
bool excluded(const FilterRules& rules, std::string_view path, bool folder = false) {
  const std::string lower = facilities::text::unicode_lowercase(path);
  return filter_excludes(rules, path, lower, folder);
}

// The part of a rule these tests compare. Expected rules are written in this field order, so
// {"build", false, true, false, true} is an exclusion for folders only, not implied by another
// rule, that matches at any depth.
struct RuleShape {
  std::string pattern;
  bool include, directory_only, implied, any_depth;
  friend bool operator==(const RuleShape&, const RuleShape&) = default;
};

std::vector<RuleShape> shapes(const FilterRules& rules) {
  std::vector<RuleShape> out;
  for (const auto& r : rules) {
    out.push_back({r.pattern, r.include, r.directory_only, r.implied, r.any_depth});
  }
  return out;
}

struct FileCase {
  std::string_view name;
  std::string content;
  std::vector<RuleShape> rules;
};

TEST(FilterFile, CompilesLinesTable) {
  const FileCase cases[] = {
      {"comment and blank", "  # note\n\n   \n", {}},
      {"plain name", "build\n", {{"build", false, false, false, true}}},
      {"folder only",
       "build/\n",
       {{"build", false, true, false, true}, {"build/**", false, false, true, false}}},
      {"anchored",
       "/out\n",
       {{"out", false, false, false, false}, {"out/**", false, false, true, false}}},
      {"star suffix keeps one rule", "/tmp/*\n", {{"tmp/*", false, false, false, false}}},
      {"double star is not any depth", "**\n", {{"**", false, false, false, false}}},
      {"two bangs exclude", "!!x\n", {{"x", false, false, false, true}}},
      {"one bang includes", "!x\n", {{"x", true, false, false, true}}},
      {"escaped bang excludes a name with a bang", "\\!x\n", {{"!x", false, false, false, true}}},
      {"backslash hash is a pattern", "\\#x\n", {{"\\#x", false, false, false, true}}},
      {"inclusion with parents",
       "!a/b/c\n",
       {{"a", true, true, true, false},
        {"a/b", true, true, true, false},
        {"a/b/c", true, false, false, false},
        {"a/b/c/**", true, false, true, false}}},
      {"doubled slash adds no parent rule of its own",
       "!a//b\n",
       {{"a", true, true, true, false},
        {"a//b", true, false, false, false},
        {"a//b/**", true, false, true, false}}},
      {"patterns are lower-cased", "*.PNG\r\n", {{"*.png", false, false, false, true}}},
      {"double-star inclusion is skipped, the rest stays",
       "a\n!**/x\nb\n",
       {{"a", false, false, false, true}, {"b", false, false, false, true}}},
      {"bad utf-8 line is skipped, the rest stays",
       "a\nb\n\xff\xfe\nc\n",
       {{"a", false, false, false, true},
        {"b", false, false, false, true},
        {"c", false, false, false, true}}},
      {"no final newline", "a", {{"a", false, false, false, true}}},
  };
  for (const FileCase& c : cases) {
    TempDir dir;
    dir.write("f", c.content);
    EXPECT_EQ(shapes(load_filter_file(dir / "f")), c.rules) << c.name;
  }
}

TEST(FilterFile, MissingFileHasNoRulesAndInclusionsAloneWarn) {
  TempDir dir;
  EXPECT_TRUE(load_filter_file(dir / "absent").empty());
  test::LogRecords logs;
  dir.write("only", "!keep.txt\n");
  EXPECT_EQ(load_filter_file(dir / "only").size(), 1u);
  auto warned = logs.with("Filter only has inclusions but no exclusions");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, base::kLogError);
  EXPECT_EQ(warned[0].target, "vorn_revision::filter");
}

TEST(FilterFile, LongFilesAcrossTheReadBuffer) {
  TempDir dir;
  std::string content;
  // The names name0 to name2999 make 25,890 bytes. A line lost or cut in two where one read ends
  // and the next begins would change the count checked below.
  for (int i = 0; i < 3000; ++i) content += "name" + std::to_string(i) + "\n";
  dir.write("f", content);
  const auto rules = load_filter_file(dir / "f");
  ASSERT_EQ(rules.size(), 3000u);
  EXPECT_EQ(rules[2999].pattern, "name2999");
}

TEST(RepositoryFilters, BuiltInExclusionsAlwaysPresent) {
  // Three cases that yield no rule of their own: no file at all, a refused inclusion and a line
  // that isn't UTF-8. None of them may cost the built-in rules.
  const std::string_view files[] = {"", "!**/bad\n", "\xff\n"};
  for (std::string_view content : files) {
    TempDir tree;
    if (!content.empty()) tree.write(".vornignore", content);
    const auto filters = load_repository_filters(tree.path());
    for (std::string_view path :
         {".vorn", "a/.hvc", "x~mine", "d/x~theirs", "x~base", "a/b.png.~vorntemp", "A/X~MINE"}) {
      EXPECT_TRUE(filters_exclude(*filters, path, facilities::text::unicode_lowercase(path), false))
          << path;
    }
    // x~minefield goes on after ~mine, so a built-in pattern has to match up to the end of the
    // name. The empty path is the root; excluding it would exclude the whole tree.
    EXPECT_FALSE(filters_exclude(*filters, "a/x~minefield", "a/x~minefield", false));
    EXPECT_FALSE(filters_exclude(*filters, "", "", true));
  }
}

TEST(RepositoryFilters, IgnoreFileChoiceAndViewFile) {
  TempDir tree;
  tree.write(".hvcignore", "from_hvc\n");
  auto f = load_repository_filters(tree.path());
  EXPECT_TRUE(filters_exclude(*f, "from_hvc", "from_hvc", false));
  tree.write(".vornignore", "from_vorn\n");
  // Loaded again because the rules come from the files as they are at the time of the load. Once
  // .vornignore exists it takes the place of .hvcignore; the two aren't merged, so from_hvc is no
  // longer excluded.
  f = load_repository_filters(tree.path());
  EXPECT_FALSE(filters_exclude(*f, "from_hvc", "from_hvc", false));
  EXPECT_TRUE(filters_exclude(*f, "from_vorn", "from_vorn", false));
  // The view file lies in the repository folder; ".hvc" wins when it is a folder.
  tree.write(".vorn/view", "in_vorn\n");
  // A plain file of that name doesn't make a repository folder, so the view is still taken from
  // .vorn.
  tree.write(".hvc", "not a folder");
  f = load_repository_filters(tree.path());
  EXPECT_TRUE(filters_exclude(*f, "in_vorn", "in_vorn", false));
  EXPECT_TRUE(is_not_hvc_dir(tree.path()));
  // The file has to make room for a folder of the same name. From here both folders hold a view,
  // and the in_vorn check below shows that only the one in .hvc is read.
  std::filesystem::remove(tree / ".hvc");
  tree.write(".hvc/view", "in_hvc\n");
  EXPECT_FALSE(is_not_hvc_dir(tree.path()));
  EXPECT_EQ(repository_folder(tree.path()), tree / ".hvc");
  f = load_repository_filters(tree.path());
  EXPECT_TRUE(filters_exclude(*f, "in_hvc", "in_hvc", false));
  EXPECT_FALSE(filters_exclude(*f, "in_vorn", "in_vorn", false));
}

// A short way to write rule lists. Only the leading ! is handled here; comments, blank lines and
// an escaped bang belong to the file reader, so the rest of the text reaches the add functions as
// it stands.
FilterRules rules_of(std::initializer_list<std::string_view> lines) {
  FilterRules rules;
  for (std::string_view line : lines) {
    if (line.starts_with('!')) {
      // EXPECT and not ASSERT, which can only be used in a function that returns void.
      EXPECT_TRUE(filter_add_inclusion(rules, line.substr(1)).has_value());
    } else {
      filter_add_exclusion(rules, line);
    }
  }
  return rules;
}

TEST(FilterMatching, Verdicts) {
  struct Case {
    std::string_view name;
    FilterRules rules;
    std::string_view path;
    bool folder;
    bool expected;
  };
  const Case cases[] = {
      {"dot is never excluded", rules_of({"*"}), ".", false, false},
      {"folder-only rule, folder", rules_of({"build/"}), "a/build", true, true},
      {"folder-only rule, file", rules_of({"build/"}), "a/build", false, false},
      {"below an excluded folder", rules_of({"build/"}), "build/x.o", false, true},
      {"re-included file", rules_of({"*", "!keep.txt"}), "keep.txt", false, false},
      {"other file stays excluded", rules_of({"*", "!keep.txt"}), "other.txt", false, true},
      {"only inclusions", rules_of({"!a", "!b"}), "a", false, false},
      {"excluded, included, excluded again", rules_of({"x", "!x", "x"}), "x", false, true},
      {"inclusion before the exclusion has no effect", rules_of({"!x", "x"}), "x", false, true},
      {"anchored pattern tests the whole path", rules_of({"/out"}), "a/out", false, false},
      {"anchored pattern", rules_of({"/out"}), "out", false, true},
      {"upper-case pattern matches", rules_of({"*.PNG"}), "Dir/X.png", false, true},
      {"upper-case path matches", rules_of({"*.png"}), "Dir/X.PNG", false, true},
      {"nested inclusion reaches through its parents", rules_of({"*", "!art/keep/*.psd"}),
       "art/keep/a.psd", false, false},
      {"parent folder of an inclusion stays", rules_of({"*", "!art/keep/*.psd"}), "art", true,
       false},
      {"sibling of an inclusion", rules_of({"*", "!art/keep/*.psd"}), "art/other.psd", false, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(excluded(c.rules, c.path, c.folder), c.expected) << c.name;
  }
}

// The lookup table answers as the rules taken one by one, for every kind of rule: literal paths
// and names, wildcards, folder-only rules, escaped special characters, runs of exclusions and
// inclusions in turn, and long literal lists like the three-way diff's target filter.
TEST(FilterMatching, IndexAnswersAsTheRuleList) {
  // Paths as the target filter writes them (special characters escaped), and a few as
  // patterns.
  FilterRules target = rules_of({"**"});
  // literal_path_pattern escapes the special characters, so a[b] stands for just that text. Taken
  // as a pattern, a[b].psd would match ab.psd, a path that is asked for below.
  for (std::string_view path : {"Art/a[b].psd", "art/x{1,2}.txt", "we*rd/?.txt", "Ä/ü.txt",
                                "deep/er/still/file", "art/keep", "a\\b", "solo"}) {
    ASSERT_TRUE(filter_add_inclusion(target, literal_path_pattern(path)).has_value()) << path;
  }
  for (std::string_view pattern : {"/art/x[12].txt", "/we*rd/*.md", "/p{a,b}/q"}) {
    ASSERT_TRUE(filter_add_inclusion(target, pattern).has_value()) << pattern;
  }
  for (int i = 0; i < 300; ++i) {
    ASSERT_TRUE(filter_add_inclusion(target, "/folder" + std::to_string(i % 7) + "/file_" +
                                                 std::to_string(i) + ".txt")
                    .has_value());
  }
  const FilterRules lists[] = {
      target,
      rules_of({"*"}),
      rules_of({"build/"}),
      rules_of({"*", "!keep.txt", "keep.txt", "!*.txt"}),
      rules_of({"x", "!x", "x"}),
      rules_of({"!x", "x"}),
      rules_of({"/out", "*.PNG", "art/", "!art/keep/*.psd", "!/Config", "solo"}),
      rules_of({"**", "!Docs/Images/", "!/Config", "docs/images/raw", "!docs/images/raw/a.png"}),
      rules_of({"**/tmp", "a/**/b", "{x,y}/z", "[ab]c", "\\*lit"}),
  };
  // Hits and near misses: weird/a.txt would fit the literal we*rd/?.txt only if its special
  // characters weren't escaped, configs merely starts like config, and ab is what a\b matches when
  // the backslash is taken as an escape.
  const std::string_view paths[] = {"art",
                                    "Art/a[b].psd",
                                    "art/ab.psd",
                                    "art/a.psd",
                                    "art/x{1,2}.txt",
                                    "art/x1.txt",
                                    "we*rd",
                                    "we*rd/?.txt",
                                    "weird/a.txt",
                                    "Ä",
                                    "ä/Ü.txt",
                                    "deep",
                                    "deep/er",
                                    "deep/er/still/file",
                                    "deep/er/still/file/below",
                                    "deep/er/still/other",
                                    "art/keep",
                                    "art/keep/x.psd",
                                    "a\\b",
                                    "ab",
                                    "solo",
                                    "x/solo",
                                    "folder3",
                                    "folder3/file_3.txt",
                                    "folder3/file_4.txt",
                                    "folder3/file_10.txt",
                                    "folder9/file_9.txt",
                                    "keep.txt",
                                    "a/keep.txt",
                                    "x",
                                    "out",
                                    "a/out",
                                    "img/X.png",
                                    "art/x2.txt",
                                    "weird/a.md",
                                    "pa/q",
                                    "pc/q",
                                    "build",
                                    "a/build",
                                    "build/x.o",
                                    "docs",
                                    "docs/images",
                                    "docs/images/raw",
                                    "docs/images/raw/a.png",
                                    "docs/images/raw/b.png",
                                    "config",
                                    "config/x/y",
                                    "configs",
                                    "tmp",
                                    "q/tmp",
                                    "a/b",
                                    "a/q/b",
                                    "x/z",
                                    "ac",
                                    "*lit",
                                    ".",
                                    "f/."};
  for (std::size_t l = 0; l < std::size(lists); ++l) {
    // Built from the very list that is passed along with it. A table from another list would be
    // set aside, both sides of the comparison would go rule by rule, and the test would prove
    // nothing.
    const FilterIndex index(lists[l]);
    for (std::string_view path : paths) {
      const std::string lower = facilities::text::unicode_lowercase(path);
      // Folder-only rules answer differently for the two, so a path is asked as both, whatever it
      // would be on disk.
      for (bool folder : {false, true}) {
        EXPECT_EQ(filter_excludes(lists[l], &index, path, lower, folder),
                  filter_excludes(lists[l], path, lower, folder))
            << "list " << l << " path " << path << (folder ? " (folder)" : "");
      }
    }
  }
  // Built with the folders it already holds, the target filter compiles each folder's rule
  // once and answers as the full list, rule by rule and through its table.
  FilterRules shared = rules_of({"**"});
  // Carries the folders that already have a rule from one call to the next, so it must go with
  // this one list; used with another, that list would lack those rules. Leaving out a repeated
  // folder rule changes no verdict here because the only exclusion, **, comes first: nothing after
  // it can exclude the folder again.
  std::unordered_set<std::string, FilterIndex::TextHash, std::equal_to<>> folders;
  for (std::string_view path : {"Art/a[b].psd", "art/x{1,2}.txt", "we*rd/?.txt", "Ä/ü.txt",
                                "deep/er/still/file", "art/keep", "a\\b", "solo"}) {
    ASSERT_TRUE(filter_add_inclusion(shared, literal_path_pattern(path), folders).has_value());
  }
  for (std::string_view pattern : {"/art/x[12].txt", "/we*rd/*.md", "/p{a,b}/q"}) {
    ASSERT_TRUE(filter_add_inclusion(shared, pattern, folders).has_value());
  }
  // The same loop that made 900 rules in target makes 607 here: one for each of the seven folders
  // and two for each of the 300 files.
  for (int i = 0; i < 300; ++i) {
    ASSERT_TRUE(filter_add_inclusion(
                    shared,
                    "/folder" + std::to_string(i % 7) + "/file_" + std::to_string(i) + ".txt",
                    folders)
                    .has_value());
  }
  // 293 folder rules fewer for the 300 files of seven folders, and two of "art".
  EXPECT_EQ(target.size() - shared.size(), 295u);
  const FilterIndex shared_index(shared);
  for (std::string_view path : paths) {
    const std::string lower = facilities::text::unicode_lowercase(path);
    for (bool folder : {false, true}) {
      const bool full = filter_excludes(target, path, lower, folder);
      EXPECT_EQ(filter_excludes(shared, path, lower, folder), full) << path;
      EXPECT_EQ(filter_excludes(shared, &shared_index, path, lower, folder), full) << path;
    }
  }

  // The target filter keeps exactly the listed paths, the folders above them and what lies
  // below them.
  const FilterIndex index(target);
  auto kept = [&](std::string_view path, bool folder) {
    const std::string lower = facilities::text::unicode_lowercase(path);
    return !filter_excludes(target, &index, path, lower, folder);
  };
  EXPECT_TRUE(kept("Art/a[b].psd", false));
  EXPECT_FALSE(kept("art/ab.psd", false));
  EXPECT_TRUE(kept("folder3/file_10.txt", false));
  EXPECT_FALSE(kept("folder3/file_11.txt", false));
  EXPECT_TRUE(kept("folder3", true));
  EXPECT_FALSE(kept("folder9", true));
  EXPECT_TRUE(kept("deep/er/still/file/below", false));
  EXPECT_TRUE(kept("we*rd/?.txt", false));
  EXPECT_FALSE(kept("weird/a.txt", false));
  EXPECT_TRUE(kept("weird/a.md", false));
  EXPECT_TRUE(kept("art/x1.txt", false));
  EXPECT_TRUE(kept("pb/q", false));
  // A table is bound to the list it was built from: a copy, or the list grown, is answered
  // rule by rule.
  FilterRules grown = target;
  EXPECT_FALSE(index.built_for(grown));
  const FilterIndex own(grown);
  EXPECT_TRUE(own.built_for(grown));
  filter_add_exclusion(grown, "folder3/file_10.txt");
  EXPECT_FALSE(own.built_for(grown));
  // own still dates from before the new exclusion, and by the rules it was built from the file is
  // kept. The true result can only come from going through grown itself.
  EXPECT_TRUE(filter_excludes(grown, &own, "folder3/file_10.txt", "folder3/file_10.txt", false));
}

TEST(FilterMatching, IgnoreBeforeView) {
  RepositoryFilters f;
  f.ignore = rules_of({"*.tmp"});
  f.view = rules_of({"*", "!*.tmp"});
  // ignore has already excluded the file, and the view's inclusion can't bring it back. a.txt
  // passes ignore and falls to the * of the view.
  EXPECT_TRUE(filters_exclude(f, "a.tmp", "a.tmp", false));
  EXPECT_TRUE(filters_exclude(f, "a.txt", "a.txt", false));
  f.view = rules_of({"art/"});
  EXPECT_TRUE(filters_exclude(f, "art", "art", true));
  EXPECT_FALSE(filters_exclude(f, "code", "code", true));
}

}  // namespace
}  // namespace vorn::revision

namespace vorn::revision {
namespace {

TEST(FilterPatterns, EntriesBecomeThesePatterns) {
  struct Case {
    bool inclusion;
    std::string_view entry;
    std::vector<RuleShape> patterns;  // pattern, include, directory_only, implied, any_depth
  };
  const Case cases[] = {
      {false, "**", {{"**", false, false, false, false}}},
      {false,
       "Build/",
       {{"build", false, true, false, true}, {"build/**", false, false, true, false}}},
      {false, "*.tmp", {{"*.tmp", false, false, false, true}}},
      {false,
       "/Assets/Raw",
       {{"assets/raw", false, false, false, false}, {"assets/raw/**", false, false, true, false}}},
      {true, "*.txt", {{"*.txt", true, false, false, true}}},
      {true,
       "Docs/Images/",
       {{"docs", true, true, true, false},
        {"docs/images", true, true, false, false},
        {"docs/images/**", true, false, true, false}}},
      {true,
       "/Config",
       {{"config", true, false, false, false}, {"config/**", true, false, true, false}}},
      {true, "Docs/*", {{"docs", true, true, true, false}, {"docs/*", true, false, false, false}}},
      // Empty steps add no folder of their own; the entry's own pattern keeps them.
      {true,
       "a//b/c",
       {{"a", true, true, true, false},
        {"a/b", true, true, true, false},
        {"a//b/c", true, false, false, false},
        {"a//b/c/**", true, false, true, false}}},
      {true, "/**x", {{"**x", true, false, false, false}, {"**x/**", true, false, true, false}}},
  };
  for (const Case& c : cases) {
    FilterRules rules;
    if (c.inclusion) {
      ASSERT_TRUE(filter_add_inclusion(rules, c.entry).has_value()) << c.entry;
    } else {
      filter_add_exclusion(rules, c.entry);
    }
    EXPECT_EQ(shapes(rules), c.patterns) << c.entry;
  }
  FilterRules rules = rules_of({"*"});
  auto refused = filter_add_inclusion(rules, "**/x");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().to_string(),
            "filter inclusions cannot start with ** as that will force traversal of the entire "
            "revision tree");
  // Only the * is left: a refused entry adds neither its pattern nor a folder above it, so a
  // caller can report the error and go on with the same list.
  EXPECT_EQ(rules.size(), 1u);
}

TEST(FilterPatterns, AnIncludedEntryStaysReachableBehindAnExclusionOfEverything) {
  // The three-way diff's target filter: everything out, then the changed paths back in.
  const FilterRules rules = rules_of({"**", "!Docs/Images/", "!/Config"});
  struct Case {
    std::string_view path;
    bool folder;
    bool excluded;
  };
  for (const Case& c :
       {Case{"docs", true, false}, Case{"Docs/Images", true, false},
        Case{"docs/images/a.png", false, false}, Case{"docs/other.txt", false, true},
        Case{"config", false, false}, Case{"config/x/y", false, false},
        Case{"configs", false, true}, Case{"src/main.c", false, true}}) {
    EXPECT_EQ(excluded(rules, c.path, c.folder), c.excluded) << c.path;
  }
}

}  // namespace
}  // namespace vorn::revision
