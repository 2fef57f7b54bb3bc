/*
 * Checks the reader's failures, values and limits with fixed inputs, then sets it against Node on
 * generated ones. check() runs a reader over a whole document and gives the failure's text, or an
 * empty string when the document is accepted; the syntax, depth and Node tests use it, while the
 * others call the read methods directly. For the Node test the generator makes 500 documents,
 * which go to a script as hex lines, and the verdicts that come back are compared one by one.
 */
#include "facilities/json/pull_reader.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "testing/temp_dir.hpp"

namespace fj = facilities::json;

namespace {

// Reads one whole document (any value, then the end of the text); the failure's text.
std::string check(std::string_view doc) {
  fj::PullReader reader(doc);
  // skip_value stops right after the value, so end_of_text is needed to refuse `1 2`.
  auto r = reader.skip_value();
  if (r) r = reader.end_of_text();
  return r ? std::string() : reader.text(r.error());
}

std::string nested(int levels, char open, char close) {
  return std::string(levels, open) + std::string(levels, close);
}

// A column counts the bytes of its line up to and including the one at fault. In `[1 2]` the 2 is
// the fourth byte, hence column 4. Where the text ends too early, the column is the number of
// bytes on the last line.
TEST(PullReader, SyntaxFailuresCarryTheirPlace) {
  struct Case {
    std::string doc;
    std::string text;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  ", "EOF while parsing a value at line 1 column 2"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"01", "invalid number at line 1 column 2"},
      {"-x", "invalid number at line 1 column 2"},
      {"1.e3", "invalid number at line 1 column 3"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
      {"\"\\q\"", "invalid escape at line 1 column 3"},
      {"\"\x01\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 2"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"[\n1,\n]", "trailing comma at line 3 column 1"},
      {"1e400", "number out of range at line 1 column 5"},
      {"?", "expected value at line 1 column 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(check(c.doc), c.text) << c.doc;
}

TEST(PullReader, DepthBoundCountsEveryOpenContainer) {
  // With the default bound 127 levels pass and the opening of the 128th fails, before any closing
  // bracket is read.
  EXPECT_EQ(check(nested(127, '[', ']')), "");
  EXPECT_EQ(check(nested(128, '[', ']')), "recursion limit exceeded at line 1 column 128");
  // Objects count as arrays do. Only the first 24 characters, the message without its place, are
  // compared below.
  std::string objects;
  for (int i = 0; i < 128; ++i) objects += "{\"a\":";
  objects += "1" + std::string(128, '}');
  EXPECT_EQ(check(objects).substr(0, 24), "recursion limit exceeded");
  // A reader that starts inside a message counts the levels already open.
  const std::string two = nested(2, '[', ']');
  // With 126 of 127 levels taken, the outer array still fits and the inner one does not.
  fj::PullReader inner(two, 127, 126);
  EXPECT_FALSE(inner.skip_value());
}

TEST(PullReader, StringsAndNumbers) {
  // The long numbers stand at the edges of the integer kinds: the largest unsigned value and the
  // one above it, the smallest signed value and the one below it.
  fj::PullReader r(
      "\"a\\u0000b\\ud83d\\ude00\\n\" 18446744073709551615 -9223372036854775808 "
      "18446744073709551616 -0 1.5 -9223372036854775809");
  ASSERT_EQ(r.peek(), '"');
  auto s = r.read_string();
  ASSERT_TRUE(s);
  // The length is given because the string holds a zero byte: one byte each for a, NUL, b and the
  // newline, and four for the decoded surrogate pair, make eight.
  EXPECT_EQ(*s, std::string("a\0b\xF0\x9F\x98\x80\n", 8));
  auto next = [&] {
    // read_number does not skip whitespace, so the peek moves the cursor to the number.
    r.peek();
    auto n = r.read_number();
    EXPECT_TRUE(n);
    return *n;
  };
  auto n = next();
  EXPECT_EQ(n.kind, fj::JsonNumber::Kind::Unsigned);
  EXPECT_EQ(n.unsigned_value, UINT64_MAX);
  n = next();
  EXPECT_EQ(n.kind, fj::JsonNumber::Kind::Negative);
  EXPECT_EQ(n.negative_value, INT64_MIN);
  // 2^64 no longer fits an unsigned integer and -0 would lose its sign as one, so both are read as
  // floats.
  EXPECT_EQ(next().kind, fj::JsonNumber::Kind::Float);
  EXPECT_EQ(next().kind, fj::JsonNumber::Kind::Float);
  EXPECT_EQ(fj::describe_number(next()), "floating point `1.5`");
  EXPECT_EQ(next().kind, fj::JsonNumber::Kind::Float);
  EXPECT_EQ(fj::describe_float(5), "floating point `5.0`");
  EXPECT_EQ(fj::describe_string("a\"b\\\n"), "string \"a\\\"b\\\\\\n\"");
}

// A plain run is scanned by whole words: a byte that ends it is found at every place in and
// around a word, in a string that starts at every place in its word.
TEST(PullReader, EveryByteThatEndsAPlainRunIsFoundWhereverItStands) {
  struct Stop {
    std::string bytes;     // what stands at the place
    std::string expected;  // the string read, with "<rest>" for what follows the place
    std::string error;     // else the failure's text, without its place
  } stops[] = {
      {"\"", "", ""},  // the closing quote: the string ends at the place
      {"\\n", "\n<rest>", ""},
      {"\\\"", "\"<rest>", ""},
      {"\x1f", "", "control character (\\u0000-\\u001F) found while parsing a string"},
      {std::string(1, '\0'), "",
       "control character (\\u0000-\\u001F) found while parsing a string"},
      {"\xc3\xa9", "\xc3\xa9<rest>", ""},
      {"\x80", "", "invalid unicode code point"},
      {"\xff", "", "invalid unicode code point"},
  };
  // Eleven bytes, so the scan after a stop takes one whole word and then a tail.
  const std::string rest = "tail bytes!";
  // `lead` shifts where the string starts, and `before` puts the stop in the first, second or
  // third word of the run.
  for (int lead = 0; lead < 8; ++lead)
    for (int before = 0; before < 20; ++before)
      for (const auto& stop : stops) {
        const std::string head(static_cast<std::size_t>(before), 'a');
        const std::string doc = std::string(static_cast<std::size_t>(lead), ' ') + "\"" + head +
                                stop.bytes + rest + "\"";
        fj::PullReader r(doc);
        ASSERT_EQ(r.peek(), '"');
        auto s = r.read_string();
        const std::string where = "lead " + std::to_string(lead) + ", " + std::to_string(before) +
                                  " before, stop " + std::to_string(&stop - stops);
        if (!stop.error.empty()) {
          ASSERT_FALSE(s) << where;
          EXPECT_EQ(s.error().message, stop.error) << where;
          // The spaces, the opening quote, the plain bytes and the bad byte itself are consumed by
          // then: with no lead and nothing before the stop the offset is 2.
          EXPECT_EQ(s.error().offset, lead + 2 + head.size()) << where;
          continue;
        }
        ASSERT_TRUE(s) << where << ": " << s.error().message;
        std::string expected = head + stop.expected;
        if (const auto at = expected.find("<rest>"); at != std::string::npos)
          expected.replace(at, 6, rest);
        EXPECT_EQ(*s, expected) << where;
      }
}

TEST(PullReader, CaptureKeepsTheValueBytes) {
  fj::PullReader r(" {\"a\": [1, {\"b\":null}], \"c\":\"x\"} ,");
  auto v = r.capture_value();
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, "{\"a\": [1, {\"b\":null}], \"c\":\"x\"}");
  EXPECT_EQ(r.depth(), 0);
}

// Random documents, well formed and then broken by a mutation, which Node's JSON.parse must
// accept or refuse exactly as the reader does. Node has no depth bound and reads 1e400 as
// Infinity, so documents stay shallow and exponents small.
class Generator {
 public:
  explicit Generator(unsigned seed) : rng_(seed) {}

  std::string document() {
    std::string out;
    value(out, 0);
    // Whitespace goes around the text after the mutation, so the change is made in the value and
    // not in this padding.
    if (pick(4) == 0) mutate(out);
    if (pick(3) == 0) out = " \n\t" + out + "\r\n";
    return out;
  }

 private:
  // Taking the remainder of the engine's output, rather than a library distribution, gives the
  // same documents for a seed on any standard library.
  int pick(int n) { return static_cast<int>(rng_() % static_cast<unsigned>(n)); }

  void string(std::string& out) {
    // Each piece is a whole escape or a whole UTF-8 sequence, so a joined string is valid until
    // mutate breaks it.
    static const char* pieces[] = {"a",        "Z9",           " ",
                                   "\\n",      "\\\"",         "\\\\",
                                   "\\/",      "\\u00e9",      "\\ud83d\\ude00",
                                   "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80",
                                   "\\t",      "\\b\\f\\r"};
    out += '"';
    for (int i = pick(5); i > 0; --i) out += pieces[pick(std::size(pieces))];
    out += '"';
  }

  void number(std::string& out) {
    // The long ones lie around the 64-bit limits, where the reader changes from integer to float;
    // both sides must accept them all the same.
    static const char* numbers[] = {"0",
                                    "-0",
                                    "7",
                                    "-12",
                                    "3.25",
                                    "1e5",
                                    "-2.5E-3",
                                    "1E+2",
                                    "18446744073709551615",
                                    "18446744073709551616",
                                    "-9223372036854775808",
                                    "123456789012345678901234567890"};
    out += numbers[pick(std::size(numbers))];
  }

  void value(std::string& out, int depth) {
    // From depth 7 on only the first five kinds, the scalars, are drawn, so a document is built
    // with at most seven containers open at once, far from the depth bound.
    const int kind = depth > 6 ? pick(5) : pick(7);
    auto ws = [&] {
      if (pick(4) == 0) out += " \n\t\r"[pick(4)];
    };
    switch (kind) {
      case 0:
        out += "null";
        break;
      case 1:
        out += pick(2) ? "true" : "false";
        break;
      case 2:
      case 3:
        string(out);
        break;
      case 4:
        number(out);
        break;
      case 5: {
        out += '[';
        for (int i = pick(4), first = 1; i > 0; --i, first = 0) {
          if (!first) out += ',';
          ws();
          value(out, depth + 1);
          ws();
        }
        out += ']';
        break;
      }
      default: {
        out += '{';
        // Names may repeat, which neither side refuses.
        for (int i = pick(4), first = 1; i > 0; --i, first = 0) {
          if (!first) out += ',';
          ws();
          string(out);
          ws();
          out += ':';
          value(out, depth + 1);
        }
        out += '}';
      }
    }
  }

  // Erases, inserts or overwrites at one random place. The result may still be valid JSON, for
  // example when one digit replaces another, so a mutated document cannot be taken for a broken
  // one.
  void mutate(std::string& out) {
    static const char* inserts[] = {",", "]", "}", "[",    "{",    ":",    "\"", "\\", "0",   "-",
                                    ".", "e", "x", "\x01", "\xff", "\xc3", " ",  "n",  "tru", "1"};
    if (out.empty()) return;
    const std::size_t at = rng_() % out.size();
    switch (pick(3)) {
      case 0:
        out.erase(at, 1);
        break;
      case 1:
        out.insert(at, inserts[pick(std::size(inserts))]);
        break;
      default:
        out[at] = inserts[pick(std::size(inserts))][0];
    }
  }

  std::mt19937 rng_;
};

std::string hex_of(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

TEST(PullReader, AcceptsWhatNodeAcceptsOnGeneratedDocuments) {
  if (std::system("command -v node >/dev/null 2>&1") != 0) GTEST_SKIP() << "node is not installed";
  testing_support::TempDir dir("json-oracle");
  Generator gen(20240601);
  std::vector<std::string> docs;
  std::string lines;
  for (int i = 0; i < 500; ++i) {
    docs.push_back(gen.document());
    // Hex keeps each document on a line of its own, as documents can hold newlines and bytes that
    // are not UTF-8.
    lines += hex_of(docs.back()) + "\n";
  }
  const auto input = dir.write("docs.txt", lines);
  // Each document is passed as bytes; a document that is not UTF-8 is refused (Node would
  // replace the bytes and accept it).
  const auto script = dir.write("oracle.js", R"(
const fs = require('fs');
const lines = fs.readFileSync(process.argv[2], 'utf8').split('\n').filter(l => l.length > 0);
const dec = new TextDecoder('utf-8', {fatal: true});
let out = '';
for (const l of lines) {
  let ok = 1;
  try { JSON.parse(dec.decode(Buffer.from(l, 'hex'))); } catch (e) { ok = 0; }
  out += ok;
}
process.stdout.write(out);
)");
  const std::string command = "node " + script.string() + " " + input.string();
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string verdicts;
  char buffer[1024];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) verdicts.append(buffer, n);
  // A script that fails as a whole must not be taken for refusals. The size check after it lets
  // verdict i stand for document i.
  ASSERT_EQ(::pclose(pipe), 0);
  ASSERT_EQ(verdicts.size(), docs.size());
  int refused = 0;
  for (std::size_t i = 0; i < docs.size(); ++i) {
    const std::string ours = check(docs[i]);
    if (!ours.empty()) ++refused;
    // Node keeps a lone surrogate escape as it is; the reader wants UTF-8 and refuses it.
    if (ours.find("surrogate") != std::string::npos || ours.find("hex escape") != std::string::npos)
      continue;
    EXPECT_EQ(ours.empty(), verdicts[i] == '1') << docs[i] << " -> " << ours;
  }
  // The mutations break a fair share of the documents.
  EXPECT_GT(refused, 40);
  // Below 400 of 500, so that a fair number of accepted documents is compared as well.
  EXPECT_LT(refused, 400);
}

}  // namespace
