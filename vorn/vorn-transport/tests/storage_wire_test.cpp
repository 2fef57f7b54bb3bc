// The storage service's messages as our codec writes and reads them, against the byte examples
// and against the generated classes of vorn-proto (the oracle: same bytes out, same values in).
#include "vorn-transport/storage_wire.hpp"

#include <gtest/gtest.h>

#include "vorn/common/v1/address.pb.h"
#include "vorn/storage/v1/storage.pb.h"

namespace sw = vorn::transport::storage_wire;
namespace pb = vorn::storage::v1;
using vorn::storage::Address;
using vorn::storage::Fragment;
using vorn::storage::Hash;
using vorn::storage::HealState;

namespace {

// The bytes count up from `from`, 32 for the hash and the next 16 for the context, so a swapped,
// shifted or cut field shows up. counting_address(3) has a hash of 3 to 34 and a context of 35 to
// 50.
Address counting_address(std::uint8_t from = 0) {
  Address a{};
  for (int i = 0; i < 32; ++i) a.hash.bytes[i] = static_cast<std::uint8_t>(from + i);
  for (int i = 0; i < 16; ++i) a.context.bytes[i] = static_cast<std::uint8_t>(from + 32 + i);
  return a;
}

Hash filled(std::uint8_t b) {
  Hash h{};
  h.bytes.fill(b);
  return h;
}

// The generated classes hold bytes fields as std::string, so the fixed-size arrays are turned into
// one before they are set or compared.
std::string raw(const auto& bytes) { return std::string(bytes.begin(), bytes.end()); }

vorn::common::v1::Address to_pb(const Address& a) {
  vorn::common::v1::Address out;
  out.set_hash(raw(a.hash.bytes));
  out.set_context(raw(a.context.bytes));
  return out;
}

// The key is a single byte, which holds for field numbers up to 15: key(2, 2) is 0x12, while field
// 16 would need a second byte.
std::string key(int field, int wire) {
  return std::string(1, static_cast<char>(field << 3 | wire));
}
// The length goes through put_varint, so a body over 127 bytes gets a length of several bytes. The
// length is that of the whole body; tests that need a wrong one cut the result or join the bytes
// by hand.
std::string len(int field, const std::string& body) {
  std::string out = key(field, 2);
  sw::put_varint(out, body.size());
  return out + body;
}
// A zero is written out too, unlike in a proto3 serializer, which drops it. varint(9, 300) gives
// 0x48 0xAC 0x02.
std::string varint(int field, std::uint64_t v) {
  std::string out = key(field, 0);
  sw::put_varint(out, v);
  return out;
}

}  // namespace

// An address is 52 bytes: key 0x0a and length 0x20 (32) before the hash, key 0x12 and length 0x10
// (16) before the context, so 2 + 32 + 2 + 16. The context's key therefore sits at offset 34 and
// its bytes start at 36.
TEST(StorageWire, AddressBytesMatchTheExampleAndTheGeneratedClass) {
  const Address a = counting_address();
  std::string top;
  sw::encode_address(top, a);
  ASSERT_EQ(top.size(), 52u);
  EXPECT_EQ(top.substr(0, 2), std::string("\x0a\x20", 2));
  EXPECT_EQ(top.substr(2, 32), raw(a.hash.bytes));
  EXPECT_EQ(top.substr(34, 2), std::string("\x12\x10", 2));
  EXPECT_EQ(top.substr(36), raw(a.context.bytes));
  EXPECT_EQ(top, to_pb(a).SerializeAsString());

  // As a field of another message the same 52 bytes follow a key and their length, 0x34. The gRPC
  // frame puts five bytes in front instead: a zero flag for an uncompressed message and the length
  // as four big-endian bytes.
  std::string field;
  sw::encode_address_field(field, 1, a);
  EXPECT_EQ(field, std::string("\x0a\x34", 2) + top);
  EXPECT_EQ(sw::frame_message(top).substr(0, 5), std::string("\x00\x00\x00\x00\x34", 5));
}

