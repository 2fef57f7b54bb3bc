#include "facilities/text/lowercase.hpp"

#include <gtest/gtest.h>

namespace facilities::text {
namespace {

TEST(UnicodeLowercase, FullMappingsOfWholeTexts) {
  const std::pair<std::string, std::string> cases[] = {
      {"Authentication FAILED", "authentication failed"},
      {"", ""},
      {"\xC3\x84RGER", "\xC3\xA4rger"},          // Ä
      {"\xC4\xB0stanbul", "i\xCC\x87stanbul"},   // İ: i with combining dot
      {"\xCE\x9F\xCE\xA3", "\xCE\xBF\xCF\x82"},  // ΟΣ: final sigma
      {"\xCE\xA3\xCE\x9F", "\xCF\x83\xCE\xBF"},  // ΣΟ: medial sigma
      {"\xEF\xBC\xA1", "\xEF\xBD\x81"},          // fullwidth A
      {"A\xFF"
       "B",
       "a\xEF\xBF\xBD"
       "b"},  // ill-formed byte
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(unicode_lowercase(in), want) << in;
}

TEST(UnicodeUppercase, FullMappingsOfWholeTexts) {
  const std::pair<std::string, std::string> cases[] = {
      {"latest", "LATEST"},
      {"HeAd", "HEAD"},
      {"", ""},
      {"late\xEF\xAC\x86", "LATEST"},  // the st ligature becomes two letters
      {"late\xC5\xBFt", "LATEST"},     // long s
      {"stra\xC3\x9F"
       "e",
       "STRASSE"},
      {"a\xFF", "A\xEF\xBF\xBD"},  // ill-formed byte
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(unicode_uppercase(in), want) << in;
}

}  // namespace
}  // namespace facilities::text
