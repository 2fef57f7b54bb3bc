#include <gtest/gtest.h>

#include <algorithm>

#include <string>
#include <vector>

#include "vorn-revision/file/stage.hpp"
#include "vorn-revision/util/path/path_order.hpp"

namespace vorn::revision {
namespace {

std::vector<SharedPath> paths(std::vector<std::string> texts) {
  std::vector<SharedPath> out;
  for (const auto& t : texts) out.push_back(SharedPath::from_str(t));
  return out;
}

std::vector<std::string> texts(const std::vector<SharedPath>& list) {
  std::vector<std::string> out;
  for (const auto& p : list) out.emplace_back(p.display());
  return out;
}

TEST(PathSelection, OrderPutsDescendantsRightAfterTheirFolder) {
  std::vector<std::string> order = {"ab", "a.b", "a/y", "a-b", "a", "a/x"};
  std::sort(order.begin(), order.end(),
            [](const std::string& a, const std::string& b) { return path_order(a, b) < 0; });
  EXPECT_EQ(order, (std::vector<std::string>{"a", "a/x", "a/y", "a-b", "a.b", "ab"}));
  EXPECT_EQ(path_order("a", "a"), 0);
  EXPECT_LT(path_order("A", "a"), 0);
}

// Each selection and what remains of it; the stage's own minimizing gives the same, so a
// folder's sibling that sorts between it and its children ("a-b") no longer hides a child.
TEST(PathSelection, NormalizedSelections) {
  struct Case {
    std::vector<std::string> in;
    std::vector<std::string> out;
  };
  const Case cases[] = {
      {{}, {}},
      {{"", "a"}, {}},
      {{"x/y"}, {"x/y"}},
      {{"a", "a/x", "ab"}, {"a", "ab"}},
      {{"a", "a-b", "a/x"}, {"a", "a-b"}},
      {{"a/x", "a-b", "a"}, {"a", "a-b"}},
      {{"q", "q"}, {"q"}},
      {{"a", "a-b/c", "a/b"}, {"a", "a-b/c"}},
      {{"Art/x", "art/y"}, {"Art/x", "Art/y"}},
      {{"Art", "art/y"}, {"Art"}},
      {{"b/c", "B/c/d", "a"}, {"a", "b/c"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(texts(normalize_path_selection(paths(c.in))), c.out)
        << ::testing::PrintToString(c.in);
    if (!c.in.empty() && c.out.size() == 0) continue;  // the stage takes the root before
    EXPECT_EQ(texts(minimize_stage_targets(paths(c.in))), c.out) << ::testing::PrintToString(c.in);
  }
  const auto respelled = normalize_path_selection(paths({"Art/x", "art/y"}));
  EXPECT_EQ(respelled[1].lower(), "art/y");
}

}  // namespace
}  // namespace vorn::revision
