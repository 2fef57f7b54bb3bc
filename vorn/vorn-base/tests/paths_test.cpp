/*
 * Checks slicing of shared text by byte offsets and the handling of slash-separated paths. Broken
 * slice bounds are expected to end the process instead of giving an error result.
 */
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>

#include "vorn-base/path_slice.hpp"
#include "vorn-base/paths.hpp"

namespace vorn::base {
namespace {

TEST(PathSlice, Table) {
  auto text = std::make_shared<const std::string>("a/\xC3\xBC");  // a/ü
  struct Case {
    std::uint64_t start, end;
    std::string expected;
  };
  // Offsets count bytes and end is exclusive; the last letter takes bytes 2 and 3, so 2 to 4 is
  // that letter alone.
  const Case cases[] = {{1, 1, ""}, {0, 4, "a/\xC3\xBC"}, {2, 4, "\xC3\xBC"}, {0, 1, "a"}};
  for (const Case& c : cases) EXPECT_EQ(path_slice({text, c.start, c.end}), c.expected);
  std::ostringstream out;
  out << PathSlice{text, 2, 4};
  EXPECT_EQ(out.str(), "\xC3\xBC");
}

TEST(PathSliceDeathTest, BrokenBoundsEndTheProcess) {
  // Other tests leave runtime threads behind; a forked child must not inherit them.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto text = std::make_shared<const std::string>("a/\xC3\xBC");
  // 3 falls between the two bytes of the last letter, 2 to 1 runs backwards, and 5 lies past the 4
  // bytes of text.
  EXPECT_DEATH(path_slice({text, 3, 4}), "not a char boundary");
  EXPECT_DEATH(path_slice({text, 2, 1}), "not a char boundary");
  EXPECT_DEATH(path_slice({text, 0, 5}), "out of bounds");
}

TEST(Paths, LastComponent) {
  EXPECT_EQ(path_last_component("a/b/c.txt"), "c.txt");
  EXPECT_EQ(path_last_component("file"), "file");
  EXPECT_EQ(path_last_component(""), "");
  // A trailing slash leaves an empty last component.
  EXPECT_EQ(path_last_component("dir/"), "");
  EXPECT_EQ(path_last_component("/root"), "root");
}

TEST(Paths, ComponentCount) {
  EXPECT_EQ(path_component_count("a/b/c"), 3u);
  EXPECT_EQ(path_component_count("abc"), 1u);
  // The count is the number of slashes plus one, so empty text counts as one and a trailing slash
  // adds one.
  EXPECT_EQ(path_component_count(""), 1u);
  EXPECT_EQ(path_component_count("a/"), 2u);
}

TEST(Paths, JoinOwned) {
  EXPECT_EQ(path_join_owned("/a/b", "c"), std::filesystem::path("/a/b/c"));
  EXPECT_EQ(path_join_owned("/a/b/", "c"), std::filesystem::path("/a/b/c"));
  // An empty base adds no leading slash.
  EXPECT_EQ(path_join_owned("", "c"), std::filesystem::path("c"));
  // A component with a leading "/" stays below the base instead of replacing it.
  EXPECT_EQ(path_join_owned("/a", "/etc/passwd"), std::filesystem::path("/a/etc/passwd"));
}

}  // namespace
}  // namespace vorn::base
