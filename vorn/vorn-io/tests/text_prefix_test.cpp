/*
 * Checks on short byte sequences how text is decoded by its byte order mark and how conflict
 * marker lines are told from others.
 */
#include <gtest/gtest.h>

#include <vector>

#include "vorn-io/text_prefix.hpp"

namespace vorn::io {
namespace {

std::string decode(std::vector<std::uint8_t> bytes) { return decode_text_with_bom(bytes); }

TEST(TextPrefix, DecodesByByteOrderMark) {
  // FF FE means little-endian UTF-16: 41 00 is A, and the odd 42 at the end, half a unit, is
  // dropped.
  EXPECT_EQ(decode({0xFF, 0xFE, 0x41, 0x00, 0x42}), "A");
  EXPECT_EQ(decode({0xFE, 0xFF, 0x00, 0x41, 0x00, 0x42}), "AB");
  EXPECT_EQ(decode({0xEF, 0xBB, 0xBF, 0x61}), "a");
  EXPECT_EQ(decode({0xEF, 0xBB}), "\xEF\xBF\xBD");
  // The units D83D and DE00 are a surrogate pair for U+1F600, four bytes in UTF-8.
  EXPECT_EQ(decode({0xFF, 0xFE, 0x3D, 0xD8, 0x00, 0xDE}), "\xF0\x9F\x98\x80");
  EXPECT_EQ(decode({0xFF, 0xFE, 0x3D, 0xD8, 0x41, 0x00}),
            "\xEF\xBF\xBD"
            "A");
  EXPECT_EQ(decode({0x61, 0xFF, 0x62}),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(decode({0x41}), "A");
}

TEST(TextPrefix, ConflictMarkers) {
  EXPECT_TRUE(contains_conflict_markers("a\n<<<<<<< main\r\nb\n"));
  EXPECT_TRUE(contains_conflict_markers("x\n>>>>>>> theirs"));
  EXPECT_TRUE(contains_conflict_markers("||||||| base\n"));
  // Seven signs without a space after them are no marker, and neither is the separator line.
  EXPECT_FALSE(contains_conflict_markers("<<<<<<<\n=======\n"));
  EXPECT_FALSE(contains_conflict_markers(" <<<<<<< indented\n"));
  EXPECT_FALSE(contains_conflict_markers(""));
}

TEST(TextPrefix, ClassifiesLines) {
  auto bytes = [](std::string_view s) { return std::vector<std::uint8_t>(s.begin(), s.end()); };
  EXPECT_EQ(classify_marker_line(bytes("<<<<<<< HEAD\r")), MarkerLine::Marker);
  EXPECT_EQ(classify_marker_line(bytes("plain")), MarkerLine::Ordinary);
  EXPECT_EQ(classify_marker_line(bytes("<<<<<<< \xFF")), MarkerLine::NotText);
}

}  // namespace
}  // namespace vorn::io
