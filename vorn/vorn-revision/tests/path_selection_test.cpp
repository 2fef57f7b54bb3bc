/*
 * Checks path_in_selection for "a/bc": no selection, an empty list or an empty text takes it in,
 * as does its parent "a", while "a/b", a prefix of the text only, and "a/" do not.
 */
#include "vorn-revision/path_selection.hpp"

#include <gtest/gtest.h>

namespace vorn::revision {
namespace {

TEST(PathSelection, Table) {
  using Sel = std::optional<std::vector<std::string>>;
  const struct {
    Sel selection;
    bool expected;
  } cases[] = {
      {Sel{{"a/b"}}, false},     {Sel{{"a"}}, true},      {Sel{{"a/bc"}}, true},
      {Sel{{""}}, true},         {std::nullopt, true},    {Sel{std::vector<std::string>{}}, true},
      {Sel{{"b", "a/"}}, false}, {Sel{{"x", "a"}}, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(path_in_selection("a/bc", c.selection), c.expected);
  }
}

}  // namespace
}  // namespace vorn::revision
