/*
 * Feeds JSON text to the two selection readers and compares either the parsed selection or the
 * exact error text. The highlight reader's result holds a commit selection plus an optional
 * filter, so its cases cover mainly what the filter adds. The last test checks the wording for an
 * unknown word on its own, and the first meets the same wording coming out of a reader.
 */
#include <gtest/gtest.h>

#include "desktop/selection.hpp"

namespace {

using namespace desktop;
using nlohmann::json;

// A selection also parses from an array with the mode first and the fields after it. The mode is
// not counted in the length, which is why `["paths"]` is reported as length 0.
TEST(CommitSelectionReader, FormsAndFailures) {
  struct Case {
    const char* json_text;
    // Decides which checks run: when it is set, `error` is null and unused.
    std::optional<CommitSelection> ok;
    const char* error;
  } cases[] = {
      {R"({"mode":"paths","paths":[]})", PathsSelection{}, nullptr},
      {R"({"mode":"all","excluded":[]})", AllSelection{}, nullptr},
      {R"({"mode":"paths","paths":["a","b"]})", PathsSelection{{"a", "b"}}, nullptr},
      {R"({"mode":"all","excluded":[],"paths":["a"]})", AllSelection{}, nullptr},
      {R"(["all",["x"]])", AllSelection{{"x"}}, nullptr},
      {R"({"mode":"all"})", std::nullopt, "missing field `excluded`"},
      {R"({"paths":["a"]})", std::nullopt, "missing field `mode`"},
      {R"({"mode":"All","excluded":[]})", std::nullopt,
       "unknown variant `All`, expected `paths` or `all`"},
      {R"({"mode":3,"excluded":[]})", std::nullopt,
       "invalid type: integer `3`, expected variant identifier"},
      {R"({"mode":"paths","paths":[1]})", std::nullopt,
       "invalid type: integer `1`, expected a string"},
      {R"("paths")", std::nullopt,
       "invalid type: string \"paths\", expected internally tagged enum CommitSelection"},
      {R"(["paths"])", std::nullopt,
       "invalid length 0, expected struct variant CommitSelection::Paths with 1 element"},
  };
  for (const auto& c : cases) {
    auto got = read_commit_selection(json::parse(c.json_text));
    if (c.ok) {
      ASSERT_TRUE(got) << c.json_text << ": " << got.error();
      EXPECT_EQ(*got, *c.ok) << c.json_text;
    } else {
      ASSERT_FALSE(got) << c.json_text;
      EXPECT_EQ(got.error(), c.error);
    }
  }
}

TEST(HighlightSelectionReader, FilterBesideTheSelection) {
  auto plain = read_highlight_selection(json::parse(R"({"mode":"paths","paths":["a"]})"));
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->filter);
  // A null filter must compare equal to an absent one.
  auto null_filter =
      read_highlight_selection(json::parse(R"({"mode":"paths","paths":["a"],"filter":null})"));
  ASSERT_TRUE(null_filter);
  EXPECT_EQ(*null_filter, *plain);
  auto with =
      read_highlight_selection(json::parse(R"({"filter":"*.png","mode":"all","excluded":["b"]})"));
  ASSERT_TRUE(with);
  EXPECT_EQ(with->filter, "*.png");
  EXPECT_EQ(with->selection, CommitSelection(AllSelection{{"b"}}));
  EXPECT_EQ(
      read_highlight_selection(json::parse(R"({"mode":"all","excluded":[],"filter":1})")).error(),
      "invalid type: integer `1`, expected a string");
  // The array form stops at the commit selection; here even an empty array is refused by its type.
  EXPECT_EQ(read_highlight_selection(json::array()).error(),
            "invalid type: sequence, expected struct HighlightSelection");
}

TEST(UnknownVariantText, ListsTheWordsInTheReadersStyle) {
  // A single word stands alone, while three are introduced by "one of".
  EXPECT_EQ(unknown_variant_text("x", {"a"}), "unknown variant `x`, expected `a`");
  EXPECT_EQ(unknown_variant_text("x", {"always", "older_than_one_week", "never"}),
            "unknown variant `x`, expected one of `always`, `older_than_one_week`, `never`");
}

}  // namespace