// A zero member is left out of the body, but the fragment field itself is still written: {0, 5, 5}
// gives 0x10 0x05 0x18 0x05 with no flags, and {0, 0, 0} gives the key and a length of 0.
TEST(StorageWire, FragmentFieldsLeaveZeroesOut) {
  struct Case {
    Fragment f;
    std::string body;
  } cases[] = {{{0, 5, 5}, std::string("\x10\x05\x18\x05", 4)},
               {{0, 0, 0}, ""},
               {{3, 262144, 1u << 20}, ""}};
  for (const auto& c : cases) {
    std::string out;
    sw::encode_fragment_field(out, 2, c.f);
    pb::Fragment oracle;
    oracle.set_flags(c.f.flags);
    oracle.set_size_payload(c.f.size_payload);
    oracle.set_size_content(c.f.size_content);
    EXPECT_EQ(out, len(2, oracle.SerializeAsString()));
    // An empty `body` is a real expectation only when size_payload is 0. For {3, 262144, 1 << 20}
    // it means the bytes are not spelled out, and the row rests on the generated class alone.
    if (!c.body.empty() || c.f.size_payload == 0) {
      EXPECT_EQ(out, len(2, c.body));
    }
    auto back = sw::decode_fragment(oracle.SerializeAsString());
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, c.f);
  }
}

// Several rows break more than one rule, and the reason they expect fixes which check comes first.
// {3, 0, T * 9} has both flags set and an oversized content, yet the empty payload is reported;
// {0, T + 1, T * 4} reports the payload before the content. The threshold itself is allowed, and
// flag bits 8 and 0x100 change nothing: 0x101 counts as fragmented only, and 8 as not fragmented.
TEST(StorageWire, FragmentChecksInOrder) {
  constexpr std::uint64_t T = sw::kFragmentSizeThreshold;
  struct Case {
    Fragment f;
    const char* reason;  // null: passes
  } cases[] = {
      {{0, 0, 100}, "fragment response has size_payload == 0"},
      {{3, 0, T * 9}, "fragment response has size_payload == 0"},
      {{0, static_cast<std::uint32_t>(T) + 1, T * 4},
       "fragment response size_payload exceeds FRAGMENT_SIZE_THRESHOLD"},
      {{0, 10, 9}, "fragment response size_payload exceeds size_content"},
      {{3, 10, 10}, "fragment response has both fragmented and compressed flags set"},
      {{0x101, 10, 10}, nullptr},
      {{0, static_cast<std::uint32_t>(T), T}, nullptr},
      {{0, 10, T + 1},
       "non-fragmented fragment response size_content exceeds FRAGMENT_SIZE_THRESHOLD"},
      {{8, 10, T + 1},
       "non-fragmented fragment response size_content exceeds FRAGMENT_SIZE_THRESHOLD"},
      {{1, 10, T + 1}, nullptr},
  };
  for (const auto& c : cases) {
    // The result holds the reason for a refusal and is empty when the fragment passes, so a true
    // value here means a fault.
    auto got = sw::check_response_fragment(c.f);
    if (c.reason == nullptr) {
      EXPECT_FALSE(got) << *got;
    } else {
      ASSERT_TRUE(got) << c.reason;
      EXPECT_EQ(*got, c.reason);
    }
  }
}

// The two wrong lengths are treated differently: 40 bytes keep their first 32, while 31 bytes make
// the whole hash zero instead of being padded. The context follows the second rule too, as the 5
// bytes of "short" show.
TEST(StorageWire, AddressFromWireCutsLongAndZeroesShortFields) {
  const std::string hash40(40, '\x07');
  const std::string hash31(31, '\x07');
  const std::string ctx16(16, '\x09');
  auto a = sw::address_from_wire(hash40, ctx16);
  EXPECT_EQ(a.hash, filled(7));
  EXPECT_EQ(a.context.bytes[15], 9);
  auto b = sw::address_from_wire(hash31, "short");
  EXPECT_EQ(b.hash, Hash{});
  EXPECT_EQ(b.context, vorn::storage::Context{});
}

