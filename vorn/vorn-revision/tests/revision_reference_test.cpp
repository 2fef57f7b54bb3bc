#include <gtest/gtest.h>

#include "log_records.hpp"
#include "vorn-revision/revision/reference_parse.hpp"

namespace vorn::revision {
namespace {

namespace es = error_set;

TEST(RevisionReference, MalformedPartsAreFileNotFoundForTheWholeReference) {
  test::LogRecords logs;
  struct Case {
    const char* part;
    bool offset;
    const char* log;
  };
  const Case cases[] = {
      {"12x", true, "Malformed revision offset 12x: invalid digit found in string"},
      {"", true, "Malformed revision offset : cannot parse integer from empty string"},
      {"18446744073709551616", true,
       "Malformed revision offset 18446744073709551616: number too large to fit in target type"},
      {"abc", false, "Malformed revision signature abc: expected 64 hexadecimal digits, got 3"},
      {"zz00000000000000000000000000000000000000000000000000000000000000", false,
       "Malformed revision signature "
       "zz00000000000000000000000000000000000000000000000000000000000000: "
       "invalid hexadecimal character"},
  };
  for (const auto& c : cases) {
    const std::string reference = std::string("main~") + c.part;
    auto kind_and_text = [&]() -> std::pair<es::Kind, std::string> {
      if (c.offset) {
        auto r = revision_offset_or_not_found(parse_revision_offset(c.part), c.part, reference);
        EXPECT_FALSE(r.has_value());
        return {r.error().kind(), r.error().to_string()};
      }
      auto r = revision_signature_or_not_found(parse_revision_signature(c.part), c.part, reference);
      EXPECT_FALSE(r.has_value());
      return {r.error().kind(), r.error().to_string()};
    }();
    EXPECT_EQ(kind_and_text.first, es::Kind::FileNotFound) << c.part;
    EXPECT_EQ(kind_and_text.second, "file not found: " + reference);
    EXPECT_EQ(logs.with(c.log).size(), 1u) << c.log;
  }
  EXPECT_EQ(*revision_offset_or_not_found(parse_revision_offset("42"), "42", "x~42"), 42u);
  const std::string hex(64, 'a');
  es::Hash h;
  h.bytes.fill(0xAA);
  EXPECT_EQ(*revision_signature_or_not_found(parse_revision_signature(hex), hex, hex), h);
}

}  // namespace
}  // namespace vorn::revision
