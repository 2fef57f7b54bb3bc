/*
 * Checks how a requested spelling is matched against the names a folder really holds: a yes-or-no
 * test for one exact name, a correction of an entry's last component below its parent, and a
 * search for names that differ only by case. Each test builds a small tree in a temporary folder
 * and runs a table of rows over it. Some trees hold Readme.txt beside README.TXT, so the tests
 * need a case-sensitive file system.
 */
#include "vorn-revision/util/fs/case_lookup.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "log_records.hpp"
#include "testing/temp_dir.hpp"
#include "vorn-revision/stage/stage_fs_probe.hpp"

namespace {

namespace fs = std::filesystem;
using vorn::revision::exact_case_exists;
using vorn::revision::resolve_entry_case;

TEST(ExactCaseExists, OnlyTheStoredSpellingCounts) {
  testing_support::TempDir dir;
  dir.write("docs/README.md", "x");
  // The target comes first: docs/dangling points at a path that is not created, so a check that
  // followed links would call it absent.
  fs::create_symlink(dir / "gone", dir / "docs" / "dangling");
  struct Row {
    std::string name;
    bool exists;
  };
  // The rows with * and ? would match if the name were taken as a pattern, and .. would succeed if
  // it were simply opened as a path.
  const Row rows[] = {
      {"README.md", true},  {"readme.md", false},
      {"README.MD", false}, {"dangling", true},  // the entry itself, not what it points at
      {"READ*.md", false},  {"?", false},
      {"..", false},        {std::string(5000, 'a'), false},  // too long to look up
      {"absent", false},
  };
  for (const Row& row : rows)
    EXPECT_EQ(exact_case_exists(dir / "docs", row.name), row.exists) << row.name;
  // A folder that cannot be listed gives false instead of throwing.
  EXPECT_FALSE(exact_case_exists(dir / "no-such-folder", "README.md"));
}

TEST(ResolveEntryCase, GivesTheSingleSpellingOnDiskBelowItsParent) {
  testing_support::TempDir dir;
  dir.write("Art/Tex/x.png", "1");
  dir.write("Art/Readme.txt", "2");
  dir.write("Art/README.TXT", "3");
  dir.write("Art/\xC3\xA4pfel", "4");  // äpfel
  dir.write("Top.txt", "5");
  struct Row {
    std::string entry;
    // The folder to list on disk; parent is the spelling put before the name found there. For
    // art/TEX, listing dir/Art finds Tex, and parent Art makes it Art/Tex.
    fs::path holder;
    std::string parent;
    std::optional<std::string> corrected;
  };
  // With an empty parent no slash is put in front, so top.TXT becomes Top.txt.
  const Row rows[] = {
      {"art/tex", dir / "Art", "Art", "Art/Tex"},
      {"art/TEX", dir / "Art", "Art", "Art/Tex"},
      {"art/tex/X.PNG", dir / "Art/Tex", "Art/Tex", "Art/Tex/x.png"},
      // An exact spelling wins over its case variants.
      {"art/README.TXT", dir / "Art", "Art", "Art/README.TXT"},
      // Two variants and no exact one: no single answer.
      {"art/readme.txt", dir / "Art", "Art", std::nullopt},
      {"art/\xC3\x84PFEL", dir / "Art", "Art", "Art/\xC3\xA4pfel"},  // ÄPFEL, full lower-casing
      {"top.TXT", dir.path(), "", "Top.txt"},
      {"Top.txt", dir.path(), "", "Top.txt"},
      {"art/none", dir / "Art", "Art", std::nullopt},
      {"x/y", dir / "missing", "x", std::nullopt},  // the listing fails
  };
  for (const Row& row : rows) {
    auto got = resolve_entry_case(row.entry, row.holder, row.parent);
    // The path as asked comes back unchanged, also when there is no correction.
    EXPECT_EQ(got.entry_path, row.entry);
    EXPECT_EQ(got.corrected, row.corrected) << row.entry;
  }
}

TEST(FindCaseVariations, LogsWhatTheListingOffered) {
  testing_support::TempDir dir;
  dir.write("Art/Readme.txt", "1");
  dir.write("Art/README.TXT", "2");
  dir.write("Art/Notes.md", "3");
  const std::string art = (dir / "Art").string();
  struct Row {
    std::string name;
    std::size_t found;
    std::string message;  // empty: nothing logged
  };
  const Row rows[] = {
      {"notes.MD", 1, "Found case variations for file notes.MD in path " + art + ": Notes.md"},
      {"none.txt", 0, "Found NO case variation for file none.txt in path " + art},
      {"Notes.md", 1, ""},  // the exact name wins at once
  };
  for (const Row& row : rows) {
    vorn::revision::test::LogRecords logs;
    auto got = vorn::revision::find_name_case_variations(dir / "Art", row.name);
    // No result counts as zero, so the none.txt row accepts an absent list as well as an empty
    // one.
    EXPECT_EQ(got ? got->size() : 0, row.found) << row.name;
    // This text is part of both the "Found" and the "Found NO" message, so either outcome is
    // caught.
    auto lines = logs.with("case variation");
    if (row.message.empty()) {
      EXPECT_TRUE(lines.empty()) << row.name;
      continue;
    }
    ASSERT_EQ(lines.size(), 1u) << row.name;
    EXPECT_EQ(lines[0].message, row.message);
    EXPECT_EQ(lines[0].level, vorn::base::kLogInfo);
    EXPECT_EQ(lines[0].target, "vorn_revision::util::fs");
  }
  // Two spellings: one record, each on a line of its own in listing order.
  vorn::revision::test::LogRecords logs;
  auto both = vorn::revision::find_name_case_variations(dir / "Art", "readme.txt");
  ASSERT_TRUE(both.has_value());
  ASSERT_EQ(both->size(), 2u);
  auto lines = logs.with("Found case variations for file readme.txt");
  ASSERT_EQ(lines.size(), 1u);
  // The order of a directory listing is not specified, so the expected text is built from the
  // returned names.
  EXPECT_EQ(lines[0].message, "Found case variations for file readme.txt in path " + art + ":\n  " +
                                  (*both)[0] + "\n  " + (*both)[1]);
}

}  // namespace
