/*
 * Checks the JSON text made for metadata entries against the same objects dumped by the JSON
 * library. One test compares single payloads for each kind of value; the other sends a whole
 * record through an execution context and captures the events. Comparison is by exact text, so key
 * order, spacing and escapes all count.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "vorn-error-set/address_text.hpp"
#include "vorn-revision/commit/pipeline_metadata_events.hpp"
#include "vorn-revision/execution_context.hpp"

// The "metadata" records of a record's entries: each kind of value tagged by its name, texts
// with the JSON library's escapes, a stray byte replaced as that library replaces it.
namespace vorn::revision {
namespace {

namespace es = error_set;
using ojson = nlohmann::ordered_json;

// The ordered type keeps "tagName" ahead of "data"; the library's default object type would sort
// them the other way.
ojson tagged(const char* tag, ojson data) {
  return ojson{{"tagName", tag}, {"data", std::move(data)}};
}

// An indent of -1 gives one compact line, false leaves non-ASCII text unescaped, and the replace
// handler turns invalid UTF-8 into U+FFFD where the default handler would throw.
std::string library_form(const std::string& key, const ojson& value) {
  return ojson{{"key", key}, {"value", value}}.dump(-1, ' ', false,
                                                    ojson::error_handler_t::replace);
}

TEST(MetadataEvents, EveryKindIsWrittenAsTheLibraryWritesIt) {
  es::Address address;
  address.hash.bytes.fill(0xab);
  address.context.bytes.fill(0x01);
  es::Hash hash;
  hash.bytes.fill(0x5c);
  // The spaces after the hex escapes matter: such an escape takes every hex digit that follows, so
  // "\x07" directly before "del" would swallow the "de".
  const std::string escapes =
      "tab\t nl\n cr\r q\" bs\\ bell\x07 del\x7f e\xc3\xa9 \xf0\x9f\x98\x80";
  const std::string stray = "bad \xff byte";
  struct Case {
    std::string key;
    MetadataValue value;
    ojson expected;
  };
  // The 16-byte value lists three bytes and the rest are zero, hence "0102fe" and 26 zeros, 32
  // digits in all. The timestamp is the largest 64-bit value, which a signed integer or a double
  // could not hold exactly. In the blob, bytes 0, 1, 2 encode as "AAEC" and the lone 255 as
  // "/w==". The key with a control character, a quote and a stray byte shows that keys are escaped
  // like values.
  const std::vector<Case> cases = {
      {"address", address, tagged("address", es::address_to_text(address))},
      {"yes", true, tagged("boolean", true)},
      {"no", false, tagged("boolean", false)},
      {"branch", std::array<std::uint8_t, 16>{1, 2, 0xfe},
       tagged("context", "0102fe" + std::string(26, '0'))},
      {"hash", hash, tagged("hash", es::hash_to_text(hash))},
      {"timestamp", std::uint64_t{18446744073709551615u}, tagged("numeric", 18446744073709551615u)},
      {"zero", std::uint64_t{0}, tagged("numeric", 0u)},
      {"message", escapes, tagged("string", escapes)},
      {"empty", std::string(), tagged("string", "")},
      {"stray", stray, tagged("string", stray)},
      {"k\x01\"\xff", std::string("v"), tagged("string", "v")},
      {"blob", std::vector<std::uint8_t>{0, 1, 2, 255}, tagged("binary", "AAEC/w==")},
      {"none", std::vector<std::uint8_t>{}, tagged("binary", "")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(metadata_event_payload(MetadataEntry{c.key, {}, c.value}),
              library_form(c.key, c.expected));
  }
}

TEST(MetadataEvents, ARecordSendsOneEventPerEntryInItsOrder) {
  MetadataBytes record;
  ASSERT_TRUE(metadata_set_text(record, "message", "line \"one\"\n"));
  ASSERT_TRUE(metadata_set_u64(record, "timestamp", 42));
  ASSERT_TRUE(metadata_set_text(record, "author", "\xc3\xa9ve"));
  // An entry of an unknown kind is left out.
  ASSERT_TRUE(metadata_blob_set(record, "odd", std::vector<std::uint8_t>{1}, 77));
  auto context = std::make_shared<ExecutionContext>();
  std::vector<std::pair<std::string, std::string>> sent;
  context->emit = [&](std::string_view name, std::string_view payload) {
    sent.emplace_back(name, payload);
  };
  with_execution_context(context, [&] { emit_metadata_events(record); });
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"metadata", library_form("message", tagged("string", "line \"one\"\n"))},
      {"metadata", library_form("timestamp", tagged("numeric", 42u))},
      {"metadata", library_form("author", tagged("string", "\xc3\xa9ve"))},
  };
  // Three events from four entries, in the order they were set; sorting by key would have put
  // "author" first.
  EXPECT_EQ(sent, expected);
}

}  // namespace
}  // namespace vorn::revision
