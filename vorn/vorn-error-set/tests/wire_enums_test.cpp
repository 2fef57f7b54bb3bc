/*
 * Checks the conversions between enumerations and their wire forms: names, raw bytes and variant
 * indexes on the way in, names on the way out. Each lookup returns either the value or an error
 * with a reason and a message, and the messages are compared because they list what would have
 * been accepted. Names and limits belong to the single enumeration, so the same spelling can be
 * valid for one and refused by another.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vorn-error-set/wire_enums.hpp"

namespace vorn::error_set {
namespace {

// The item error codes use capitalised names and the other enumerations tried here use lower case,
// so None and none swap between accepted and refused depending on the type.
TEST(WireEnumsTest, NamesAreCaseSensitiveAndPerEnumeration) {
  EXPECT_EQ(enum_from_name<VornItemErrorCode>("None").value(), VornItemErrorCode::None);
  EXPECT_FALSE(enum_from_name<VornItemErrorCode>("none"));
  EXPECT_EQ(enum_from_name<VornLogLevel>("none").value(), VornLogLevel::None);
  EXPECT_EQ(enum_from_name<VornStagedState>("none").value(), VornStagedState::None);
  EXPECT_FALSE(enum_from_name<VornLogLevel>("None"));
  EXPECT_FALSE(enum_from_name<VornStagedState>("None"));
  EXPECT_EQ(enum_from_name<VornLogLevel>("error").value(), VornLogLevel::Error);
  EXPECT_EQ(static_cast<int>(VornLogLevel::Error), 5);
  EXPECT_FALSE(enum_from_name<VornItemErrorCode>("error"));
  EXPECT_EQ(enum_from_name<VornMetadataValueKind>("numeric").value(),
            VornMetadataValueKind::Numeric);
  EXPECT_EQ(static_cast<int>(VornMetadataValueKind::Numeric), 5);

  // The refusal repeats the given name and lists the accepted ones in backquotes.
  auto refused = enum_from_name<VornNodeType>("Directory");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().reason, WireEnumError::Reason::UnknownVariant);
  EXPECT_EQ(refused.error().message,
            "unknown variant `Directory`, expected one of `directory`, `file`, `link`");
}

TEST(WireEnumsTest, IndexesAndTheirLimits) {
  // Index 4 is the last valid one for both enumerations, which have five variants; index 5 is
  // refused below.
  EXPECT_EQ(enum_from_index<VornItemErrorCode>(4).value(), VornItemErrorCode::SlowDown);
  EXPECT_EQ(enum_from_index<VornChangeAction>(4).value(), VornChangeAction::Copy);
  struct Case {
    std::expected<int, WireEnumError> result;
    // Holds only the end of the message, the part that states the allowed range.
    std::string message;
  };
  // The lookups return different enumeration types; turning the value into an int gives them one
  // result type, so they fit in one table. The error is passed on unchanged.
  auto as_int = [](auto r) -> std::expected<int, WireEnumError> {
    if (!r) return std::unexpected(r.error());
    return static_cast<int>(*r);
  };
  // Most rows use the first index past the end, which equals the number of variants; for three
  // node types that is 3. The last row is far outside the range.
  const Case cases[] = {
      {as_int(enum_from_index<VornItemErrorCode>(5)), "variant index 0 <= i < 5"},
      {as_int(enum_from_index<VornChangeAction>(5)), "variant index 0 <= i < 5"},
      {as_int(enum_from_index<VornLogLevel>(6)), "variant index 0 <= i < 6"},
      {as_int(enum_from_index<VornMetadataValueKind>(7)), "variant index 0 <= i < 7"},
      {as_int(enum_from_index<VornNodeType>(3)), "variant index 0 <= i < 3"},
      {as_int(enum_from_index<VornBranchLocation>(2)), "variant index 0 <= i < 2"},
      {as_int(enum_from_index<VornStagedState>(400)), "variant index 0 <= i < 4"},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(c.result);
    EXPECT_EQ(c.result.error().reason, WireEnumError::Reason::InvalidValue);
    // The text before the comma is not compared.
    EXPECT_TRUE(c.result.error().message.ends_with(", expected " + c.message))
        << c.result.error().message;
  }
}

TEST(WireEnumsTest, BytesCompareWholeAndShowInvalidUtf8Replaced) {
  std::vector<std::uint8_t> remote{'r', 'e', 'm', 'o', 't', 'e'};
  EXPECT_EQ(enum_from_bytes<VornBranchLocation>(remote).value(), VornBranchLocation::Remote);
  std::vector<std::uint8_t> prefix{'r', 'e', 'm'};
  // The first three letters of remote are not enough; the match needs the whole sequence.
  EXPECT_FALSE(enum_from_bytes<VornBranchLocation>(prefix));
  // 0xff cannot occur in valid UTF-8, so these bytes match no name and cannot be quoted as they
  // are.
  std::vector<std::uint8_t> bad{'a', 0xff, 'b'};
  auto refused = enum_from_bytes<VornBranchLocation>(bad);
  ASSERT_FALSE(refused);
  // The bad byte appears as the replacement character, EF BF BD in UTF-8. The literal is split
  // after it because the letter b is a hex digit and would be taken into the escape. With two
  // variants the list reads as a choice with or, without the words one of.
  EXPECT_EQ(refused.error().message,
            "unknown variant `a\xef\xbf\xbd"
            "b`, expected `local` or `remote`");
}

// Writing gives the spelling that reading accepts, including the capitals of the item error codes.
TEST(WireEnumsTest, WriterUsesTheWireName) {
  EXPECT_EQ(wire_name(VornItemErrorCode::AddressNotFound), "AddressNotFound");
  EXPECT_EQ(wire_name(VornChangeAction::Move), "move");
  EXPECT_EQ(wire_name(VornStagedState::Modified), "modified");
}

}  // namespace
}  // namespace vorn::error_set
