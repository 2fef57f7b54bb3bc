// The 47 records of the storage families (server notifications, shared stores and link
// staging, storage and mutable-storage items, store maintenance, revision trees; tags 183 to
// 229), checked by one driver built from their rows: every case runs tag first, data first
// and as an array of the reply message (event_case_run.hpp). The particular cases of these
// records follow in a table.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "event_case_run.hpp"
#include "event_decode_check.hpp"
#include "facilities/runtime/channel.hpp"
#include "vorn-notification/client.hpp"
#include "vorn-revision/execution_context.hpp"
#include "vorn/event/codec.hpp"
#include "vorn/event/envelope.hpp"
#include "vorn/event/storage_rows.hpp"
#include "vorn/notification/notification.pb.h"

namespace {

namespace ve = vorn::event;
namespace vb = vorn::base;
using event_cases::Case;
using event_cases::run;

// Both ends are inclusive, so 229 - 183 + 1 gives the 47 shapes that the first test counts. A
// record added at either end needs its bound, that count and the pinned names changed together.
constexpr std::uint32_t kFirstTag = 183;
constexpr std::uint32_t kLastTag = 229;

// Adds the quotes without escaping, so text holding a quote or backslash must arrive already
// escaped, as the Text sample does.
std::string quoted(const std::string& text) { return "\"" + text + "\""; }

// 64 lower-case hex digits, that is 32 bytes. Lower case matters because the encoder writes hex
// that way, which lets one text serve both as input and as expected output.
const std::string kHashText = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
// 32 lower-case hex digits for 16 bytes. Joined after a hash with a dash it forms an address.
const std::string kIdText = "00112233445566778899aabbccddeeff";

// A valid value of each kind, written as the encoder writes it.
std::string sample(const ve::FieldRow& f) {
  using ve::Kind;
  // The unsigned samples are too large for the next narrower width: 513 exceeds 255, 70000 exceeds
  // 65535 and 5000000000 exceeds 4294967295. A field read or written at too small a width
  // therefore fails its round trip.
  switch (f.kind) {
    case Kind::U8:
      return "7";
    case Kind::U16:
      return "513";
    case Kind::U32:
      return "70000";
    case Kind::U64:
    case Kind::Usize:
      return "5000000000";
    case Kind::I32:
      return "-3";
    case Kind::I64:
      return "-5";
    case Kind::Bool:
      return "true";
    // After C++ unescaping this holds a backslash, a quote and an x behind the t, which JSON reads
    // as t"x. The round trip thus covers both undoing and redoing an escape.
    case Kind::Text:
      return quoted("t\\\"x");
    case Kind::Hash:
      return quoted(kHashText);
    case Kind::Id:
      return quoted(kIdText);
    case Kind::Address:
      return quoted(kHashText + "-" + kIdText);
    // The two hashes differ, so a decoder or encoder that swapped the pair would not give back the
    // same text.
    case Kind::ParentPair:
      return "[" + quoted(kHashText) + "," + quoted(std::string(64, 'f')) + "]";
    // Exactly sixteen numbers, ending in 255 to reach the top of the byte range.
    case Kind::Bytes16:
      return "[0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,255]";
    case Kind::TextList:
      return R"(["a","b c"])";
    case Kind::ByteList:
      return "[0,1,255]";
    case Kind::RecordList:
      return "[]";
    case Kind::Record:
      return R"({"flags":1,"size_payload":2,"size_content":3})";
    // Takes the last name of the row's own value set, so the sample follows the table when names
    // are added. It needs f.values to be set and its list of names not to be empty.
    case Kind::ValueSet:
      return quoted(std::string(f.values->names.back()));
    case Kind::Tagged:
      return R"({"tagName":"string","data":"v"})";
    // A placeholder that keeps values in step with keys. The generated cases skip records with
    // this kind, so it is not decoded there.
    case Kind::ByteView:
      return "[]";
  }
  // Reached only when the kind matches none of the cases above. A newly added kind needs its own
  // case, or its field is sampled as null.
  return "null";
}

// A value of the wrong kind for each field, and the failure it gives (without its place).
std::pair<std::string, std::string> wrong(const ve::FieldRow& f) {
  using ve::Kind;
  // The wording separates two faults. A JSON value of another sort is an "invalid type", as with
  // 1.5 for a u64, while an integer outside the range is an "invalid value", as with -5 for a u32.
  switch (f.kind) {
    case Kind::U8:
      return {"true", "invalid type: boolean `true`, expected u8"};
    case Kind::U16:
      return {"\"1\"", "invalid type: string \"1\", expected u16"};
    case Kind::U32:
      return {"-5", "invalid value: integer `-5`, expected u32"};
    case Kind::U64:
      return {"1.5", "invalid type: floating point `1.5`, expected u64"};
    case Kind::I64:
      return {"null", "invalid type: unit value, expected i64"};
    case Kind::Text:
      return {"7", "invalid type: integer `7`, expected a string"};
    case Kind::Hash:
    case Kind::Id:
      return {"[1]", "invalid type: sequence, expected a hex string or byte buffer"};
    case Kind::Address:
      return {"true", "invalid type: boolean `true`, expected address format <64 hex>-<32 hex>"};
    case Kind::TextList:
    case Kind::ByteList:
      return {R"("x")", "invalid type: string \"x\", expected a sequence"};
    case Kind::ParentPair:
      return {R"("x")", "invalid type: string \"x\", expected an array of length 2"};
    case Kind::Record:
      return {"7", "invalid type: integer `7`, expected struct Fragment"};
    // An empty value tells the generated test to add no wrong-type case for this field. Kinds such
    // as Bool, ValueSet and Tagged end here.
    default:
      return {};
  }
}

// One record prepared for building JSON. The keys and values run parallel to row->fields, so one
// index names the same field in all three. The row is borrowed from the event table and is not
// owned here.
struct Shape {
  const ve::RecordRow* row;
  std::string tag;
  std::vector<std::string> keys, values;

