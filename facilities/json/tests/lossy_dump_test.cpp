/*
 * Compares dump_lossy with nlohmann::json's own dump under its replacing error handler, byte for
 * byte, in both the plain and the ASCII form. The inputs are a shared list of awkward texts, a
 * document built around them, random bytes, and single special bytes at each offset;
 * expect_library_text does the comparing. Two tests stand apart: very deep nesting is checked
 * against a text built by hand, and holds_invalid_utf8 against whether the library's strict dump
 * throws.
 */
#include "facilities/json/lossy_dump.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

namespace fj = facilities::json;

namespace {

// Texts that take every way through the writer: plain runs, each escape, non-ASCII and DEL
// (escaped only in the ASCII form), and byte sequences that are not UTF-8 (replaced).
std::vector<std::string> texts() {
  std::vector<std::string> out = {
      "",
      "plain",
      "refs/heads/feature/x",
      "a\"b\\c/d",
      "x\ny\rz\t\b\f",
      std::string(1, '\0') + "after",
      "\x01\x1f",
      "del\x7f",
      "caf\xc3\xa9",
      "\xe2\x82\xac",
      "\xf0\x9f\x98\x80 and \xf4\x8f\xbf\xbf",
      "\xff",
      "lone \x80 continuation",
      "cut at the end \xe2\x82",
      "cut \xe2\x82 in the middle",
      "overlong \xc0\xaf",
      "surrogate \xed\xa0\x80",
      "above \xf4\x90\x80\x80",
      "\xc3\xa9\xff\xc3",
  };
  // The bytes from 0x80 up come in rising order, so no lead byte is followed by a continuation
  // byte and all of them are invalid.
  std::string every_byte;
  for (int c = 0; c < 256; ++c) every_byte += static_cast<char>(c);
  out.push_back(every_byte);
  return out;
}

template <class Json>
Json sample_document() {
  Json doc = Json::object();
  Json list = Json::array();
  for (const auto& t : texts()) {
    list.push_back(t);
    Json record = Json::object();
    // The text serves as a name as well as a value, since names are escaped and repaired too.
    record[t] = t;
    record["n"] = t.size();
    list.push_back(record);
  }
  doc["texts"] = list;
  doc["empty object"] = Json::object();
  doc["empty array"] = Json::array();
  doc["nested"] = Json::array({Json::array(), Json::object(), Json::array({Json::array({1})})});
  doc["int max"] = std::numeric_limits<std::int64_t>::max();
  doc["int min"] = std::numeric_limits<std::int64_t>::min();
  doc["unsigned max"] = std::numeric_limits<std::uint64_t>::max();
  doc["zero"] = 0;
  // The library writes NaN and infinity as null, and keeps the sign of -0.0.
  doc["floats"] = Json::array({0.0, -0.0, 1.0, 0.1, 1.5e300, -2.25e-300, 1e21, 123456789.125,
                               std::numeric_limits<double>::quiet_NaN(),
                               std::numeric_limits<double>::infinity()});
  doc["flags"] = Json::array({true, false, nullptr});
  // The library writes a binary value as an object with the byte numbers and the subtype, which is
  // null when none was set.
  doc["bytes"] = Json::binary({1, 2, 255});
  doc["bytes with subtype"] = Json::binary({}, 7);
  return doc;
}

template <class Json>
void expect_library_text(const Json& value) {
  for (bool ascii : {false, true}) {
    // An indent of -1 asks for the compact form on one line.
    EXPECT_EQ(fj::dump_lossy(value, ascii),
              value.dump(-1, ' ', ascii, Json::error_handler_t::replace))
        << "ascii " << ascii;
  }
}

TEST(LossyDump, DocumentsAreTheLibrarysTextByteForByte) {
  // nlohmann::json sorts its members by name and ordered_json keeps the order of insertion, so the
  // same content can give two different texts.
  expect_library_text(sample_document<nlohmann::json>());
  expect_library_text(sample_document<nlohmann::ordered_json>());
  for (const auto& t : texts()) {
    expect_library_text(nlohmann::json(t));
    expect_library_text(nlohmann::ordered_json(t));
  }
  expect_library_text(nlohmann::json(nullptr));
  expect_library_text(nlohmann::json(-7));
  expect_library_text(nlohmann::json(2.5));
  expect_library_text(nlohmann::json::object());
  expect_library_text(nlohmann::json::array());
}

// Random byte strings, mostly near-ASCII, as names and values: the replacement of bad
// sequences is the library's wherever they stand.
TEST(LossyDump, RandomBytesAreReplacedAsTheLibraryReplacesThem) {
  std::mt19937 random(66);
  std::uniform_int_distribution<int> length(0, 40);
  std::uniform_int_distribution<int> byte(0, 255);
  std::uniform_int_distribution<int> kind(0, 3);
  nlohmann::ordered_json doc = nlohmann::ordered_json::array();
  for (int i = 0; i < 2000; ++i) {
    std::string s;
    // About one byte in four is drawn from all 256 values; the others are small letters.
    for (int n = length(random); n > 0; --n)
      s += static_cast<char>(kind(random) == 0 ? byte(random) : 'a' + byte(random) % 26);
    nlohmann::ordered_json record = nlohmann::ordered_json::object();
    record[s] = s;
    doc.push_back(record);
  }
  expect_library_text(doc);
}

// Each byte that needs attention at each place of a text longer than the writer's eight-byte
// steps.
TEST(LossyDump, SpecialBytesAtEveryPlace) {
  nlohmann::ordered_json doc = nlohmann::ordered_json::array();
  for (const char special : {'\0', '\x1f', '\n', '"', '\\', '\x7f', '\x80', '\xc3', '\xff'}) {
    // Nineteen bytes are two steps of eight and three left over, so the special byte falls at each
    // place of a step and in the tail.
    for (std::size_t at = 0; at < 19; ++at) {
      std::string s(19, 'a');
      s[at] = special;
      doc.push_back(s);
      // C3 alone is a cut sequence; followed by A9 it is a whole one, and with `at` 7 the pair
      // straddles the edge between two steps.
      if (special == '\xc3' && at + 1 < s.size()) {
        s[at + 1] = '\xa9';
        doc.push_back(s);
      }
    }
  }
  expect_library_text(doc);
}

// Nesting far deeper than a thread's stack could follow by recursion is written all the same.
TEST(LossyDump, DeepNestingIsWrittenWithoutRecursion) {
  constexpr int kDepth = 200000;
  nlohmann::json doc = nlohmann::json::array();
  nlohmann::json* inner = &doc;
  for (int i = 0; i < kDepth; ++i) {
    inner->push_back(nlohmann::json::object());
    // Each turn adds one array and one object, so two turns give [{"k":[{"k":[]}]}].
    inner = &(*inner)[0]["k"];
    *inner = nlohmann::json::array();
  }
  const std::string text = fj::dump_lossy(doc);
  std::string expected;
  for (int i = 0; i < kDepth; ++i) expected += "[{\"k\":";
  expected += "[]";
  for (int i = 0; i < kDepth; ++i) expected += "}]";
  EXPECT_EQ(text, expected);
}

TEST(LossyDump, InvalidUtf8IsFoundWhereThePlainDumpThrows) {
  for (const auto& t : texts()) {
    nlohmann::ordered_json as_value = nlohmann::ordered_json::array();
    as_value.push_back(nlohmann::ordered_json::object());
    as_value[0]["k"] = t;
    nlohmann::json as_name = nlohmann::json::object();
    as_name[t] = 1;
    bool value_throws = false, name_throws = false;
    try {
      (void)as_value.dump();
    } catch (const nlohmann::json::exception&) {
      value_throws = true;
    }
    try {
      (void)as_name.dump();
    } catch (const nlohmann::json::exception&) {
      name_throws = true;
    }
    EXPECT_EQ(fj::holds_invalid_utf8(as_value), value_throws) << t;
    EXPECT_EQ(fj::holds_invalid_utf8(as_name), name_throws) << t;
  }
  // The floats hold no string at all, while the whole document has the broken texts as names and
  // values.
  EXPECT_FALSE(fj::holds_invalid_utf8(sample_document<nlohmann::json>()["floats"]));
  EXPECT_TRUE(fj::holds_invalid_utf8(sample_document<nlohmann::json>()));
}

}  // namespace
