/*
 * Checks that map_branch_specifier_error passes a value through, turns a missing node into an
 * error naming the specifier, and puts context on another failure.
 */
#include "vorn-revision/branch/name_resolution.hpp"

#include <gtest/gtest.h>

namespace vorn::revision {
namespace {

namespace es = error_set;

TEST(MapBranchSpecifierError, NotFoundNamesTheSpecifierOthersGetTheContext) {
  using R = std::expected<int, es::BranchError>;
  EXPECT_EQ(*map_branch_specifier_error(R(3), "x"), 3);
  auto missing = map_branch_specifier_error(
      R(std::unexpected(es::BranchError::make(es::kinds::NodeNotFound{}))), "feature/x");
  ASSERT_FALSE(missing);
  // The kind changes as well as the text: NodeNotFound goes in and FileNotFound comes out.
  EXPECT_EQ(missing.error().kind(), es::Kind::FileNotFound);
  EXPECT_EQ(missing.error().to_string(), "file not found: feature/x");
  auto other = map_branch_specifier_error(
      R(std::unexpected(es::BranchError::make(es::kinds::NotAuthorized{}))), "feature/x");
  ASSERT_FALSE(other);
  EXPECT_NE(other.error().to_string().find("Invalid branch specifier"), std::string::npos)
      << other.error().to_string();
}

}  // namespace
}  // namespace vorn::revision
