/*
 * Checks trimming at both ends and at one end, with ASCII and multi-byte white space.
 */
#include "facilities/text/white_space.hpp"

#include <gtest/gtest.h>

namespace {

using namespace facilities::text;

TEST(WhiteSpace, TrimsUnicodeWhiteSpaceOnly) {
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {" \t a b \r\n", "a b"},
      {"\xC2\xA0x\xE3\x80\x80", "x"},
      {"\xE2\x80\x8Ax\xE2\x80\xAF", "x"},
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},  // U+200B is not White_Space
      {"\xC2\x85", ""},
      {"", ""},
      {"x\xE2\x81\x9F", "x"},
  };
  for (const Case& c : cases) EXPECT_EQ(trim_white_space(c.in), c.out) << c.in;
  EXPECT_EQ(trim_white_space_start("  a "), "a ");
  EXPECT_EQ(trim_white_space_end("  a "), "  a");
  // The result is a byte length: U+1680 takes three bytes in UTF-8, starting at offset 1.
  EXPECT_EQ(white_space_at("a\xE1\x9A\x80", 1), 3u);
}

}  // namespace
