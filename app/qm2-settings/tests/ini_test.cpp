/*
 * Checks how INI text is parsed, looked up, edited and written back, above all what an edit has to
 * leave alone. Most cases parse a literal, change or remove one key and compare the rendered text
 * byte for byte. The file cases run the same path through a fresh temporary folder per test, with
 * reading, setting and writing in that order. Two ways of reading are contrasted: the lenient one
 * turns unreadable content into an empty document, the one for updates reports an error instead.
 */
#include "qm2-settings/ini.hpp"

#include <gtest/gtest.h>

#include "testing/temp_dir.hpp"

namespace {

using namespace qm2::settings;
namespace fs = std::filesystem;
using testing_support::TempDir;

// EXPECT is used because gtest's ASSERT macros need a void function. A refused set therefore still
// renders, and the caller's text comparison fails as well.
std::string set_and_render(std::string_view text, std::string_view section, std::string_view key,
                           std::string_view value) {
  IniDocument doc = ini_parse(text);
  EXPECT_TRUE(ini_set(doc, section, key, value));
  return ini_render(doc);
}

TEST(Ini, UnrelatedSetKeepsEveryOtherByte) {
  // Mixes both line endings, odd spacing, a line without an equals sign and a last line without a
  // break, so normalising any of them would show up in the comparison.
  const std::string original =
      "; top comment\r\n"
      "orphan = above the first header\r\n"
      "[git]\r\n"
      "  Fsmonitor   =  TRUE   ; keep me\n"
      "weird line without equals\r\n"
      "\r\n"
      "[ custom ]\n"
      "unknown_key=value=with=equals\r\n"
      "# hash comment\n"
      "[ui]\r\n"
      "show_hidden_files = true";
  TempDir dir;
  fs::path p = dir.write("application.ini", original);
  auto doc = ini_read_for_update(p);
  ASSERT_TRUE(doc);
  ASSERT_TRUE(ini_set(*doc, "ui", "show_hidden_files", "false"));
  ASSERT_TRUE(ini_write(*doc, p));
  std::string expected = original;
  // The replacement runs to the end of the text because the changed line is the last one. It gains
  // the break it lacked, in the CRLF style of the document's first line.
  expected.replace(expected.find("show_hidden_files = true"), std::string::npos,
                   "show_hidden_files = false\r\n");
  EXPECT_EQ(dir.read("application.ini"), expected);
  for (const auto& e : fs::directory_iterator(dir.path()))
    EXPECT_EQ(e.path().filename(), "application.ini");  // no temporary file left behind
}

TEST(Ini, Lookups) {
  // Names match without regard to case or to blanks inside the brackets. A semicolon cuts a value
  // only after text and a blank: "a ;b" gives "a", while "a;b" and ";x" stay whole.
  IniDocument doc = ini_parse(
      "top = 1\n[ GIT ]\n  Fsmonitor = TRUE  ; x\na = ;x\nb = a;b\nc = a ;b\nd =   ; not a "
      "comment\n"
      "e =\nf = x#1\ndup = first\ndup = second\n[git]\nlater = 1\n");
  struct Case {
    const char* section;
    const char* key;
    std::optional<std::string> value;
  } cases[] = {{"git", "fsmonitor", "TRUE"},
               {"git", "a", ";x"},
               {"git", "b", "a;b"},
               {"git", "c", "a"},
               {"git", "d", "; not a comment"},
               {"git", "e", ""},
               {"git", "f", "x#1"},
               {"git", "dup", "first"},
               {"git", "later", std::nullopt},
               {"", "top", std::nullopt},
               {"ui", "a", std::nullopt}};
  // An empty value is found as "", which differs from a missing key. The second [git] is not
  // consulted, and keys above the first header cannot be reached through an empty section name.
  for (const Case& c : cases) EXPECT_EQ(ini_get(doc, c.section, c.key), c.value) << c.key;
}

TEST(Ini, SettingAndAdding) {
  // New keys go after the section's last non-blank line, so the blank lines before the next header
  // stay below them. The two mixed-ending rows show that an added line takes the ending of the
  // first line, not that of its neighbour.
  struct Case {
    const char* in;
    const char* section;
    const char* key;
    const char* value;
    const char* out;
  } cases[] = {
      {"", "git", "pull_merge_operation", "merge", "[git]\npull_merge_operation = merge\n"},
      {"[ui]\nx = 1", "git", "k", "v", "[ui]\nx = 1\n\n[git]\nk = v\n"},
      {"[ui]\n\n", "git", "k", "v", "[ui]\n\n\n[git]\nk = v\n"},
      {"[git]\na = 1\n\n[ui]\n", "git", "b", "2", "[git]\na = 1\nb = 2\n\n[ui]\n"},
      {"[git]\n\n\n[ui]\n", "git", "b", "2", "[git]\nb = 2\n\n\n[ui]\n"},
      {"[git]\nKey=1   ; note\n", "git", "key", "2", "[git]\nKey = 2   ; note\n"},
      {"[git]\r\nx = 1\n", "git", "y", "2", "[git]\r\nx = 1\ny = 2\r\n"},
      {"[git]\nx = 1\r\n", "git", "y", "2", "[git]\nx = 1\r\ny = 2\n"},
      {"k = top\n", "git", "k", "v", "k = top\n\n[git]\nk = v\n"},
      {"[git]\ndup = 1\ndup = 2\n[git]\ndup = 3\n", "git", "dup", "x",
       "[git]\ndup = x\ndup = 2\n[git]\ndup = 3\n"},
      {"[git]\n; only a comment\n\n[ui]\n", "git", "k", "v",
       "[git]\n; only a comment\nk = v\n\n[ui]\n"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(set_and_render(c.in, c.section, c.key, c.value), c.out) << c.in;
}

TEST(Ini, ValueWithCommentMarkerReadsBackCut) {
  IniDocument doc;
  // Setting accepts this value although a lookup takes " ;" as the start of a comment, so such
  // text does not survive a round trip.
  ASSERT_TRUE(ini_set(doc, "git", "k", "a ;b"));
  EXPECT_EQ(ini_get(doc, "git", "k"), "a");
}

TEST(Ini, LineBreaksAreRefusedAndChangeNothing) {
  IniDocument doc = ini_parse("[git]\nk = 1\n");
  // Only the first element names the tuple type; the others convert to it. Accepted line breaks
  // would let a value open a section of its own, as "[evil]" shows.
  for (auto [s, k, v] : {std::tuple{"git", "k", "1\n[evil]\nx = 1"},
                         {"git", "k\r", "1"},
                         {"gi\nt", "k", "1"},
                         {"git", "new", "a\rb"}}) {
    auto r = ini_set(doc, s, k, v);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, IniError::Kind::InvalidInput);
  }
  // Compared after all four refusals, so a half-applied set, such as an added "new" key, would be
  // noticed here.
  EXPECT_EQ(ini_render(doc), "[git]\nk = 1\n");
}

TEST(Ini, RemoveTakesEveryDuplicateOfTheFirstSection) {
  IniDocument doc = ini_parse("[git]\ndup = 1\n; c\ndup = 2\n[git]\ndup = 3\n");
  // The upper-case name still matches both "dup" lines, and the comment between them stays.
  ini_remove(doc, "git", "DUP");
  EXPECT_EQ(ini_render(doc), "[git]\n; c\n[git]\ndup = 3\n");
}

TEST(Ini, ReadingAndWritingFiles) {
  TempDir dir;
  EXPECT_TRUE(ini_read_lenient(dir / "missing.ini").lines.empty());
  EXPECT_TRUE(ini_read_for_update(dir / "missing.ini"));

  // The byte 0xFF never occurs in UTF-8. An update has to fail on it, since saving an empty
  // document over the file would lose its content.
  fs::path bad = dir.write("bad.ini", "[git]\nk = \xff\n");
  EXPECT_TRUE(ini_read_lenient(bad).lines.empty());
  auto upd = ini_read_for_update(bad);
  ASSERT_FALSE(upd);
  EXPECT_EQ(upd.error().kind, IniError::Kind::Io);

  fs::create_directories(dir / "folder.ini");
  EXPECT_FALSE(ini_read_for_update(dir / "folder.ini"));

  // An empty document creates no file, but empties an existing one.
  ASSERT_TRUE(ini_write(IniDocument{}, dir / "new" / "none.ini"));
  EXPECT_FALSE(fs::exists(dir / "new" / "none.ini"));
  fs::path existing = dir.write("existing.ini", "[git]\n");
  ASSERT_TRUE(ini_write(IniDocument{}, existing));
  EXPECT_EQ(dir.read("existing.ini"), "");

  // The text lacks a final line break; the file read back below has one, and the missing folders
  // were created on the way.
  IniDocument doc = ini_parse("[git]\nk = 1");
  ASSERT_TRUE(ini_write(doc, dir / "deep" / "er" / "x.ini"));
  EXPECT_EQ(dir.read("deep/er/x.ini"), "[git]\nk = 1\n");

  // A file in the way of the parent folder.
  dir.write("blocker", "");
  auto blocked = ini_write(doc, dir / "blocker" / "x.ini");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().kind, IniError::Kind::Io);
}

}  // namespace
