#include "vorn-error-set/debug_text.hpp"

#include <gtest/gtest.h>

#include <string>

#include "vorn-error-set/address_text.hpp"

namespace vorn::error_set {
namespace {

TEST(DebugText, StringsEscapeEveryControlCharacter) {
  struct Case {
    std::string text;
    std::string debug;
  };
  const Case cases[] = {
      {"plain", "\"plain\""},
      {"q\"b\\", "\"q\\\"b\\\\\""},
      {"\n\r\t", "\"\\n\\r\\t\""},
      {std::string("a\0b", 3), "\"a\\0b\""},
      {"\x01\x1b\x1f", "\"\\u{1}\\u{1b}\\u{1f}\""},
      {"\x7f", "\"\\u{7f}\""},
      {"a\xC2\x85z", "\"a\\u{85}z\""},               // NEXT LINE, a C1 control
      {"\xC2\x80\xC2\x9F", "\"\\u{80}\\u{9f}\""},    // the ends of the C1 range
      {"\xC2\xA0\xC3\xA9", "\"\xC2\xA0\xC3\xA9\""},  // no-break space and e-acute stay
      {"\xE2\x80\xA6", "\"\xE2\x80\xA6\""},  // a continuation byte 0x80 in another character
      {"'", "\"'\""},
  };
  for (const auto& c : cases) {
    std::string out;
    append_debug_string(out, c.text);
    EXPECT_EQ(out, c.debug) << c.text;
  }
}

TEST(DebugText, CharactersEscapeEveryControlCharacter) {
  struct Case {
    char c;
    std::string debug;
  };
  const Case cases[] = {
      {'g', "'g'"},          {'\'', "'\\''"},        {'"', "'\"'"},
      {'\x1b', "'\\u{1b}'"}, {'\x7f', "'\\u{7f}'"},  {'\x85', "'\\u{85}'"},
      {'\x9f', "'\\u{9f}'"}, {'\xa9', "'\xC2\xA9'"}, {'\xc2', "'\xC3\x82'"},
  };
  for (const auto& c : cases) {
    std::string out;
    append_debug_char(out, c.c);
    EXPECT_EQ(out, c.debug) << static_cast<int>(static_cast<unsigned char>(c.c));
  }
  // A parse error names the offending byte the same way.
  auto r = parse_context_hex(std::string(5, '0') + "\x85" + std::string(26, '0'));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "Invalid character '\\u{85}' at position 5");
}

}  // namespace
}  // namespace vorn::error_set
