#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "facilities/process/run.hpp"
#include "testing/temp_dir.hpp"
#include "vorn-io/io_seam.hpp"
#include "vorn-revision/commit/conflict_side_files.hpp"
#include "vorn-revision/infer/conflict_markers.hpp"

namespace vorn::revision {
namespace {

namespace fs = std::filesystem;
namespace proc = facilities::process;
using testing_support::TempDir;

// `text` as UTF-16 with a byte-order mark, the way iconv writes it.
std::string utf16(std::string_view text, const char* encoding) {
  proc::Command cmd("iconv");
  cmd.arg("-f").arg("UTF-8").arg("-t").arg(encoding);
  auto out = proc::run(cmd, text);
  EXPECT_TRUE(out && out->status.success()) << (out ? out->err : "iconv did not run");
  if (!out) return {};
  // UTF-16LE/BE write no mark; add the one the scan looks for.
  const std::string mark = std::string_view(encoding) == "UTF-16LE" ? "\xFF\xFE" : "\xFE\xFF";
  return mark + out->out;
}

std::string at_block_end(std::size_t before, std::string_view line) {
  std::string s(kConflictScanBlock - before, 'a');
  for (std::size_t i = 79; i < s.size(); i += 80) s[i] = '\n';
  s[s.size() - 1] = '\n';
  return s + std::string(line) + "\nafter\n";
}

std::string repeat(std::string_view unit, std::size_t times) {
  std::string out;
  out.reserve(unit.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += unit;
  return out;
}

TEST(ConflictMarkers, FilesTable) {
  struct Case {
    const char* name;
    std::string content;
    bool markers;
  };
  const Case cases[] = {
      {"empty", "", false},
      {"only a marker, no final line feed", "<<<<<<< mine", true},
      {"seven signs alone", "<<<<<<<\n", false},
      {"seven signs alone at the end", "text\n<<<<<<<", false},
      {"separator is no marker", "a\n=======\nb\n", false},
      {"base marker mid-file", "a\n||||||| base\nb\n", true},
      {"theirs marker", "a\n>>>>>>> theirs\n", true},
      {"marker not at line start", "a <<<<<<< x\n", false},
      {"crlf marker", "one\r\n<<<<<<< branch-x\r\ntwo\r\n", true},
      {"marker eight bytes exactly", "x\n>>>>>>> \n", true},
      {"invalid utf-8 first, marker third", "ab\xff\xfe\nline\n>>>>>>> theirs\n", false},
      {"marker across the block end", at_block_end(3, "<<<<<<< split"), true},
      {"marker right at the block start", at_block_end(0, "<<<<<<< at"), true},
      {"crlf split between blocks", at_block_end(9, "<<<<<<< b\r"), true},
      {"long file without markers", std::string(3 * kConflictScanBlock + 17, 'z') + "\n=======\n",
       false},
      // Lines without a line feed longer than a block are folded as they are read; the
      // verdict stays that of the whole line.
      {"marker line of five blocks, no line feed",
       "<<<<<<< " + std::string(5 * kConflictScanBlock, 'm'), true},
      {"five-block line, then a marker", std::string(5 * kConflictScanBlock, 'p') + "\n>>>>>>> x\n",
       true},
      {"marker line of two-byte code points over every fold",
       "<<<<<<< " + repeat("\xc3\xa9", 3 * kConflictScanBlock / 2 + 1), true},
      {"marker line of four-byte code points at odd offsets",
       "<<<<<<< a" + repeat("\xf0\x9f\x98\x80", kConflictScanBlock) + "\n", true},
      {"long marker line with a bad byte past the first fold",
       "<<<<<<< " + std::string(3 * kConflictScanBlock, 'a') + "\xff" +
           std::string(kConflictScanBlock, 'b'),
       false},
      {"cut code point at a long line's end, marker after",
       std::string(2 * kConflictScanBlock, 'c') + "\xe2\x82" + "\n<<<<<<< x\n", false},
      {"utf-16le marker", utf16("one\r\n||||||| base\r\n", "UTF-16LE"), true},
      {"utf-16be marker", utf16("x\n<<<<<<< mine\n", "UTF-16BE"), true},
      {"utf-16le without", utf16("just text\n=======\n", "UTF-16LE"), false},
      {"utf-16le beyond the first block",
       utf16(std::string(kConflictScanBlock, 'q') + "\n>>>>>>> late\n", "UTF-16LE"), true},
  };
  TempDir dir;
  int i = 0;
  for (const Case& c : cases) {
    const fs::path file = dir.write("f" + std::to_string(i++), c.content);
    auto found = file_has_conflict_markers(file);
    ASSERT_TRUE(found.has_value()) << c.name;
    EXPECT_EQ(*found, c.markers) << c.name;
  }
  auto missing = file_has_conflict_markers(dir / "absent");
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(*missing);
}

TEST(ConflictMarkers, ReadAfterTheOpenFailing) {
  TempDir dir;
  const fs::path file = dir.write("big", std::string(2 * kConflictScanBlock, 'a'));
  const fs::path wide = dir.write("wide", utf16(std::string(kConflictScanBlock, 'w'), "UTF-16LE"));
  io::IoSeam seam;
  // The first read (the head) passes; the next one fails.
  seam.fail({.op = io::IoOp::Read, .path = file, .error = EIO, .skip = 1});
  seam.fail({.op = io::IoOp::Read, .path = wide, .error = EIO, .skip = 1});
  auto scan = file_has_conflict_markers(file);
  ASSERT_FALSE(scan.has_value());
  auto scan_wide = file_has_conflict_markers(wide);
  ASSERT_FALSE(scan_wide.has_value());
  // An open that fails is no error: the writer meets the failure itself.
  seam.fail({.op = io::IoOp::OpenRead, .path = file, .error = EACCES});
  auto unopened = file_has_conflict_markers(file);
  ASSERT_TRUE(unopened.has_value());
  EXPECT_FALSE(*unopened);
}

TEST(ConflictSideFiles, RemovesTheThreeCompanionsOnly) {
  TempDir dir;
  for (const char* name : {"art/hero.psd", "art/hero.psd~mine", "art/hero.psd~theirs",
                           "art/hero.psd~base", "art/hero~mine.psd", "art/other.psd~mine"}) {
    dir.write(name, "x");
  }
  io::IoSeam seam;
  // A read-only side file: the first removal is refused, as it would be for a user.
  seam.fail({.op = io::IoOp::RemoveFile,
             .path = dir / "art/hero.psd~theirs",
             .error = EACCES,
             .times = 1});
  remove_conflict_side_files(dir / "art/hero.psd");
  EXPECT_TRUE(fs::exists(dir / "art/hero.psd"));
  EXPECT_FALSE(fs::exists(dir / "art/hero.psd~mine"));
  EXPECT_FALSE(fs::exists(dir / "art/hero.psd~theirs"));
  EXPECT_FALSE(fs::exists(dir / "art/hero.psd~base"));
  EXPECT_TRUE(fs::exists(dir / "art/hero~mine.psd"));
  EXPECT_TRUE(fs::exists(dir / "art/other.psd~mine"));

  // Only "~base" present; a removal that keeps failing leaves the file and is not reported.
  dir.write("b/file~base", "x");
  dir.write("b/file~mine", "x");
  seam.fail({.op = io::IoOp::RemoveFile, .path = dir / "b/file~mine", .error = EACCES});
  remove_conflict_side_files(dir / "b/file");
  EXPECT_FALSE(fs::exists(dir / "b/file~base"));
  EXPECT_TRUE(fs::exists(dir / "b/file~mine"));
  remove_conflict_side_files(dir / "b/..");
  remove_conflict_side_files("/");
}

// Every entry below `root` with its kind, and a file's bytes.
std::map<std::string, std::string> entries_of(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const std::string rel = fs::relative(e.path(), root).generic_string();
    if (e.is_symlink())
      out[rel] = "link " + fs::read_symlink(e.path()).string();
    else if (e.is_directory())
      out[rel] = "folder";
    else
      out[rel] = "file " + std::to_string(fs::file_size(e.path()));
  }
  return out;
}

// The paths given together leave what each removed alone leaves: in a folder listed once
// (many paths), in one probed name by name (few), and in one whose listing fails.
TEST(ConflictSideFiles, ManyPathsTogetherLeaveWhatEachAloneLeaves) {
  TempDir one, many;
  std::vector<std::string> paths;
  for (const TempDir* dir : {&one, &many}) {
    for (const char* folder : {"big", "small", "unlisted"}) {
      const int files = std::string_view(folder) == "small" ? 3 : 40;
      for (int i = 0; i < files; ++i) {
        const std::string name = std::string(folder) + "/f" + std::to_string(i);
        if (dir == &one) paths.push_back(name);
        if (i % 2 == 0) dir->write(name, "x");
        if (i % 3 == 0) dir->write(name + "~mine", "mine");
        if (i % 5 == 0) dir->write(name + "~base", "base");
        if (i % 7 == 0) dir->write(name + "~theirs", "theirs");
        if (i % 4 == 1) dir->write(name + "~mine2", "not a side file");
        if (i == 10) fs::create_directories(dir->path() / (name + "~theirs"));  // empty folder
        if (i == 11) dir->write(name + "~base/inside", "kept");
        if (i == 13) fs::create_symlink("absent", dir->path() / (name + "~mine"));
        if (i == 17) fs::create_symlink("f0", dir->path() / (name + "~mine"));
      }
    }
    // Side files of a path not given stay.
    dir->write("big/other~mine", "x");
  }
  // A path given twice, and one in the root.
  paths.push_back("big/f3");
  paths.push_back("top");
  for (const TempDir* dir : {&one, &many}) dir->write("top~base", "x");

  for (const std::string& path : paths) remove_conflict_side_files(one / path);
  std::vector<fs::path> absolute;
  for (const std::string& path : paths) absolute.push_back(many / path);
  {
    io::IoSeam seam;
    seam.fail({.op = io::IoOp::ReadDir, .path = many / "unlisted", .error = EACCES});
    remove_conflict_side_files_of(absolute);
    // The listed folder's absent side names are never looked up.
    EXPECT_EQ(seam.count(io::IoOp::Metadata, many / "big/f1~base"), 0u);
    EXPECT_GE(seam.count(io::IoOp::Metadata, many / "small/f1~base"), 1u);
    EXPECT_GE(seam.count(io::IoOp::Metadata, many / "unlisted/f1~base"), 1u);
  }
  const auto left = entries_of(many.path());
  EXPECT_EQ(left, entries_of(one.path()));
  EXPECT_FALSE(left.contains("big/f0~mine"));
  EXPECT_TRUE(left.contains("big/f13~mine"));  // a dangling link counts as absent
  EXPECT_TRUE(left.contains("big/f11~base/inside"));
  EXPECT_TRUE(left.contains("big/f1~mine2"));
  EXPECT_TRUE(left.contains("big/other~mine"));
  EXPECT_FALSE(left.contains("top~base"));
}

}  // namespace
}  // namespace vorn::revision