// Responses the generated classes wrote decode to the same values, with unknown fields
// between the known ones and a second fragment merged into the first.
TEST(StorageWire, GetResponsesAgreeWithTheGeneratedClass) {
  pb::GetResponse m;
  *m.mutable_address() = to_pb(counting_address(3));
  m.mutable_fragment()->set_size_payload(4);
  m.mutable_fragment()->set_size_content(4);
  m.set_payload("abcd");
  // Setting the code to 0 writes no code, but mutable_status() marks the status as present, so an
  // empty status field goes out. The decoder has to tell that from a missing status.
  m.mutable_status()->set_code(0);
  // One varint, one length-delimited and one fixed32 field under numbers the message does not use;
  // the decoder must step over each by its wire type to find the next key.
  const std::string unknown = varint(9, 300) + len(15, "zz") + key(7, 5) + "abcd";
  // The trailing field 2 is a second fragment holding only flags = 8. Protobuf merges a repeated
  // occurrence of a message field member by member, so the flags become 8 while both sizes stay 4.
  std::string bytes = unknown + m.SerializeAsString() + unknown + len(2, varint(1, 8));
  auto got = sw::decode_get_response(bytes);
  ASSERT_TRUE(got) << got.error().text();
  pb::GetResponse oracle;
  ASSERT_TRUE(oracle.ParseFromString(bytes));
  EXPECT_EQ(sw::address_from_wire(got->hash, got->context), counting_address(3));
  ASSERT_TRUE(got->fragment);
  EXPECT_EQ(got->fragment->flags, oracle.fragment().flags());
  EXPECT_EQ(got->fragment->flags, 8u);
  EXPECT_EQ(got->fragment->size_payload, 4u);  // kept through the merge
  EXPECT_EQ(got->payload, oracle.payload());
  ASSERT_TRUE(got->status);  // present with code 0: success
  EXPECT_EQ(got->status->code, 0);

  // Codes outside 0..16 come through as they were sent, negative ones too.
  for (int code : {17, -1}) {
    // A negative int32 travels sign-extended to 64 bits, so -1 is a ten-byte varint and the
    // decoder has to cut it back to 32 bits.
    pb::GetResponse s;
    s.mutable_status()->set_code(code);
    s.mutable_status()->set_message("gone");
    auto d = sw::decode_get_response(s.SerializeAsString());
    ASSERT_TRUE(d);
    EXPECT_EQ(d->status->code, code);
    EXPECT_EQ(d->status->message, "gone");
    EXPECT_FALSE(d->fragment);
  }
}

// A known field with another wire type is refused here; the generated C++ classes keep it as
// an unknown field instead, so they are the oracle only for the other faults.
TEST(StorageWire, MalformedGetResponsesNameMessageAndField) {
  // `names` is the message and field the error text must contain, and `library_refuses` says
  // whether the generated class rejects the bytes as well. The cut row keeps 0x1a 0x03 'a', a
  // length of 3 with one byte behind it. The last row is built with an explicit length because its
  // first byte is zero, which would end a plain literal.
  struct Case {
    std::string bytes;
    const char* names;
    bool library_refuses;
  } cases[] = {
      {varint(2, 1), "GetResponse.fragment", false},              // wire type
      {len(3, "abc").substr(0, 3), "GetResponse.payload", true},  // cut short
      {len(4, len(2, "\xff\xfe")), "ItemStatus.message", true},   // not UTF-8
      {len(2, key(1, 2) + "\x01x"), "Fragment.flags", false},     // nested wire type
      {len(1, varint(1, 5)), "Address.hash", false},
      {std::string("\x00\x01", 2), "field number", true},  // field 0
  };
  for (const auto& c : cases) {
    auto got = sw::decode_get_response(c.bytes);
    ASSERT_FALSE(got) << c.names;
    const std::string text = got.error().text();
    // With field number 0 there is no known field to name, so "field number" is only a label for
    // that row and the error text is not compared.
    if (std::string(c.names) != "field number") {
      EXPECT_NE(text.find(c.names), std::string::npos) << text;
    }
    pb::GetResponse oracle;
    EXPECT_EQ(oracle.ParseFromString(c.bytes), !c.library_refuses) << c.names;
  }
}

