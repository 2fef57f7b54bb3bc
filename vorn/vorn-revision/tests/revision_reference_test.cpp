/*
 * Checks the two halves of a revision reference, offset and signature, at the level of their
 * parsers. Each parse result goes through its "or_not_found" wrapper, which passes a good value on
 * and turns a bad one into a revision-not-found error for the full reference. The parser's precise
 * reason is expected only in the log.
 */
#include <gtest/gtest.h>

#include "log_records.hpp"
#include "vorn-revision/revision/reference_parse.hpp"

namespace vorn::revision {
namespace {

namespace es = error_set;

TEST(RevisionReference, MalformedPartsAreRevisionNotFoundForTheWholeReference) {
  test::LogRecords logs;
  struct Case {
    const char* part;
    bool offset;
    const char* log;
  };
  const Case cases[] = {
      {"12x", true, "Malformed revision offset 12x: invalid digit found in string"},
      {"", true, "Malformed revision offset : cannot parse integer from empty string"},
      {"+", true, "Malformed revision offset +: invalid digit found in string"},
      {"-1", true, "Malformed revision offset -1: invalid digit found in string"},
      {"++1", true, "Malformed revision offset ++1: invalid digit found in string"},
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
    // The two parsers yield different value types, so the lambda reduces either failure to a kind
    // and a text that share the checks below.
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
    EXPECT_EQ(kind_and_text.first, es::Kind::RevisionNotFound) << c.part;
    EXPECT_EQ(kind_and_text.second, "revision not found: " + reference);
    // The log collector spans all cases; each expected message contains its own part, so exactly
    // one record may match.
    EXPECT_EQ(logs.with(c.log).size(), 1u) << c.log;
  }
  EXPECT_EQ(*revision_offset_or_not_found(parse_revision_offset("42"), "42", "x~42"), 42u);
  EXPECT_EQ(*parse_revision_offset("+42"), 42u);
  // This is 2^64 - 1, the largest accepted offset; the table's 18446744073709551616 is one more
  // and must overflow.
  EXPECT_EQ(*parse_revision_offset("18446744073709551615"), 18446744073709551615u);
  const std::string hex(64, 'a');
  es::Hash h;
  h.bytes.fill(0xAA);
  EXPECT_EQ(*revision_signature_or_not_found(parse_revision_signature(hex), hex, hex), h);
}

}  // namespace
}  // namespace vorn::revision
