#include "vorn-revision/filters.hpp"

#include <gtest/gtest.h>

#include "facilities/text/lowercase.hpp"
#include "log_records.hpp"
#include "testing/temp_dir.hpp"
#include "vorn-revision/repository_folder.hpp"

namespace vorn::revision {
namespace {

using testing_support::TempDir;

bool excluded(const FilterRules& rules, std::string_view path, bool folder = false) {
  const std::string lower = facilities::text::unicode_lowercase(path);
  return filter_excludes(rules, path, lower, folder);
}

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
  for (int i = 0; i < 3000; ++i) content += "name" + std::to_string(i) + "\n";
  dir.write("f", content);
  const auto rules = load_filter_file(dir / "f");
  ASSERT_EQ(rules.size(), 3000u);
  EXPECT_EQ(rules[2999].pattern, "name2999");
}

TEST(RepositoryFilters, BuiltInExclusionsAlwaysPresent) {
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
  f = load_repository_filters(tree.path());
  EXPECT_FALSE(filters_exclude(*f, "from_hvc", "from_hvc", false));
  EXPECT_TRUE(filters_exclude(*f, "from_vorn", "from_vorn", false));
  // The view file lies in the repository folder; ".hvc" wins when it is a folder.
  tree.write(".vorn/view", "in_vorn\n");
  tree.write(".hvc", "not a folder");
  f = load_repository_filters(tree.path());
  EXPECT_TRUE(filters_exclude(*f, "in_vorn", "in_vorn", false));
  EXPECT_TRUE(is_not_hvc_dir(tree.path()));
  std::filesystem::remove(tree / ".hvc");
  tree.write(".hvc/view", "in_hvc\n");
  EXPECT_FALSE(is_not_hvc_dir(tree.path()));
  EXPECT_EQ(repository_folder(tree.path()), tree / ".hvc");
  f = load_repository_filters(tree.path());
  EXPECT_TRUE(filters_exclude(*f, "in_hvc", "in_hvc", false));
  EXPECT_FALSE(filters_exclude(*f, "in_vorn", "in_vorn", false));
}

FilterRules rules_of(std::initializer_list<std::string_view> lines) {
  FilterRules rules;
  for (std::string_view line : lines) {
    if (line.starts_with('!')) {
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

TEST(FilterMatching, IgnoreBeforeView) {
  RepositoryFilters f;
  f.ignore = rules_of({"*.tmp"});
  f.view = rules_of({"*", "!*.tmp"});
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