// The sizes are worked out by hand and checked beside the generated bytes. An address field takes
// 54 bytes (2 + 52) and a hash field 34 (2 + 32), so three addresses make 162, 2000 make 108000,
// and a swap with key, expected and value makes 102. A set heal flag or a non-zero key type adds
// 2.
TEST(StorageWire, UnaryRequestsHaveTheirLengthsAndTheGeneratedBytes) {
  const Address a = counting_address();
  const Hash k = filled(1), e = filled(2), v = filled(3);
  // Three different addresses show whether their order is kept; 2000 equal ones could not.
  std::vector<Address> three{a, counting_address(1), counting_address(2)};
  std::vector<Address> many(2000, a);

  pb::VerifyRequest verify;
  *verify.mutable_address() = to_pb(a);
  pb::StorageQueryRequest query3, query_many;
  for (const auto& x : three) *query3.add_addresses() = to_pb(x);
  for (const auto& x : many) *query_many.add_addresses() = to_pb(x);
  pb::MutableLoadRequest load;
  load.set_key(raw(k.bytes));
  pb::MutableStoreRequest store;
  store.set_key(raw(k.bytes));
  store.set_value(raw(v.bytes));
  pb::MutableCompareAndSwapRequest cas;
  cas.set_key(raw(k.bytes));
  cas.set_expected(raw(e.bytes));
  cas.set_value(raw(v.bytes));

  struct Case {
    std::string ours, oracle;
    std::size_t size;
  };
  std::vector<Case> cases;
  cases.push_back({sw::encode_verify_request(a, false), verify.SerializeAsString(), 54});
  // The row before this one already holds its serialized string, so the message can be changed and
  // used again for the next row.
  verify.set_heal(true);
  cases.push_back({sw::encode_verify_request(a, true), verify.SerializeAsString(), 56});
  cases.push_back({sw::encode_query_request(three), query3.SerializeAsString(), 162});
  cases.push_back({sw::encode_query_request(many), query_many.SerializeAsString(), 108000});
  cases.push_back({sw::encode_query_request({}), "", 0});
  cases.push_back({sw::encode_mutable_load_request(k, 0), load.SerializeAsString(), 34});
  // The encoder takes the key type as a plain number, and the enum must have the same value for
  // the bytes to match: 3 here, 7 for `resolve` below. A key type of 0 is not written, which is
  // why the earlier row leaves it unset.
  load.set_key_type(pb::branchLatestPointer);
  cases.push_back({sw::encode_mutable_load_request(k, 3), load.SerializeAsString(), 36});
  cases.push_back({sw::encode_mutable_store_request(k, v, 0), store.SerializeAsString(), 68});
  cases.push_back({sw::encode_mutable_cas_request(k, e, v, 0), cas.SerializeAsString(), 102});
  cas.set_key_type(pb::resolve);
  cases.push_back({sw::encode_mutable_cas_request(k, e, v, 7), cas.SerializeAsString(), 104});
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(cases[i].ours.size(), cases[i].size) << i;
    EXPECT_EQ(cases[i].ours, cases[i].oracle) << i;
  }
}

