#include "facilities/text/glob.hpp"

#include <gtest/gtest.h>

#include <string>

namespace facilities::text {
namespace {

struct Case {
  std::string_view pattern;
  std::string_view text;
  bool expected;
};

TEST(Glob, Table) {
  const Case cases[] = {
      // literal
      {"abc", "abc", true},
      {"abc", "abcd", false},
      {"abc", "ab", false},
      {"", "", true},
      {"", "a", false},
      // star stays inside one component
      {"*", "abc", true},
      {"*", "", true},
      {"*", "a/b", false},
      {"*.png", "x.png", true},
      {"*.png", "dir/x.png", false},
      {"a*c", "abbbc", true},
      {"a*c", "ab/c", false},
      {"a*b*c", "axbyc", true},
      {"a*b*c", "axbycd", false},
      {"*~mine", "x~mine", true},
      {"*~mine", "x~minefield", false},
      {"a/*", "a/b", true},
      {"a/*", "a/b/c", false},
      // double star
      {"**", "", true},
      {"**", "a/b/c", true},
      {"**/b", "b", true},
      {"**/b", "a/b", true},
      {"**/b", "a/x/b", true},
      {"**/b", "xb", false},
      {"**/b", "a/xb", false},
      {"a/**", "a/b", true},
      {"a/**", "a/b/c", true},
      {"a/**", "a", false},
      {"a/**", "ab/c", false},
      {"a/**/z", "a/z", true},
      {"a/**/z", "a/b/c/z", true},
      {"a/**/z", "a/b/cz", false},
      {"a**b", "axxb", true},
      {"a**b", "a/b", false},
      // literal runs inside a pattern
      {"**/cache/**", "x/cache/y", true},
      {"**/cache/**", "x/cach/y", false},
      {"a*bcd*e", "axbcdye", true},
      {"a*bcd*e", "axbcye", false},
      {"ab*?", "ab", false},
      // question mark
      {"a?c", "abc", true},
      {"a?c", "a/c", false},
      {"a?c", "ac", false},
      {"?", "\xc3\xa9", true},  // one code point, two bytes
      // classes
      {"[abc]", "b", true},
      {"[abc]", "d", false},
      {"[a-c]x", "bx", true},
      {"[a-c]x", "dx", false},
      {"[!a-c]x", "dx", true},
      {"[!a-c]x", "ax", false},
      {"[^a]", "b", true},
      {"[]]", "]", true},
      {"[!]]", "a", true},
      {"[!]]", "]", false},
      {"[a/]", "/", false},
      {"[!a]", "/", false},
      {"[\xc3\xa0-\xc3\xbf]", "\xc3\xa9", true},
      {"[", "[", true},  // unclosed: literal
      {"a[b", "a[b", true},
      // alternatives
      {"{a,b}", "a", true},
      {"{a,b}", "b", true},
      {"{a,b}", "c", false},
      {"*.{png,jpg}", "x.jpg", true},
      {"*.{png,jpg}", "x.gif", false},
      {"{a,b{c,d}}x", "bdx", true},
      {"{a,b{c,d}}x", "bx", false},
      {"{,x}y", "y", true},
      {"{a", "{a", true},  // unclosed: literal
      {"{a,[}]}", "}", true},
      // escapes
      {"\\*", "*", true},
      {"\\*", "a", false},
      {"\\#x", "#x", true},
      {"\\!a", "!a", true},
      {"a\\", "a\\", true},
      // exact case: folding is the caller's
      {"abc", "ABC", false},
      // bytes that are not UTF-8 match only themselves
      {"a\xff", "a\xff", true},
      {"a?", "a\xff", true},
      {"a\xff", "a\xfe", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(GlobPattern(c.pattern).matches(c.text), c.expected)
        << "pattern '" << c.pattern << "' text '" << c.text << "'";
  }
}

TEST(Glob, LongPatternsLeaveTheInlineStateSets) {
  // 300 tokens: more states than the stack sets hold.
  std::string pattern;
  std::string text;
  for (int i = 0; i < 150; ++i) {
    pattern += "?*";
    text += "x";
  }
  EXPECT_TRUE(GlobPattern(pattern).matches(text));
  EXPECT_FALSE(GlobPattern(pattern).matches(text.substr(1)));
  EXPECT_TRUE(GlobPattern(pattern + "z").matches(text + "yyz"));
}

TEST(Glob, ManyStarsStayLinear) {
  // A pattern that makes a backtracking matcher explode.
  std::string pattern;
  for (int i = 0; i < 30; ++i) pattern += "a*";
  pattern += "b";
  const std::string text(200, 'a');
  EXPECT_FALSE(GlobPattern(pattern).matches(text));
  EXPECT_TRUE(GlobPattern(pattern).matches(text + "b"));
}

TEST(Glob, BraceExpansionIsBounded) {
  std::string pattern;
  for (int i = 0; i < 20; ++i) pattern += "{a,b}";  // 2^20 alternatives
  GlobPattern glob(pattern);
  EXPECT_TRUE(glob.matches(std::string(20, 'a')));
  EXPECT_EQ(glob.pattern(), pattern);
}

}  // namespace
}  // namespace facilities::text