  // {"k":v,...} of the fields at `order`, with `replace` applied to one position.
  std::string object(const std::vector<std::size_t>& order, std::size_t at = SIZE_MAX,
                     const std::string& value = "", const std::string& key = "") const {
    // The position `at` is a field's index in the table, not its place in `order`, and the default
    // SIZE_MAX matches no field. Once `at` matches, `value` is written even when empty, so a
    // caller that only renames a key must pass the field's own value too. An empty `key` keeps the
    // original name.
    std::string out = "{";
    for (std::size_t i : order) {
      // The text is longer than the opening brace only after a field has been written, so the
      // first field gets no comma whichever index it has.
      if (out.size() > 1) out += ",";
      out += quoted(i == at && !key.empty() ? key : keys[i]) + ":" + (i == at ? value : values[i]);
    }
    return out + "}";
  }
  // The positions 0 to n-1. The test derives its other arrangements from this list by reversing it
  // or erasing one entry.
  std::vector<std::size_t> in_order() const {
    std::vector<std::size_t> order(keys.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    return order;
  }
  // A count above the number of fields wraps round to the first values, so array(n + 2) on three
  // fields a, b, c gives [a,b,c,a,b]. A count of zero gives [] without touching the modulo, but a
  // larger count needs at least one field to avoid dividing by zero.
  std::string array(std::size_t count) const {
    std::string out = "[";
    for (std::size_t i = 0; i < count; ++i) out += (i ? "," : "") + values[i % values.size()];
    return out + "]";
  }
  std::string expecting() const { return "struct " + std::string(row->name); }
  // The count is the record's full number of fields even where some may be left out, because the
  // failure text names the full length. One field takes the singular: "with 1 element".
  std::string length_text() const {
    const std::size_t n = keys.size();
    return expecting() + " with " + std::to_string(n) + (n == 1 ? " element" : " elements");
  }
};

// Builds the list afresh from the table on each call, in tag order. A tag without a row is
// reported and left out, so the list can be shorter than the tag range.
std::vector<Shape> shapes() {
  std::vector<Shape> out;
  for (std::uint32_t tag = kFirstTag; tag <= kLastTag; ++tag) {
    const ve::RecordRow* row = ve::event_row(tag);
    // EXPECT is needed because gtest's ASSERT macros return without a value and cannot be used in
    // a function that returns a vector. The check below then keeps the null row from being
    // dereferenced.
    EXPECT_NE(row, nullptr) << ve::kEventNames[tag];
    if (row == nullptr) continue;
    Shape s{row, std::string(ve::kEventNames[tag]), {}, {}};
    for (const auto& f : row->fields) {
      s.keys.emplace_back(f.key);
      s.values.push_back(sample(f));
    }
    out.push_back(std::move(s));
  }
  return out;
}

// One such field is enough to make the whole record fail to decode, so the generated expectation
// that canonical text comes back cannot hold for it.
bool never_decodes(const Shape& s) {
  return std::any_of(s.row->fields.begin(), s.row->fields.end(),
                     [](const ve::FieldRow& f) { return f.kind == ve::Kind::ByteView; });
}

// Pins the tag numbers from two sides: the name lookup at both ends of the range, and the
// generated structs' kTag for two records inside it. A record inserted or removed in between
// shifts at least one of these.
TEST(StorageRecords, EveryRecordHasItsRowAndVariant) {
  EXPECT_EQ(shapes().size(), 47u);
  EXPECT_EQ(ve::event_index("notificationBranchCreated"), 183u);
  EXPECT_EQ(ve::event_index("revisionTreeMetadataClearComplete"), 229u);
  EXPECT_EQ(vb::VornStorageOpenedEventData::kTag, 193u);
  EXPECT_EQ(vb::VornEvictionBeginEventData::kTag, 222u);
}

// The shapes every record accepts and refuses, from its row alone.
TEST(StorageRecords, GeneratedCasesOfEveryRecord) {
  for (const Shape& s : shapes()) {
    // The storageGetData cases in ParticularCases cover a record of this sort with its own
    // expected failures.
    if (never_decodes(s)) continue;
    SCOPED_TRACE(s.tag);
    const auto order = s.in_order();
    // Serves both as an input and as the expected output of the accepted forms, since the encoder
    // writes the fields in table order with these exact values.
    const std::string canonical = s.object(order);
    const std::size_t n = s.keys.size();
    std::vector<Case> cases;
    // Table order, reversed, as an array, with unknown keys holding nested values.
    cases.push_back({s.tag, canonical, canonical});
    // The input order is reversed but the expected text is not: what comes out follows the table,
    // not the order of arrival.
    cases.push_back({s.tag, s.object({order.rbegin(), order.rend()}), canonical});
    cases.push_back({s.tag, s.array(n), canonical});
    // Dropping the first character removes the opening brace, so the unknown key lands ahead of
    // the real fields. Its nested arrays, objects and null must be skipped as a whole for the
    // first real key to be found.
    cases.push_back({s.tag, R"({"zz":[{"a":[1,{"b":null}]}],)" + canonical.substr(1), canonical});
    // Expected text that starts with "! " stands for a failure message; other expected text is the
    // data as encoded again.
    cases.push_back({s.tag, "null", "! invalid type: unit value, expected " + s.expecting()});
    cases.push_back({s.tag, "\"x\"", "! invalid type: string \"x\", expected " + s.expecting()});
    // Too short (the first missing position) and too long.
    const bool put = s.tag == "storagePutItemComplete";
    // The put record has five fields, of which the last two may be left out, so its shortest valid
    // array has three values. Two values then give "invalid length 2", while the same message
    // still names 5 elements as the full length.
    const std::size_t required = put ? 3 : n;
    cases.push_back(
        {s.tag, s.array(required - 1),
         "! invalid length " + std::to_string(required - 1) + ", expected " + s.length_text()});
    // This case carries two failure texts for one input, one speaking of leftover characters and
    // one of the counted length. For a record of one field the second reads "invalid length 3,
    // expected 1 element in sequence".
    cases.push_back({s.tag, s.array(n + 2), "! trailing characters",
                     "invalid length " + std::to_string(n + 2) + ", expected " + std::to_string(n) +
                         (n == 1 ? " element" : " elements") + " in sequence"});
    for (std::size_t i = 0; i < n; ++i) {
      // Positions 3 and 4 of the put record are the fields filled in when absent; for other
      // records this is false throughout.
      const bool defaulted = put && i >= 3;
      std::vector<std::size_t> without = order;
      without.erase(without.begin() + static_cast<std::ptrdiff_t>(i));
      std::string zeroed = canonical;
      // A defaulted field that is left out still appears in the output, as 0. The samples are not
      // zero, so this expected text tells a default from a value that was really read.
      if (defaulted) zeroed = s.object(order, i, "0");
      // Each key missing; and the key in another letter case, which names no field.
      cases.push_back(
          {s.tag, s.object(without), defaulted ? zeroed : "! missing field `" + s.keys[i] + "`"});
      std::string other_case = s.keys[i];
      // The character goes through unsigned char because toupper is undefined for negative values.
      // The change turns id into Id, for example, which is then skipped as an unknown key, so the
      // real field counts as missing.
      other_case[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(other_case[0])));
      cases.push_back({s.tag, s.object(order, i, s.values[i], other_case),
                       defaulted ? zeroed : "! missing field `" + s.keys[i] + "`"});
      // A repeated key fails at the repetition, before its (wrongly typed) value.
      cases.push_back(
          {s.tag,
           canonical.substr(0, canonical.size() - 1) + "," + quoted(s.keys[i]) + R"(:{"x":[1]}})",
           "! duplicate field `" + s.keys[i] + "`"});
      // The bad value replaces one field while the others stay valid, so the reported failure can
      // come only from that field. Kinds for which wrong() returns an empty value are passed over.
      if (auto [value, failure] = wrong(s.row->fields[i]); !value.empty())
        cases.push_back({s.tag, s.object(order, i, value), "! " + failure});
    }
    for (const Case& c : cases) {
      SCOPED_TRACE(c.data);
      run(c);
    }
    // On the direct path a repeated key fails before even a malformed value is read.
    const std::string dup = R"({"Event":{"tagName":")" + s.tag + R"(","data":)" +
                            canonical.substr(0, canonical.size() - 1) + "," + quoted(s.keys[0]) +
                            ":{[}}}";
    // The event is written out by hand with tagName ahead of data. Its place is cut from the
    // message because the position differs with the length of each record's text.
    EXPECT_EQ(event_cases::without_place(event_cases::outcome(dup)),
              "! duplicate field `" + s.keys[0] + "`");
  }
}

// The range edges of each integer kind and the hex lengths, on one field of each kind.
TEST(StorageRecords, RangeEdgesOfTheValueKinds) {
  const std::string id = quoted(kIdText);
  const std::string hash = quoted(kHashText);
  const std::string address = quoted(kHashText + "-" + kIdText);
  // Only localSuccess varies and the other fields stay valid, so a refusal can come from that one
  // value. The lambdas below are built the same way.
  auto obliterate = [&](const std::string& flag) {
    return R"({"id":1,"address":)" + address + R"(,"localSuccess":)" + flag +
           R"(,"remoteSuccess":0,"localSkipped":0,"remoteSkipped":0,"errorCode":"None"})";
  };
  // The arguments come as mode, then kind, though the text writes kind first. So child("65535",
  // "4294967295") puts the u16 maximum in mode and the u32 maximum in kind.
  auto child = [&](const std::string& mode, const std::string& kind) {
    return R"({"id":1,"nodeId":2,"name":"n","parentId":0,"kind":)" + kind +
           R"(,"stagedAction":0,"mode":)" + mode + R"(,"size":0,"address":)" + address +
           R"(,"errorCode":"None"})";
  };
  // The two numbers have different ranges: the timestamp is an i64 and the key count a u32. In
  // info("-5", "-5") the timestamp is accepted and the failure comes from the key count.
  auto info = [&](const std::string& timestamp, const std::string& keys) {
    return R"({"id":1,"repository":)" + id + R"(,"revision":)" + hash + R"(,"parent":[)" + hash +
           "," + hash + R"(],"creationTimestamp":)" + timestamp +
           R"(,"authorIdentity":"me","metadataKeyCount":)" + keys + R"(,"errorCode":"None"})";
  };
  auto opened = [](const std::string& handle) { return R"({"handleId":)" + handle + "}"; };
  auto created = [](const std::string& branch) { return R"({"branch":)" + branch + "}"; };
  // Integers are tried at the last accepted value and one past it, such as 255 and 256. For hex,
  // an odd digit count is reported before a wrong length: 31 digits are wrong on both counts but
  // give the odd-digits message, while 30 digits are even and give the length message. Upper-case
  // hex is accepted and written back in lower case.
  const std::vector<Case> cases = {
      {"storageObliterateItemComplete", obliterate("255"), obliterate("255")},
      {"storageObliterateItemComplete", obliterate("256"),
       "! invalid value: integer `256`, expected u8"},
      {"storageObliterateItemComplete", obliterate("true"),
       "! invalid type: boolean `true`, expected u8"},
      {"revisionTreeChild", child("65535", "4294967295"), child("65535", "4294967295")},
      {"revisionTreeChild", child("65536", "0"), "! invalid value: integer `65536`, expected u16"},
      {"revisionTreeChild", child("0", "4294967296"),
       "! invalid value: integer `4294967296`, expected u32"},
      {"storageOpened", opened("18446744073709551615"), opened("18446744073709551615")},
      {"storageOpened", opened("-1"), "! invalid value: integer `-1`, expected u64"},
      {"revisionTreeInfo", info("-9223372036854775808", "0"), info("-9223372036854775808", "0")},
      {"revisionTreeInfo", info("9223372036854775807", "0"), info("9223372036854775807", "0")},
      {"revisionTreeInfo", info("9223372036854775808", "0"),
       "! invalid value: integer `9223372036854775808`, expected i64"},
      {"revisionTreeInfo", info("1.5", "0"), "! invalid type: floating point `1.5`, expected i64"},
      {"revisionTreeInfo", info("-5", "-5"), "! invalid value: integer `-5`, expected u32"},
      {"notificationBranchCreated", created(quoted(std::string(31, 'a'))),
       "! Odd number of digits"},
      {"notificationBranchCreated", created(quoted(std::string(30, 'a'))),
       "! Invalid string length"},
      {"notificationBranchCreated", created(quoted(std::string(32, 'A'))),
       created(quoted(std::string(32, 'a')))},
      {"storageMutableLoadItemComplete",
       R"({"id":1,"value":")" + std::string(63, 'a') + R"(","errorCode":"None"})",
       "! Odd number of digits"},
      {"storageMutableLoadItemComplete",
       R"({"id":1,"value":")" + std::string(62, 'a') + R"(","errorCode":"None"})",
       "! Invalid string length"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data);
    run(c);
  }
}

// What these records add to the common rules: the put record's defaults, the byte view that
// never decodes, the snake_case fragment, the hash pair, the tagged value, the error codes.
TEST(StorageRecords, ParticularCases) {
  const std::string address = quoted(kHashText + "-" + kIdText);
  const std::string hash = quoted(kHashText);
  const std::string id = quoted(kIdText);
  // Writes the full five-field form, which is what the encoder gives even when the input left out
  // one or both stored counts.
  auto put = [&](const std::string& local, const std::string& remote) {
    return R"({"id":4,"address":)" + address + R"(,"errorCode":"None","storedLocal":)" + local +
           R"(,"storedRemote":)" + remote + "}";
  };
  // The fragment may arrive as an object or as an array by position, but goes out as an object
  // with snake_case keys. The camelCase spellings are skipped as unknown, so the first failure is
  // the missing size_payload.
  auto metadata = [&](const std::string& fragment) {
    return R"({"id":1,"address":)" + address + R"(,"fragment":)" + fragment +
           R"(,"errorCode":"None"})";
  };
  // Varies the parent pair alone, to show that one hash is too short and three are too long.
  auto info = [&](const std::string& parent) {
    return R"({"id":1,"repository":)" + id + R"(,"revision":)" + hash + R"(,"parent":)" + parent +
           R"(,"creationTimestamp":-5,"authorIdentity":"me","metadataKeyCount":0,)"
           R"("errorCode":"None"})";
  };
  // A code is accepted as a plain name or as a map with that name as its single key and null as
  // its value; both are written back as the plain name. Names match by exact letter case.
  auto get = [&](const std::string& code) {
    return R"({"id":1,"address":)" + address + R"(,"errorCode":)" + code + "}";
  };
  // Varies the tagged value. When data comes before tagName, its meaning is not yet known: "AQI="
  // is plain text for a string but the bytes 1 and 2 for binary.
  auto metadata_get = [](const std::string& value) {
    return R"({"entryId":1,"key":"k","value":)" + value + R"(,"errorCode":"None"})";
  };
  // The three escaped bytes are the UTF-8 form of a dash. The space after them matters, because a
  // hex escape in C++ takes in as many hex digits as follow it.
  const std::string borrowed =
      "VornBytes cannot be deserialized \xe2\x80\x94 it is a borrowed view";
  // For storageGetData the first fault met decides the message. With bytes present the view fails
  // at once, even if id and offset are absent. With bytes absent the fields are checked in table
  // order, so a missing offset is reported first, and only with all the earlier fields present
  // does the missing view give its own message.
  const std::vector<Case> cases = {
      {"storagePutItemComplete", R"([4,)" + address + R"(,"None"])", put("0", "0")},
      {"storagePutItemComplete", R"([4,)" + address + R"(,"None",1])", put("1", "0")},
      {"storagePutItemComplete", R"([4,)" + address + R"(,"None",1,1])", put("1", "1")},
      {"storagePutItemComplete", R"({"id":4,"address":)" + address + R"(,"errorCode":"None"})",
       put("0", "0")},
      {"storagePutItemComplete", R"({"id":4,"address":)" + address + "}",
       "! missing field `errorCode`"},
      // A data run never decodes; only an earlier fault is reported instead.
      {"storageGetData", R"({"id":1,"address":)" + address + R"(,"offset":0,"bytes":[1]})",
       "! " + borrowed},
      {"storageGetData", R"({"id":1,"address":)" + address + "}", "! missing field `offset`"},
      {"storageGetData", R"({"bytes":[1],"address":)" + address + "}", "! " + borrowed},
      {"storageGetData", R"({"id":1,"address":)" + address + R"(,"offset":0})", "! " + borrowed},
      {"storageGetData", R"([1,)" + address + ",0]",
       "! invalid length 3, expected struct VornStorageGetDataEventData with 4 elements"},
      {"storageGetData", R"([1,)" + address + ",0,[1]]", "! " + borrowed},
      {"storageGetMetadataItemComplete", metadata("[1,2,3]"),
       metadata(R"({"flags":1,"size_payload":2,"size_content":3})")},
      {"storageGetMetadataItemComplete", metadata(R"({"flags":1,"sizePayload":2,"sizeContent":3})"),
       "! missing field `size_payload`"},
      {"revisionTreeInfo", info("[" + hash + "]"),
       "! invalid length 1, expected an array of length 2"},
      {"revisionTreeInfo", info("[" + hash + "," + hash + "," + hash + "]"),
       "! trailing characters", "invalid length 3, expected 2 elements in sequence"},
      {"storageGetItemComplete", get(R"("AddressNotFound")"), get(R"("AddressNotFound")")},
      {"storageGetItemComplete", get(R"({"AddressNotFound":null})"), get(R"("AddressNotFound")")},
      {"storageGetItemComplete", get(R"("addressNotFound")"),
       "! unknown variant `addressNotFound`, expected one of `None`, `InvalidArguments`, "
       "`AddressNotFound`, `Internal`, `SlowDown`"},
      {"storageGetItemComplete", get(R"("Gone")"), "! unknown variant `Gone`, expected one of "},
      {"storageGetItemComplete", get(R"({"Internal":null,"None":null})"), "! expected value",
       "invalid value: map, expected map with a single key"},
      // Each kind of tagged value in both key orders; binary is padded standard base64.
      {"revisionTreeMetadataGetComplete", metadata_get(R"({"tagName":"numeric","data":5})"),
       metadata_get(R"({"tagName":"numeric","data":5})")},
      {"revisionTreeMetadataGetComplete", metadata_get(R"({"data":5,"tagName":"numeric"})"),
       metadata_get(R"({"tagName":"numeric","data":5})")},
      {"revisionTreeMetadataGetComplete", metadata_get(R"({"data":"AQI=","tagName":"binary"})"),
       metadata_get(R"({"tagName":"binary","data":"AQI="})")},
      {"revisionTreeMetadataGetComplete", metadata_get(R"({"tagName":"boolean","data":true})"),
       metadata_get(R"({"tagName":"boolean","data":true})")},
      {"revisionTreeMetadataGetComplete",
       metadata_get(R"({"data":")" + kIdText + R"(","tagName":"context"})"),
       metadata_get(R"({"tagName":"context","data":")" + kIdText + R"("})")},
      {"revisionTreeMetadataGetComplete",
       metadata_get(R"({"tagName":"hash","data":")" + kHashText + R"("})"),
       metadata_get(R"({"tagName":"hash","data":")" + kHashText + R"("})")},
      {"revisionTreeMetadataGetComplete",
       metadata_get(R"({"data":")" + kHashText + "-" + kIdText + R"(","tagName":"address"})"),
       metadata_get(R"({"tagName":"address","data":")" + kHashText + "-" + kIdText + R"("})")},
      {"revisionTreeMetadataGetComplete", metadata_get(R"({"data":"s","tagName":"string"})"),
       metadata_get(R"({"tagName":"string","data":"s"})")},
      {"sharedStoreInfo", R"({"useAutomatically":1,"remoteUrls":[],"paths":["p"],"exists":"x"})",
       "! invalid type: string \"x\", expected a sequence"},
      {"evictionEnd", "[5]", R"({"totalEvicted":5})"},
      {"evictionEnd", "[]",
       "! invalid length 0, expected struct VornEvictionEndEventData with 1 element"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data);
    run(c);
  }
}

}  // namespace

