/*
 * Tests how content is told apart as binary or text: by name, by the head of a file on disk, by
 * whole content, and by content fed in pieces. The tables for whole content fix the expected
 * values. The scanner tests take their expected answer from decode_file_text on the same bytes, so
 * they prove that the two agree and rely on those tables for what is right.
 */
#include "qm2-git/binary_detector.hpp"

#include <gtest/gtest.h>

#include <sys/inotify.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "testing/binary_head_cases.hpp"
#include "testing/special_files.hpp"
#include "testing/temp_dir.hpp"

namespace qm2::git {
namespace {

namespace fs = std::filesystem;

// The stream is a temporary, closed at the end of the statement, so the bytes are in the file
// before the next line reads it. A zero byte is written too, as the string knows its length.
void write_bytes(const fs::path& at, const std::string& bytes) {
  std::ofstream(at, std::ios::binary) << bytes;
}

// A file at hand is flagged as reading it at a revision would call it: by its head where the
// extension list says nothing. What is no regular file is not opened (a FIFO would block) and
// goes by its name. A link goes by its own text, which is what a revision holds of it, never by
// what it leads to.
TEST(BinaryDetector, AFileAtHandIsFlaggedAsItsContentCheckSaysAndNoSpecialFileIsOpened) {
  testing_support::TempDir dir;
  for (const auto& c : testing_support::binary_head_cases()) {
    SCOPED_TRACE(c.name);
    write_bytes(dir / c.name, c.bytes);
    EXPECT_EQ(is_binary_at(dir / c.name, c.name), c.binary);
    // The same bytes must get one answer from the file on disk and from the content in memory.
    EXPECT_EQ(is_binary_at(dir / c.name, c.name), decode_file_text(c.name, c.bytes).is_binary);
    // A file shorter than 4 bytes gives what it has, as substr does.
    EXPECT_EQ(read_file_head(dir / c.name, 4), c.bytes.substr(0, 4));
    // The expected value is worked out from the target's path as if it were the content, because
    // that path is all a link holds. The target's own answer, c.binary, plays no part.
    fs::create_symlink(dir / c.name, dir / ("link-" + c.name));
    EXPECT_EQ(is_binary_at(dir / ("link-" + c.name), "link-" + c.name),
              is_binary_file("link-" + c.name, (dir / c.name).string()));
  }
  // The list alone misses the assets with a zero byte in their head.
  EXPECT_FALSE(is_binary_name("music.ogg"));
  EXPECT_FALSE(is_binary_name("level.res"));

  // The list does not know .ogg, so this is the name for which a check would want to read the
  // head; .png is settled by name.
  testing_support::make_fifo(dir / "pipe.ogg");
  testing_support::make_fifo(dir / "pipe.png");
  // Every open of the FIFO is seen, a non-blocking one included (it counts as a reader).
  const int opens = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  // These two must stop the test: with a bad descriptor or no watch, the read near the end would
  // fail as well and pass for proof that nothing was opened.
  ASSERT_GE(opens, 0);
  ASSERT_GE(::inotify_add_watch(opens, (dir / "pipe.ogg").c_str(), IN_OPEN), 0);
  EXPECT_FALSE(is_binary_at(dir / "pipe.ogg", "pipe.ogg"));
  EXPECT_TRUE(is_binary_at(dir / "pipe.png", "pipe.png"));
  EXPECT_EQ(read_file_head(dir / "pipe.ogg", 8), std::nullopt);
  // The link's text is a path without a zero byte, so the answer is false whatever the target
  // holds.
  fs::create_symlink(dir / "music.ogg", dir / "link.ogg");
  EXPECT_FALSE(is_binary_at(dir / "link.ogg", "link.ogg"));
  EXPECT_EQ(read_file_head(dir / "link.ogg", 4), std::nullopt);  // the head read alone refuses it
  fs::create_symlink(dir / "notes.ogg", dir / "words.ogg");
  EXPECT_FALSE(is_binary_at(dir / "words.ogg", "words.ogg"));
  // Made and checked while the watch is on, so following the link to the FIFO would show up as an
  // open.
  fs::create_symlink(dir / "pipe.ogg", dir / "to-pipe.ogg");
  EXPECT_FALSE(is_binary_at(dir / "to-pipe.ogg", "to-pipe.ogg"));
  char events[4096];
  // The descriptor does not block: with no event waiting, read returns -1, while a single open
  // would give a positive count.
  EXPECT_LT(::read(opens, events, sizeof events), 0) << "the FIFO was opened";
  ::close(opens);
  fs::create_symlink(dir / "missing.ogg", dir / "dangling.ogg");
  EXPECT_FALSE(is_binary_at(dir / "dangling.ogg", "dangling.ogg"));
  // Here the link's own name decides, although the text it holds is plain.
  fs::create_symlink(dir / "notes.ogg", dir / "named.png");
  EXPECT_TRUE(is_binary_at(dir / "named.png", "named.png"));
  // With no file to read, the name alone gives the answer, as these two lines show for both
  // outcomes.
  EXPECT_FALSE(is_binary_at(dir / "missing.ogg", "missing.ogg"));
  EXPECT_TRUE(is_binary_at(dir / "missing.png", "missing.png"));
}

TEST(BinaryDetector, ExtensionsAndContent) {
  // The three flags are the expected answers of is_binary_extension, looks_binary and
  // is_binary_file, in that order; the rows are chosen to show where they differ.
  struct Case {
    std::string path;
    std::string bytes;
    bool by_extension;
    bool looks;
    bool file;
  };
  // The zero byte is at index 8192, just after the first 8192 bytes, so neither content check
  // finds it.
  std::string late_zero(8192, 'a');
  late_zero.push_back('\0');
  // The length is given because the literal has zero bytes inside. It is a UTF-16 mark, two whole
  // units and one odd byte: looks_binary goes by the zero bytes, while is_binary_file does not
  // flag it.
  const std::string utf16_odd("\xFF\xFEh\0i\0x", 7);
  // "rig.spine" is binary by extension though looks_binary says no. ".blend" is a name that starts
  // with its only dot, so it counts as having no extension and its content decides.
  const Case cases[] = {
      {"a.JPG", "text", true, true, true},
      {"dir/a.Jpg", "", true, true, true},
      {"a.tar.gz", "", true, true, true},
      {"rig.spine", "text", true, false, true},
      {".blend", "text", false, false, false},
      {".blend", std::string("a\0b", 3), false, true, true},
      {"notes.txt", std::string("x\0", 2), false, true, true},
      {"notes.txt", late_zero, false, false, false},
      {"notes.txt", utf16_odd, false, true, false},
      {"noext", "", false, false, false},
      {"name.", "", false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_binary_extension(c.path), c.by_extension) << c.path;
    EXPECT_EQ(looks_binary(c.path, c.bytes), c.looks) << c.path;
    EXPECT_EQ(is_binary_file(c.path, c.bytes), c.file) << c.path;
  }
  // An empty extension and no extension are different answers: "name." has the first, ".." the
  // second.
  EXPECT_EQ(path_extension("name."), "");
  EXPECT_EQ(path_extension(".."), std::nullopt);
}

TEST(DecodeFileText, Table) {
  // Lengths are written out in these four because a plain literal would end at its first zero
  // byte. The first two bytes are the UTF-16 mark that gives the byte order.
  const std::string le("\xFF\xFEh\0i\0", 6);
  const std::string be("\xFE\xFF\0h\0i", 6);
  // The unit D800 is the first half of a pair, and "h" follows in place of the second half.
  const std::string lone_surrogate("\xFF\xFE\x00\xD8h\0", 6);
  const std::string with_nul("\xFF\xFEh\0\0\0", 6);
  struct Case {
    std::string path;
    std::string bytes;
    FileText want;
  };
  // The number in a wanted value is the size of the input and not of the decoded text: `le` has 6
  // bytes and gives "hi". The UTF-16 mark is dropped from the text, while the UTF-8 mark stays in
  // it.
  const Case cases[] = {
      {"a.txt", le, {"hi", 6, false}},
      {"a.txt", be, {"hi", 6, false}},
      {"a.txt", lone_surrogate, {std::nullopt, 6, true}},
      {"a.txt", with_nul, {std::nullopt, 6, true}},
      {"a.txt", std::string("\xFF\xFEh\0i", 5), {std::nullopt, 5, true}},
      {"a.png", "plain", {std::nullopt, 5, true}},
      {"a.txt", "\xC3\x28x", {std::nullopt, 3, true}},
      {"a.txt", "\xEF\xBB\xBFhi", {"\xEF\xBB\xBFhi", 5, false}},
      {"a.txt", "", {"", 0, false}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(decode_file_text(c.path, c.bytes), c.want) << c.path << " " << c.bytes.size();

  // The limit itself is still inside: that many bytes give their text. One byte more gives no
  // text, yet the file is not called binary.
  const std::string at_limit(TEXT_PREVIEW_LIMIT, 'a');
  EXPECT_EQ(decode_file_text("big.txt", at_limit).text.value_or("").size(), TEXT_PREVIEW_LIMIT);
  const auto over = decode_file_text("big.txt", at_limit + "a");
  EXPECT_EQ(over, (FileText{std::nullopt, TEXT_PREVIEW_LIMIT + 1, false}));
  // The type is compared with regard to case.
  EXPECT_TRUE(is_text_application_mime("application/json"));
  EXPECT_FALSE(is_text_application_mime("application/JSON"));
}

}  // namespace
}  // namespace qm2::git

namespace qm2::git {
namespace {

TEST(FileTextScanner, AnswersAsTheWholeContentWouldInAnyPieces) {
  // The smallest size for which the text is no longer returned.
  const std::size_t big = TEXT_PREVIEW_LIMIT + 1;
  // Writes the mark for the byte order and then the same unit over and over: u'h' in little order
  // gives FF FE 68 00 68 00 and so on.
  auto utf16 = [](bool little, std::size_t units, char16_t unit) {
    std::string s = little ? "\xFF\xFE" : "\xFE\xFF";
    for (std::size_t i = 0; i < units; ++i) {
      const char lo = static_cast<char>(unit & 0xFF), hi = static_cast<char>(unit >> 8);
      s += little ? std::string{lo, hi} : std::string{hi, lo};
    }
    return s;
  };
  // Overwrites as many bytes as it puts in, so the size stays the same and only the content at
  // `at` changes.
  auto with_at = [](std::string s, std::size_t at, std::string_view what) {
    s.replace(at, what.size(), what);
    return s;
  };
  // 4096 bytes longer than `big`, which leaves room to place a sequence well past the limit.
  const std::string text(big + 4096, 'a');
  // The rows come in pairs around a border: at the limit and one over it, a zero byte at 8191 and
  // at 8192, an even and an odd count of UTF-16 bytes.
  struct Case {
    const char* name;
    std::string path;
    std::string bytes;
  } cases[] = {
      {"ten bytes", "a.txt", "0123456789"},
      {"empty", "a.txt", ""},
      {"exactly the limit", "a.txt", std::string(TEXT_PREVIEW_LIMIT, 'x')},
      {"one byte more", "a.txt", std::string(big, 'x')},
      {"binary extension", "a.PNG", "plain"},
      {"nul at 8191", "a.txt", with_at(std::string(9000, 'a'), 8191, std::string(1, '\0'))},
      {"nul at 8192", "a.txt", with_at(std::string(9000, 'a'), 8192, std::string(1, '\0'))},
      {"big nul at 8192", "a.txt", with_at(text, 8192, std::string(1, '\0'))},
      {"big nul at 8191", "a.txt", with_at(text, 8191, std::string(1, '\0'))},
      {"big, bad utf-8 at the end", "a.txt", text + "\xC3"},
      {"big, surrogate in utf-8", "a.txt", with_at(text, big + 10, "\xED\xA0\x80")},
      {"big, overlong", "a.txt", with_at(text, big + 10, "\xE0\x80\xAF")},
      {"big, four-byte ok", "a.txt", with_at(text, big + 10, "\xF0\x9F\x98\x80")},
      {"big, stray byte late in a run", "a.txt", with_at(text, big + 191, "\xFF")},
      {"big, two-byte ok across a run", "a.txt", with_at(text, big + 63, "\xC3\xA9")},
      {"big, cut short across a run", "a.txt",
       with_at(text, big + 95,
               "\xC3"
               "a")},
      {"utf-16 le even", "a.txt", utf16(true, 10, u'h')},
      {"utf-16 be even", "a.txt", utf16(false, 10, u'\u00e9')},
      {"utf-16 odd", "a.txt", utf16(true, 10, u'h') + "x"},
      {"big utf-16 le", "a.txt", utf16(true, big / 2 + 10, u'\u4e2d')},
      {"big utf-16 odd", "a.txt", utf16(true, big / 2 + 10, u'\u4e2d') + "x"},
      {"big utf-16 lone surrogate", "a.txt", utf16(true, big / 2 + 10, u'\xd800')},
      {"big utf-16 nul unit", "a.txt", utf16(true, big / 2 + 10, u'\0')},
      {"big binary extension", "b.fbx", text},
  };
  for (const auto& c : cases) {
    const FileText whole = decode_file_text(c.path, c.bytes);
    // Pieces of 1 and 3 cut through marks and multi-byte sequences, 8191 ends one byte short of
    // the first 8192, and 65536 takes those in one feed.
    for (std::size_t piece :
         {std::size_t{1}, std::size_t{3}, std::size_t{8191}, std::size_t{65536}}) {
      // One feed per byte would be slow on the big rows, so they start with pieces of 3.
      if (piece == 1 && c.bytes.size() > 100000) continue;
      // finish is called on an rvalue, so a scanner answers once and each run needs a new one. For
      // the empty row no feed happens at all, and finish must answer alone.
      FileTextScanner scanner(c.path);
      for (std::size_t at = 0; at < c.bytes.size(); at += piece)
        scanner.feed(std::string_view(c.bytes).substr(at, piece));
      EXPECT_EQ(std::move(scanner).finish(), whole) << c.name << " in pieces of " << piece;
    }
  }
}

}  // namespace
}  // namespace qm2::git

namespace qm2::git {
namespace {

// Past the head, runs of ASCII are passed over many bytes a step: whatever ends a run (a
// sequence, a bad byte, a sequence cut by the end of a feed) must be seen at every position
// within a step and across feeds.
TEST(FileTextScanner, SeesWhatEndsAnAsciiRunAtAnyPositionAndFeed) {
  // One byte past the limit, so the text is too long to be returned and the answer rests on
  // whether the bytes are valid.
  const std::size_t big = TEXT_PREVIEW_LIMIT + 1;
  const std::string ascii(big + 200, 'a');
  // "\xC3" and "a" are separate literals because "a" would otherwise be read as a further hex
  // digit. The zero byte needs its length, as the view would be empty without it.
  const std::string_view inserts[] = {
      "\xFF",
      "\x80",
      "\xC3\xA9",
      "\xC3"
      "a",
      "\xE2\x82\xAC",
      "\xE2\x82"
      "a",
      "\xF0\x9F\x98\x80",
      "\xED\xA0\x80",
      std::string_view("\0", 1),
  };
  for (const std::string_view insert : inserts) {
    for (std::size_t off = 0; off < 80; ++off) {
      std::string bytes = ascii;
      // The offsets 0 to 79 place the insert from big - 8 to big + 71: on both sides of the limit,
      // and at each position of a 64-byte stretch.
      const std::size_t at = big - 8 + off;
      bytes.replace(at, insert.size(), insert);
      const FileText whole = decode_file_text("a.txt", bytes);
      // Even pieces, odd ones, and two feeds cut inside the inserted bytes.
      const std::vector<std::vector<std::size_t>> cuts_of = {{64}, {100}, {at}, {at + 1}, {at + 2}};
      for (const auto& cuts : cuts_of) {
        FileTextScanner scanner("a.txt");
        // A value up to 100 is a piece size used over the whole text. A larger one, taken from
        // `at`, is the single place where the text is cut in two.
        if (cuts[0] <= 100) {
          for (std::size_t pos = 0; pos < bytes.size(); pos += cuts[0])
            scanner.feed(std::string_view(bytes).substr(pos, cuts[0]));
        } else {
          scanner.feed(std::string_view(bytes).substr(0, cuts[0]));
          scanner.feed(std::string_view(bytes).substr(cuts[0]));
        }
        // The message gives the inserted bytes, their place and the cut, which is enough to repeat
        // one failing combination.
        EXPECT_EQ(std::move(scanner).finish(), whole)
            << testing::PrintToString(std::string(insert)) << " at " << at << " cut " << cuts[0];
      }
    }
  }
}

}  // namespace
}  // namespace qm2::git
