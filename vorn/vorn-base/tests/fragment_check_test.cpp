/*
 * Checks fragment response flags and sizes against a table in which nullopt means accepted and a
 * text is the exact rejection expected.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string_view>

#include "vorn-base/fragment_check.hpp"

namespace vorn::base {
namespace {

TEST(FragmentCheck, Table) {
  struct Case {
    std::uint32_t flags;
    std::uint32_t payload;
    std::uint64_t content;
    std::optional<std::string_view> rejection;
  };
  const std::string_view zero = "fragment response has size_payload == 0";
  const std::string_view big_payload =
      "fragment response size_payload exceeds FRAGMENT_SIZE_THRESHOLD";
  const std::string_view payload_over_content =
      "fragment response size_payload exceeds size_content";
  const std::string_view both = "fragment response has both fragmented and compressed flags set";
  const std::string_view big_single =
      "non-fragmented fragment response size_content exceeds FRAGMENT_SIZE_THRESHOLD";
  // The size limit is inclusive: 262144 passes, 262145 does not. Bit 0 lifts the limit on content
  // but not on payload, and may not be combined with bit 1 or bit 7. Rows that break two rules pin
  // the order of the checks: flags 3 with payload 0 reports the zero payload, and payload 300000
  // over content 1 reports the payload limit.
  const Case cases[] = {
      {0, 262'144, 262'144, std::nullopt},
      {0, 262'145, 262'145, big_payload},
      {1, 100, 10'000'000, std::nullopt},
      {3, 100, 10'000'000, both},
      {0x81, 100, 200, both},
      {2, 1'000, 262'144, std::nullopt},
      {2, 1'000, 262'145, big_single},
      {0, 0, 0, zero},
      {3, 0, 1'000'000'000, zero},
      {0, 10, 9, payload_over_content},
      {1, 300'000, 1, big_payload},
      {256, 10, 10, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(check_fragment_response({c.flags, c.payload, c.content}), c.rejection)
        << c.flags << " " << c.payload << " " << c.content;
  }
}

}  // namespace
}  // namespace vorn::base