// Each result is cut to its low byte: 256 becomes 0, 257 becomes 1, -1 becomes 0xFF and
// 0x1FFFFFF01 becomes 1. Packed runs and single elements may be mixed in one message, and all of
// them are appended in the order they arrive: one single element, six packed, one single.
TEST(StorageWire, QueryResultsPackedUnpackedAndWide) {
  pb::QueryResponse m;
  for (int r : {0, 1, 256, 257, -1, 2}) m.add_results(r);
  // The generated class writes packed; add single elements and unknown fields around them.
  std::string bytes = varint(1, 1) + m.SerializeAsString() + varint(3, 9) + varint(1, 0x1FFFFFF01);
  auto got = sw::decode_query_response(bytes);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, (std::vector<std::uint8_t>{1, 0, 1, 0, 1, 0xFF, 2, 1}));
  pb::QueryResponse oracle;
  ASSERT_TRUE(oracle.ParseFromString(bytes));
  ASSERT_EQ(oracle.results_size(), static_cast<int>(got->size()));
  for (int i = 0; i < oracle.results_size(); ++i) {
    // The library keeps 32-bit values, so they are cut to the low byte before the comparison.
    EXPECT_EQ(static_cast<std::uint8_t>(oracle.results(i) & 0xFF), (*got)[i]);
  }
  // An empty message is a valid answer with no results, not an error.
  EXPECT_TRUE(sw::decode_query_response("")->empty());
  // In turn: a fixed32 where a varint or a packed run belongs, a packed run ending inside a
  // varint, and a run that declares 5 bytes with one present.
  for (const std::string& bad : {key(1, 5) + "abcd", len(1, "\x80"), key(1, 2) + "\x05\x01"}) {
    auto e = sw::decode_query_response(bad);
    ASSERT_FALSE(e);
    EXPECT_NE(e.error().text().find("QueryResponse.results"), std::string::npos)
        << e.error().text();
  }
}

// Only the low byte of `healed` decides: 0 is None, 1 is Healed and the rest Other, so 256 reads
// as None and 257 as Healed. `corrupted` is carried separately and does not depend on it.
TEST(StorageWire, VerifyOutcomesFromTheLowByteOfHealed) {
  struct Case {
    std::int32_t healed;
    bool corrupted;
    HealState state;
  } cases[] = {{0, false, HealState::None},    {1, true, HealState::Healed},
               {2, true, HealState::Other},    {256, false, HealState::None},
               {257, true, HealState::Healed}, {255, false, HealState::Other}};
  for (const auto& c : cases) {
    pb::VerifyResponse m;
    m.set_healed(c.healed);
    m.set_corrupted(c.corrupted);
    auto got = sw::decode_verify_response(m.SerializeAsString());
    ASSERT_TRUE(got);
    EXPECT_EQ(got->healed, c.state) << c.healed;
    EXPECT_EQ(got->corrupted, c.corrupted);
  }
  EXPECT_TRUE(sw::decode_verify_response(varint(2, 7))->corrupted);  // any non-zero
  auto bad = sw::decode_verify_response(len(2, "x"));
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().text().find("VerifyResponse.corrupted"), std::string::npos);
}

// A value of 1 to 31 bytes is refused rather than read as the zero value: a short answer to a
// create-if-absent swap would otherwise look like success. One longer than 32 bytes is refused
// too, as over QUIC: its first 32 bytes are no value the server holds.
TEST(StorageWire, MutableValuesEmptyFullOrRefused) {
  // Reading takes two steps: decode_value_response returns the field's bytes at whatever length
  // they came, and mutable_value_from_wire then judges the length. An empty value is not written
  // by the serializer, so a missing field and an empty one both end as the zero hash.
  pb::MutableCompareAndSwapResponse m;
  struct Case {
    std::string value;
    bool ok;
    Hash want;
  } cases[] = {{"", true, Hash{}},
               {std::string(31, '\x05'), false, {}},
               {std::string(1, '\x05'), false, {}},
               {std::string(32, '\x05'), true, filled(5)},
               {std::string(33, '\x06'), false, {}},
               {std::string(64, '\x06'), false, {}},
               {std::string(32, '\x06') + "tail", false, {}}};
  for (const auto& c : cases) {
    m.set_current_value(c.value);
    auto bytes = sw::decode_value_response(m.SerializeAsString(), "MutableCompareAndSwapResponse",
                                           "current_value");
    ASSERT_TRUE(bytes);
    EXPECT_EQ(*bytes, c.value);
    auto v = sw::mutable_value_from_wire(*bytes);
    EXPECT_EQ(v.has_value(), c.ok) << c.value.size();
    if (c.ok) {
      EXPECT_EQ(*v, c.want);
    }
  }
  // The decoder is shared by several responses, and the message and field names passed in are used
  // for the error text.
  auto bad = sw::decode_value_response(varint(1, 3), "MutableLoadResponse", "value");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().text().find("MutableLoadResponse.value"), std::string::npos);
}

