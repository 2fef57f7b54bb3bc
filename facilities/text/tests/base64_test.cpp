/*
 * Tests Base64 encoding and decoding in the standard and URL-safe alphabets, with and without
 * padding. Known vectors and seeded random round trips cover valid text, while tables of malformed
 * text pin down the error kind and, for the padded decoder, the position too. The defaults matter
 * here: the plain functions use the standard alphabet with padding, and the URL ones use none.
 */
#include "facilities/text/base64.hpp"

#include <gtest/gtest.h>

#include <random>

namespace facilities::text {
namespace {

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

TEST(Base64, Rfc4648Vectors) {
  struct Case {
    std::string_view plain, padded, unpadded;
  };
  // Lengths 0 to 6 cover each remainder modulo 3 twice, and so no padding, two pad characters and
  // one.
  for (const Case& c :
       {Case{"", "", ""}, Case{"f", "Zg==", "Zg"}, Case{"fo", "Zm8=", "Zm8"},
        Case{"foo", "Zm9v", "Zm9v"}, Case{"foob", "Zm9vYg==", "Zm9vYg"},
        Case{"fooba", "Zm9vYmE=", "Zm9vYmE"}, Case{"foobar", "Zm9vYmFy", "Zm9vYmFy"}}) {
    const auto plain = bytes_of(c.plain);
    EXPECT_EQ(base64_encode(plain), c.padded);
    EXPECT_EQ(base64url_encode(plain), c.unpadded);
    EXPECT_EQ(base64_encode(plain, Base64Alphabet::Standard, Base64Padding::Unpadded), c.unpadded);
    auto d = base64_decode(c.padded);
    // Stops the test here on failure, since the next line dereferences the result.
    ASSERT_TRUE(d.has_value()) << c.padded;
    EXPECT_EQ(*d, plain);
    auto u = base64url_decode(c.unpadded);
    ASSERT_TRUE(u.has_value()) << c.unpadded;
    EXPECT_EQ(*u, plain);
  }
}

TEST(Base64, AlphabetsDifferOnlyInTheLastTwoSymbols) {
  // These bits split into the six-bit values 62, 63, 62, 63, which are the two symbols where the
  // alphabets differ.
  const std::vector<std::uint8_t> v{0xfb, 0xff, 0xbf};
  EXPECT_EQ(base64_encode(v), "+/+/");
  EXPECT_EQ(base64url_encode(v), "-_-_");
  EXPECT_EQ(*base64_decode("+/+/"), v);
  EXPECT_EQ(*base64url_decode("-_-_"), v);
  EXPECT_EQ(base64_decode("-_-_").error().kind, TextErrorKind::InvalidCharacter);
  EXPECT_EQ(base64url_decode("+/+/").error().kind, TextErrorKind::InvalidCharacter);
}

TEST(Base64, RandomRoundTripsInEveryForm) {
  // A fixed seed gives the same bytes on each run, so a failure can be repeated.
  std::mt19937 rng(7);
  for (std::size_t len = 0; len < 70; ++len) {
    std::vector<std::uint8_t> v(len);
    for (auto& b : v) b = static_cast<std::uint8_t>(rng());
    for (auto alphabet : {Base64Alphabet::Standard, Base64Alphabet::UrlSafe}) {
      for (auto padding : {Base64Padding::Padded, Base64Padding::Unpadded}) {
        const std::string text = base64_encode(v, alphabet, padding);
        auto back = base64_decode(text, alphabet, padding);
        ASSERT_TRUE(back.has_value()) << text;
        EXPECT_EQ(*back, v);
      }
    }
  }
}

// Each malformed text must give one exact error kind and position, which also fixes the order of
// the checks: "Zm9v\n" fails on its length of 5 before the line break is looked at, while the
// eight-character "Zm9\nYmFy" gets as far as the bad character.
TEST(Base64, StrictDecodingRejectsNonCanonicalText) {
  struct Case {
    std::string_view text;
    TextErrorKind kind;
    std::size_t position;
  };
  // Padding required: every case here must fail for the standard padded decoder.
  for (const Case& c : {
           // A length error reports the text's full length as its position, and a padding error
           // the first misplaced '=' or the symbol with stray bits. In "Zh==", 'h' is 33, or
           // 100001, and its low four bits belong to no byte, so they must be zero; 'g' is 32 and
           // passes.
           Case{"Zg", TextErrorKind::InvalidLength, 2},         // padding missing
           Case{"Zm8", TextErrorKind::InvalidLength, 3},        // padding missing
           Case{"Zg=", TextErrorKind::InvalidLength, 3},        // padding short
           Case{"Zg===", TextErrorKind::InvalidLength, 5},      // padding too long
           Case{"Z===", TextErrorKind::InvalidPadding, 1},      // three pad characters
           Case{"====", TextErrorKind::InvalidPadding, 0},      // nothing but padding
           Case{"Zg==Zg==", TextErrorKind::InvalidPadding, 2},  // padding inside the text
           Case{"Zm=v", TextErrorKind::InvalidPadding, 2},      // padding in the middle
           Case{"Zh==", TextErrorKind::InvalidPadding, 1},      // stray bits in the last symbol
           Case{"Zm9=", TextErrorKind::InvalidPadding, 2},      // stray bits, one pad
           Case{"Zm9v\n", TextErrorKind::InvalidLength, 5},     // line break
           Case{"Zm9\nYmFy", TextErrorKind::InvalidCharacter, 3},
           Case{"Zm 9", TextErrorKind::InvalidCharacter, 2},
           Case{"Zm9*", TextErrorKind::InvalidCharacter, 3},
           Case{"Zm9\xc3", TextErrorKind::InvalidCharacter, 3},
       }) {
    auto r = base64_decode(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().kind, c.kind) << c.text;
    EXPECT_EQ(r.error().position, c.position) << c.text;
    EXPECT_FALSE(r.error().message.empty());
  }
}

TEST(Base64, UrlSafeDecoderRejectsPaddingAndImpossibleLengths) {
  struct Case {
    std::string_view text;
    TextErrorKind kind;
  };
  // "Zm9vY" leaves one symbol over, and its six bits cannot make a byte. "Zh" and "Zm9" have
  // possible lengths but nonzero spare bits, which count as a padding error even though no padding
  // is expected.
  for (const Case& c :
       {Case{"Zg==", TextErrorKind::InvalidPadding}, Case{"Zm8=", TextErrorKind::InvalidPadding},
        Case{"Zm9vY", TextErrorKind::InvalidLength}, Case{"Zh", TextErrorKind::InvalidPadding},
        Case{"Zm9", TextErrorKind::InvalidPadding}}) {
    auto r = base64url_decode(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().kind, c.kind) << c.text;
  }
}

// 128 bits need 22 symbols of six bits, which leaves four spare bits that must be zero for the
// strict decoder to take the text back.
TEST(Base64, SixteenBytesUnpaddedAreTwentyTwoCharacters) {
  std::vector<std::uint8_t> id(16, 0xab);
  const std::string text = base64_encode(id, Base64Alphabet::Standard, Base64Padding::Unpadded);
  EXPECT_EQ(text.size(), 22u);
  EXPECT_EQ(*base64_decode(text, Base64Alphabet::Standard, Base64Padding::Unpadded), id);
}

}  // namespace
}  // namespace facilities::text
