#include "facilities/text/utf8_lossy.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "testing/temp_dir.hpp"

namespace facilities::text {
namespace {

constexpr std::string_view R = "\xEF\xBF\xBD";

std::string rep(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += R;
  return s;
}

TEST(Utf8Lossy, KeepsWellFormedText) {
  for (std::string_view s : std::initializer_list<std::string_view>{
           "", "plain ascii", "caf\xC3\xA9", "\xE2\x82\xAC 20", "\xF0\x9F\x98\x80", "\xED\x9F\xBF",
           "\xEE\x80\x80", "\xF4\x8F\xBF\xBF", std::string_view("a\0b", 3)}) {
    EXPECT_EQ(utf8_lossy(s), s);
    EXPECT_TRUE(is_valid_utf8(s));
  }
}

TEST(Utf8Lossy, OneReplacementPerMaximalSubpart) {
  struct Case {
    std::string_view in;
    std::string out;
  };
  for (const Case& c : {
           Case{"\x80", rep(1)},
           Case{"a\x80\x80"
                "b",
                "a" + rep(2) + "b"},
           Case{"\xC0\xAF", rep(2)},  // overlong lead cannot start anything
           Case{"\xC3", rep(1)},      // truncated at end
           Case{"\xC3"
                "A",
                rep(1) + "A"},
           Case{"\xE2\x82", rep(1)},  // truncated 3-byte sequence: one
           Case{"\xE2\x82"
                "A",
                rep(1) + "A"},
           Case{"\xE0\x80\x80", rep(3)},      // overlong: E0 needs A0..BF next
           Case{"\xED\xA0\x80", rep(3)},      // surrogate
           Case{"\xF0\x9F\x98", rep(1)},      // truncated 4-byte sequence
           Case{"\xF0\x80\x80\x80", rep(4)},  // overlong 4-byte
           Case{"\xF4\x90\x80\x80", rep(4)},  // above U+10FFFF
           Case{"\xF5\x80", rep(2)},
           Case{"\xFF\xFE", rep(2)},
           // The example table of the Unicode standard (U+FFFD substitution, chapter 3).
           Case{"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
                "a" + rep(3) + "b" + rep(1) + "c" + rep(2) + "d"},
       }) {
    EXPECT_EQ(utf8_lossy(c.in), c.out);
    EXPECT_FALSE(is_valid_utf8(c.in));
    EXPECT_TRUE(is_valid_utf8(utf8_lossy(c.in)));
  }
}

TEST(Utf8Lossy, ConvertsARealPathWithInvalidBytes) {
  testing_support::TempDir dir;
  const std::filesystem::path file = dir.path() / std::string("r\xE9sum\xE9.txt");
  std::ofstream(file) << "x";
  ASSERT_TRUE(std::filesystem::exists(file));
  std::filesystem::path found;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) found = entry.path();
  const std::string text = path_to_utf8_lossy(found);
  EXPECT_EQ(text, path_to_utf8_lossy(dir.path()) + "/r" + rep(1) + "sum" + rep(1) + ".txt");
  EXPECT_TRUE(is_valid_utf8(text));
}

}  // namespace
}  // namespace facilities::text

namespace facilities::text {
namespace {

// The ASCII run skip reads eight bytes at a time: a sequence at any offset of a long ASCII
// run, and one cut at the very end, is judged as byte by byte.
TEST(Utf8Valid, SequencesAtEveryOffsetOfAnAsciiRun) {
  for (std::size_t at = 0; at <= 24; ++at) {
    std::string bad(24, 'a');
    bad.insert(at, "\xff");
    EXPECT_FALSE(is_valid_utf8(bad)) << at;
    std::string good(24, 'a');
    good.insert(at, "\xc3\xa9");
    EXPECT_TRUE(is_valid_utf8(good)) << at;
    std::string four(24, 'a');
    four.insert(at, "\xf0\x9f\x98\x80");
    EXPECT_TRUE(is_valid_utf8(four)) << at;
    std::string cut(24, 'a');
    cut.insert(at, "\xe2\x82");
    EXPECT_FALSE(is_valid_utf8(cut)) << at;
    std::string surrogate(24, 'a');
    surrogate.insert(at, "\xed\xa0\x80");
    EXPECT_FALSE(is_valid_utf8(surrogate)) << at;
  }
  EXPECT_TRUE(is_valid_utf8(std::string(1000, 'z')));
  EXPECT_TRUE(is_valid_utf8(""));
}

}  // namespace
}  // namespace facilities::text