namespace {

namespace rt = facilities::runtime;
namespace npb = vorn::notification::messages;

// Gives the serialized bytes of one event, with `fill` choosing which notification it holds.
std::string notification_bytes(const std::function<void(npb::Event&)>& fill) {
  npb::Event e;
  fill(e);
  return e.SerializeAsString();
}

// The notification records as the subscription's event loop writes them, for each kind of
// notification the server streams, read back through their rows.
TEST(StorageRecordProducers, NotificationsTheEventLoopSendsDecode) {
  // The channel is unbounded, so the whole stream can be queued on this thread before the loop
  // that reads it has started.
  auto [to_loop, stream] = rt::unbounded_channel<vorn::notification::StreamItem>();
  // Identifiers travel in these messages as raw bytes, not hex: 16 for a branch, and 32 for the
  // revision below.
  const std::string b16(16, '\x11');
  // The order of these items is the order of the names expected at the end. The locked event
  // carries one resource and the unlocked one none, so a filled and an empty list are both
  // decoded.
  const std::vector<std::string> items = {
      notification_bytes([&](npb::Event& e) {
        e.mutable_branch_pushed()->set_revision(std::string(32, '\x22'));
        e.mutable_branch_pushed()->set_branch(b16);
        e.mutable_branch_pushed()->set_revision_number(3);
        e.mutable_branch_pushed()->set_user_id("ana");
      }),
      notification_bytes([&](npb::Event& e) {
        auto* r = e.mutable_resource_locked()->add_resources();
        r->set_branch(b16);
        r->set_description("x.psd");
        e.mutable_resource_locked()->set_user_id("bo");
      }),
      notification_bytes([](npb::Event& e) { e.mutable_resource_unlocked()->set_user_id("cy"); }),
      notification_bytes([&](npb::Event& e) { e.mutable_branch_deleted()->set_branch(b16); }),
      notification_bytes([&](npb::Event& e) { e.mutable_branch_created()->set_branch(b16); }),
  };
  for (const auto& item : items)
    ASSERT_TRUE(to_loop.try_send(vorn::notification::StreamItem(item)));
  // The end marker must be queued last, behind the five notifications, so that the loop handles
  // them before it stops.
  ASSERT_TRUE(to_loop.try_send(vorn::notification::StreamItem(vorn::notification::StreamEnd{})));
  std::vector<std::string> names;
  auto ctx = std::make_shared<vorn::revision::ExecutionContext>();
  // The callback holds `names` by reference, which is sound because the loop runs to its end
  // inside this test. The event name is copied into a string, as a view need not stay valid after
  // the call.
  ctx->emit = [&](std::string_view name, std::string_view payload) {
    names.emplace_back(name);
    // An empty result means that the payload decoded. A failure is recorded without stopping, so
    // the remaining events are still checked.
    if (auto bad = vorn::testing_events::undecodable(name, payload); !bad.empty())
      ADD_FAILURE() << bad;
  };
  // Nothing cancels this token, so the loop's end comes from the queued end marker.
  rt::CancellationToken token;
  vorn::revision::with_execution_context(
      ctx, [&] { vorn::notification::run_notification_event_loop(std::move(stream), {}, token); });
  // Seven names for five items: the subscribed and unsubscribed events come from the loop itself,
  // around the notifications it was sent.
  EXPECT_EQ(names,
            (std::vector<std::string>{"notificationSubscribed", "notificationBranchPushed",
                                      "notificationResourceLocked", "notificationResourceUnlocked",
                                      "notificationBranchDeleted", "notificationBranchCreated",
                                      "notificationUnsubscribed"}));
}

}  // namespace