// The streamed requests: sizes, the fields that are always or never written, and the payload
// travelling as the request's tail.
TEST(StorageWire, StreamedRequestLayouts) {
  // An address field is 54 bytes, so "put zero" is 54 + 2 + 2 = 58, and "put" is 54 + 6 for the
  // fragment + 2 + 100 = 162. "put_resolved" is 106 bytes longer than its empty form: 4 more in
  // the fragment and 102 for the payload field.
  const Address a = counting_address();
  const vorn::io::IoBytes none;
  const auto hundred = vorn::io::IoBytes::copy_of(std::string(100, 'p'));
  struct Case {
    const char* name;
    sw::EncodedRequest request;
    std::size_t size;
    std::string tail_of_head;  // the last bytes before the payload
  } cases[] = {
      {"get", sw::encode_get_request(a), 52, ""},
      // An all-zero fragment is still written, an empty payload too.
      {"put zero", sw::encode_put_request(a, Fragment{}, none), 58,
       std::string("\x12\x00\x1a\x00", 4)},
      {"put", sw::encode_put_request(a, Fragment{0, 100, 100}, hundred), 162,
       std::string("\x1a\x64", 2)},
      {"copy", sw::encode_copy_request(a.context, a, a.context), 90, ""},
      {"get_resolved", sw::encode_get_resolved_request(1, a.hash, a.context, 7), 58,
       std::string("\x18\x07", 2)},
      {"get_resolved untyped", sw::encode_get_resolved_request(1, a.hash, a.context, 0), 56, ""},
      {"put_resolved",
       sw::encode_put_resolved_request(1, a.hash, a, Fragment{0, 100, 100}, hundred), 198,
       std::string("\x2a\x64", 2)},
      // No payload: no field 5; a zero fragment is 0x22 0x00.
      {"put_resolved empty", sw::encode_put_resolved_request(1, a.hash, a, Fragment{}, none), 92,
       std::string("\x22\x00", 2)},
  };
  for (const auto& c : cases) {
    // size() counts the payload as well, while `head` stops right after the payload's key and
    // length, 0x1a 0x64 for 100 bytes. Rows with an empty `tail_of_head` check the size alone,
    // since every string ends with "".
    EXPECT_EQ(c.request.size(), c.size) << c.name;
    EXPECT_TRUE(c.request.head.ends_with(c.tail_of_head)) << c.name;
  }
  // The rows are picked by position here and below: 2 is "put" and 4 is "get_resolved", so a row
  // inserted above them shifts what is checked.
  EXPECT_EQ(cases[2].request.tail.data(), hundred.data());  // shared, not copied
  EXPECT_EQ(cases[4].request.head.substr(0, 2), std::string("\x08\x01", 2));
  // The resolved request's key is an Address message with the key and context.
  pb::GetResolvedRequest oracle;
  ASSERT_TRUE(oracle.ParseFromString(cases[4].request.joined()));
  EXPECT_EQ(oracle.request_id(), 1u);
  EXPECT_EQ(oracle.resolve_argument(), 7u);
  // The message was built from a.hash as the key and a.context, which together are `a` itself, so
  // a get request for `a` has the same bytes.
  EXPECT_EQ(oracle.address().SerializeAsString(), sw::encode_get_request(a).head);
}
