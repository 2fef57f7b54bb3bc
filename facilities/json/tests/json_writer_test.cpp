/*
 * Checks what the JSON writer puts out, against nlohmann::json's own compact dump of the same
 * content or against a literal text. Each test builds its text through a fresh writer, opening and
 * closing containers itself, and compares the whole result, so commas and nesting are checked
 * along with the values.
 */
#include "facilities/json/json_writer.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace fj = facilities::json;

namespace {

// The writer's strings are the parser library's compact, non-ASCII-escaping form, byte for byte.
TEST(JsonWriter, StringsEscapeAsTheParserLibraryDumps) {
  std::vector<std::string> texts = {
      "",
      "plain",
      "d1/f2.txt",
      "\"",
      "\\",
      "a\"b\\c",
      "end\"",
      "\"start",
      "caf\xc3\xa9",
      "\xf0\x9f\x98\x80",
      "del\x7f",
      "x\ny\rz\t",
      "\b\f",
      std::string(1, '\0') + "after",
      "run of text then \x01 and \x1f at the end\x1f",
  };
  std::string every_control;
  for (int c = 0; c < 0x20; ++c) every_control += static_cast<char>(c);
  texts.push_back(every_control);
  for (const auto& text : texts) {
    fj::JsonWriter w;
    ASSERT_TRUE(w.string(text));
    EXPECT_EQ(w.text(), nlohmann::json(text).dump()) << text;
  }
}

// The calls name no comma or colon: the writer has to place them, also around the empty object
// that ends the list.
TEST(JsonWriter, RecordOfKeysNumbersAndNesting) {
  fj::JsonWriter w(4);
  w.begin_object();
  w.key("na\"me");
  (void)w.string("x");
  w.key("max");
  w.number(std::numeric_limits<std::uint64_t>::max());
  w.key("min");
  w.number(std::numeric_limits<std::int64_t>::min());
  w.key("zero");
  w.number(std::uint64_t{0});
  w.key("list");
  w.begin_array();
  w.number(std::int64_t{-1});
  w.boolean(true);
  w.null();
  w.begin_object();
  w.end_object();
  w.end_array();
  w.end_object();
  EXPECT_EQ(w.text(),
            "{\"na\\\"me\":\"x\",\"max\":18446744073709551615,\"min\":-9223372036854775808,"
            "\"zero\":0,\"list\":[-1,true,null,{}]}");
}

// Plain names give the same text as escaped ones, first member or not, also past the depth the
// open-level marks keep inline.
TEST(JsonWriter, PlainKeysAndDeepNestingAsTheParserLibraryDumps) {
  constexpr int kDepth = 40;
  fj::JsonWriter w(4);
  nlohmann::ordered_json expected = nlohmann::ordered_json::object();
  nlohmann::ordered_json* at = &expected;
  for (int level = 0; level < kDepth; ++level) {
    w.begin_object();
    w.plain_key("count_" + std::to_string(level));
    w.number(std::uint64_t(level));
    w.key("label");
    (void)w.string("l" + std::to_string(level));
    w.plain_key("inner");
    (*at)["count_" + std::to_string(level)] = level;
    (*at)["label"] = "l" + std::to_string(level);
    // `inner` is the last member put into its parent, so no later insertion can move it and the
    // pointer stays good.
    at = &((*at)["inner"] = nlohmann::ordered_json::object());
  }
  w.begin_object();
  w.end_object();
  // Closes the kDepth objects of the loop; the empty innermost one is closed already.
  for (int level = 0; level < kDepth; ++level) w.end_object();
  EXPECT_EQ(w.text(), expected.dump());
}

TEST(JsonWriter, InvalidUtf8WritesNothing) {
  fj::JsonWriter w;
  w.begin_array();
  // The refused string must leave no comma behind, or "ok" would not come out as the first
  // element.
  EXPECT_FALSE(w.string("\xff"));
  (void)w.string("ok");
  w.end_array();
  EXPECT_EQ(w.text(), "[\"ok\"]");
}

}  // namespace
