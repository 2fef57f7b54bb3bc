#include "facilities/text/hex.hpp"

#include <gtest/gtest.h>

namespace facilities::text {
namespace {

TEST(Hex, EncodesLowerCaseAndRoundTripsEveryByte) {
  std::vector<std::uint8_t> all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(i);
  const std::string text = hex_encode(all);
  ASSERT_EQ(text.size(), 512u);
  EXPECT_EQ(text.substr(0, 8), "00010203");
  EXPECT_EQ(text.substr(504), "fcfdfeff");
  EXPECT_EQ(text.find_first_of("ABCDEF"), std::string::npos);
  auto back = hex_decode(text);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, all);
}

TEST(Hex, DecodesEitherCase) {
  auto r = hex_decode("DeadBEEF00aF");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, (std::vector<std::uint8_t>{0xde, 0xad, 0xbe, 0xef, 0x00, 0xaf}));
  EXPECT_TRUE(hex_decode("")->empty());
}

TEST(Hex, RejectsBadInputWithPosition) {
  struct Case {
    std::string_view text;
    TextErrorKind kind;
    std::size_t position;
  };
  for (const Case& c : {Case{"abc", TextErrorKind::InvalidLength, 3},
                        Case{"0g", TextErrorKind::InvalidCharacter, 1},
                        Case{"g0", TextErrorKind::InvalidCharacter, 0},
                        Case{"00 1", TextErrorKind::InvalidCharacter, 2},
                        Case{"0x10", TextErrorKind::InvalidCharacter, 1},
                        Case{std::string_view("0\0", 2), TextErrorKind::InvalidCharacter, 1}}) {
    auto r = hex_decode(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().kind, c.kind) << c.text;
    EXPECT_EQ(r.error().position, c.position) << c.text;
    EXPECT_FALSE(r.error().message.empty());
  }
}

TEST(Hex, DecodeIntoRequiresExactLength) {
  std::array<std::uint8_t, 4> out{};
  ASSERT_TRUE(hex_decode_into("01020304", out).has_value());
  EXPECT_EQ(out, (std::array<std::uint8_t, 4>{1, 2, 3, 4}));
  for (std::string_view bad : {"010203", "0102030405", "0102030"}) {
    auto r = hex_decode_into(bad, out);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().kind, TextErrorKind::InvalidLength);
  }
  auto r = hex_decode_into("010203zz", out);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, TextErrorKind::InvalidCharacter);
  EXPECT_EQ(r.error().position, 6u);
}

}  // namespace
}  // namespace facilities::text
