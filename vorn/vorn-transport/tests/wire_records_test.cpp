/*
 * Builds protobuf records byte by byte, decodes each with our decoder and with the generated
 * class, and compares the outcomes. The small writers at the top make the fields, including
 * malformed ones a serializer would not produce. Each row of a table goes through check_row, which
 * compares acceptance first and values only when both sides accept. The last test goes one level
 * up, to a whole response in which the record itself occurs twice.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include <google/protobuf/stubs/common.h>

#include "vorn-transport/repository_client.hpp"
#include "vorn-transport/wire_records.hpp"
#include "vorn/repository/v1/repository.pb.h"
#include "vorn/revision/v1/revision.pb.h"

// Our record decoders against the generated classes of the same .proto files: on every byte
// input both accept with the same values or both refuse, except where our rule is stricter
// than the library's (a known field with another wire type, which the library keeps as an
// unknown field).

namespace vorn::transport {
namespace {

namespace rev = vorn::revision::v1;
namespace repo = vorn::repository::v1;

// Seven bits per byte, lowest first, with the top bit set on each byte but the last: 300 gives
// 0xAC 0x02. UINT64_MAX takes ten bytes, the longest valid varint.
std::string varint(std::uint64_t v) {
  std::string out;
  while (v >= 0x80) {
    out += static_cast<char>((v & 0x7F) | 0x80);
    v >>= 7;
  }
  out += static_cast<char>(v);
  return out;
}
// The key is a varint of 64 bits, so the rows can use numbers above 15, where key(100, 2) is 0xA2
// 0x06, and even 1 << 32, which no valid key can hold.
std::string key(std::uint64_t field, int wire) { return varint(field << 3 | wire); }
// The length written matches the body. Rows that need a false length join key, varint and bytes by
// hand.
std::string len(std::uint64_t field, const std::string& body) {
  return key(field, 2) + varint(body.size()) + body;
}
// Zero is written out as well, where a proto3 serializer would leave the field away.
std::string num(std::uint64_t field, std::uint64_t v) { return key(field, 0) + varint(v); }
std::string bytes_of(char c, std::size_t n) { return std::string(n, c); }

enum class Expect {
  Same,             // both accept with equal values, or both refuse
  OursRefusesWire,  // the library keeps the field as unknown; ours names it and refuses
};

// `expect` and `names` have defaults, so a row with just a name and bytes asks for equal results.
// A row without `names` checks that a refusal happens, not what it says.
struct Row {
  const char* name;
  std::string bytes;
  Expect expect = Expect::Same;
  const char* names = nullptr;  // what our refusal names, when it refuses
};

void expect_same_branch(const rev::Branch& want, const BranchRecord& got, const char* row) {
  EXPECT_EQ(got.id, want.id()) << row;
  EXPECT_EQ(got.name, want.name()) << row;
  EXPECT_EQ(got.creator, want.creator()) << row;
  EXPECT_EQ(got.category, want.category()) << row;
  EXPECT_EQ(got.created, want.created()) << row;
  EXPECT_EQ(got.latest, want.latest()) << row;
  EXPECT_EQ(got.deleted, want.deleted()) << row;
  EXPECT_EQ(got.metadata, want.metadata()) << row;
  // The sizes must agree before the loop indexes both stacks. A failed ASSERT leaves this helper
  // only, so the rows that follow still run.
  ASSERT_EQ(got.stack.size(), static_cast<std::size_t>(want.stack_size())) << row;
  for (int i = 0; i < want.stack_size(); ++i) {
    EXPECT_EQ(got.stack[i].branch_id, want.stack(i).branch_id()) << row << " #" << i;
    EXPECT_EQ(got.stack[i].revision_signature, want.stack(i).revision_signature())
        << row << " #" << i;
  }
}

void expect_same_repository(const repo::Repository& want, const RepositoryRecord& got,
                            const char* row) {
  EXPECT_EQ(got.id, want.id()) << row;
  EXPECT_EQ(got.name, want.name()) << row;
  EXPECT_EQ(got.description, want.description()) << row;
  EXPECT_EQ(got.default_branch_id, want.default_branch_id()) << row;
  EXPECT_EQ(got.default_branch_name, want.default_branch_name()) << row;
  EXPECT_EQ(got.creator, want.creator()) << row;
  EXPECT_EQ(got.created, want.created()) << row;
  EXPECT_EQ(got.metadata, want.metadata()) << row;
}

// Whether the library kept an unknown field anywhere in `m`.
bool has_unknown_field(const google::protobuf::Message& m) {
  const auto* reflection = m.GetReflection();
  // Unknown fields are kept by the message they were found in, so a look at the top level would
  // miss one inside a stack entry, as in the row "branch_id as varint".
  if (!reflection->GetUnknownFields(m).empty()) return true;
  std::vector<const google::protobuf::FieldDescriptor*> fields;
  // ListFields returns the fields that are set, so the walk goes into messages that were present
  // in the input.
  reflection->ListFields(m, &fields);
  for (const auto* f : fields) {
    if (f->cpp_type() != google::protobuf::FieldDescriptor::CPPTYPE_MESSAGE) continue;
    if (!f->is_repeated()) {
      if (has_unknown_field(reflection->GetMessage(m, f))) return true;
      continue;
    }
    for (int i = 0; i < reflection->FieldSize(m, f); ++i)
      if (has_unknown_field(reflection->GetRepeatedMessage(m, f, i))) return true;
  }
  return false;
}

// Runs one row through both decoders; `same` compares accepted values.
template <class Message, class Record, class Decode, class Same>
void check_row(const Row& row, Decode decode, Same same) {
  // The silencer works for as long as it lives, so it has to stand before the parse.
  google::protobuf::LogSilencer quiet;  // the library logs each UTF-8 refusal
  Message want;
  const bool library_ok = want.ParseFromString(row.bytes);
  Record got;
  auto ours = decode(std::string_view(row.bytes), got);
  // A strict row needs all three results: the library accepts, it kept something as unknown, and
  // ours refuses. Without the second check the row could pass although the library had read the
  // field normally.
  if (row.expect == Expect::OursRefusesWire) {
    EXPECT_TRUE(library_ok) << row.name;
    EXPECT_TRUE(has_unknown_field(want)) << row.name;
    ASSERT_FALSE(ours) << row.name;
  } else {
    // Agreement comes before the values; if both refuse, there is nothing to compare. On a
    // mismatch the output tells which side accepted.
    ASSERT_EQ(ours.has_value(), library_ok)
        << row.name << ": " << (ours ? "ours accepts" : ours.error().text());
    if (ours) same(want, got, row.name);
  }
  if (!ours && row.names) {
    EXPECT_NE(ours.error().text().find(row.names), std::string::npos)
        << row.name << ": " << ours.error().text();
  }
}

// Scalar fields that occur twice keep the last value, while stack entries are appended, one per
// occurrence, even an empty one. A non-zero `deleted` is true, be it 2 or a ten-byte varint.
TEST(WireRecords, BranchDecodesLikeTheGeneratedClass) {
  const std::string id = bytes_of('\x11', 16), latest = bytes_of('\x22', 32);
  const std::string point = len(1, bytes_of('\x33', 16)) + len(2, bytes_of('\x44', 32));
  // In the row with unknown fields, the field 1 between the start (wire type 3) and end (4) of
  // group 14 belongs to the group and must not be read as the branch's id. The invalid UTF-8 rows
  // cover a byte that cannot occur, an overlong form and a surrogate. The 11-byte varint is ten
  // continuation bytes and one more, over the limit of ten.
  const Row rows[] = {
      {"empty", ""},
      {"every field", len(1, id) + len(2, "main") + len(3, "ann@example.com") + len(4, "release") +
                          num(5, 1'700'000'000'123) + len(6, latest) + num(7, 1) +
                          len(8, "\x01\x02\x00meta") + len(9, point) +
                          len(9, len(1, "b") + len(2, "r")) + len(9, point)},
      {"fields in reverse order", len(8, "m") + num(7, 1) + len(6, latest) + num(5, 9) +
                                      len(4, "c") + len(3, "who") + len(2, "n") + len(1, id)},
      {"deleted as 2", num(7, 2)},
      {"deleted as a 10-byte varint", num(7, UINT64_MAX)},
      {"created at the top of 64 bits", num(5, UINT64_MAX)},
      {"name twice keeps the second", len(2, "first") + len(2, "second")},
      {"an empty stack entry", len(9, "")},
      {"a stack entry's fields twice", len(9, len(1, "a") + len(1, "b") + len(2, "x"))},
      {"unknown fields of every wire type",
       num(10, 5) + key(11, 1) + bytes_of('\x00', 8) + len(12, "zz") + key(13, 5) +
           bytes_of('\x00', 4) + key(14, 3) + num(1, 7) + key(14, 4) + len(2, "kept") +
           len(9, len(3, "skipped") + len(1, "b"))},
      {"multi-byte UTF-8 name", len(2, "Gr\xC3\xBC\xC3\x9F \xE2\x82\xAC \xF0\x9F\x8E\xA8")},
      {"invalid UTF-8 name", len(2, "\xFF"), Expect::Same, "Branch.name"},
      {"overlong UTF-8 creator", len(3, "\xC0\xAF"), Expect::Same, "Branch.creator"},
      {"surrogate in category", len(4, "\xED\xA0\x80"), Expect::Same, "Branch.category"},
      {"field longer than the record", key(2, 2) + varint(5) + "ab", Expect::Same},
      {"stack entry longer than the record", key(9, 2) + varint(40) + point, Expect::Same},
      {"field inside a stack entry runs past it", len(9, key(1, 2) + varint(9) + "abc"),
       Expect::Same},
      {"field number 0", num(0, 1), Expect::Same},
      {"wire type 6", key(3, 6), Expect::Same},
      {"wire type 7", key(3, 7), Expect::Same},
      {"key beyond 32 bits", num(std::uint64_t{1} << 32, 1), Expect::Same},
      {"varint of 11 bytes", key(5, 0) + std::string(10, '\x80') + "\x01", Expect::Same},
      {"varint cut off", key(5, 0) + "\x80", Expect::Same},
      {"end group without a start", key(12, 4), Expect::Same},
      {"group without an end", key(12, 3) + num(1, 1), Expect::Same},
      {"deleted as length-delimited", len(7, "x"), Expect::OursRefusesWire, "Branch.deleted"},
      {"name as varint", num(2, 1), Expect::OursRefusesWire, "Branch.name"},
      {"branch_id as varint", len(9, num(1, 5)), Expect::OursRefusesWire,
       "Branch.stack: BranchPoint.branch_id"},
  };
  // Message and Record are named because they cannot be deduced from the arguments. The lambda
  // gives the decoder the two-argument form check_row calls.
  for (const auto& row : rows)
    check_row<rev::Branch, BranchRecord>(
        row, [](std::string_view b, BranchRecord& r) { return decode_branch_record(b, r); },
        expect_same_branch);
}

TEST(WireRecords, RepositoryDecodesLikeTheGeneratedClass) {
  const std::string id = bytes_of('\x55', 16), meta = bytes_of('\x66', 32);
  // Field 100 has a two-byte key, so skipping cannot rely on one-byte keys. 0xF5 would start a
  // code point above U+10FFFF, which UTF-8 does not allow. The row with a declared length of 33
  // has 32 bytes behind it.
  const Row rows[] = {
      {"empty", ""},
      {"every field", len(1, id) + len(2, "art") + len(3, "Textures and \xC3\xA9tudes") +
                          len(4, bytes_of('\x77', 16)) + len(5, "main") + len(6, "ann") +
                          num(7, 42) + len(8, meta)},
      {"id twice keeps the second", len(1, "old") + len(1, id)},
      {"unknown fields", num(9, 1) + len(100, "x") + key(101, 5) + "abcd" + len(2, "n")},
      {"invalid UTF-8 description", len(3, "\x80"), Expect::Same, "Repository.description"},
      {"invalid UTF-8 default branch name", len(5, "\xF5\x80\x80\x80"), Expect::Same,
       "Repository.default_branch_name"},
      {"declared length beyond the bytes", key(8, 2) + varint(33) + meta, Expect::Same},
      {"created as fixed64", key(7, 1) + bytes_of('\x01', 8), Expect::OursRefusesWire,
       "Repository.created"},
      {"metadata as fixed32", key(8, 5) + bytes_of('\x01', 4), Expect::OursRefusesWire,
       "Repository.metadata"},
  };
  for (const auto& row : rows)
    check_row<repo::Repository, RepositoryRecord>(
        row, [](std::string_view b, RepositoryRecord& r) { return decode_repository_record(b, r); },
        expect_same_repository);
}

// Two occurrences of a single message field are merged, not replaced: the name becomes "second",
// while the id and metadata, missing from the second record, stay as the first one set them.
TEST(WireRecords, TheEnclosingResponseMergesRepeatedRecordsLikeTheLibrary) {
  const std::string id = bytes_of('\x55', 16), meta = bytes_of('\x66', 32);
  const std::string first = len(1, id) + len(2, "first") + len(8, meta);
  const std::string second = len(2, "second");
  const std::string bytes = len(1, first) + len(1, second);
  repo::RepositoryGetResponse want;
  ASSERT_TRUE(want.ParseFromString(bytes));
  auto got = decode_repository_reply(bytes, "RepositoryGetResponse");
  // The reply has two layers: the outer one tells whether decoding succeeded, the inner one
  // whether a repository was there.
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->name, want.repository().name());
  EXPECT_EQ(std::string((*got)->id.begin(), (*got)->id.end()), want.repository().id());
  EXPECT_EQ(std::string((*got)->metadata.bytes.begin(), (*got)->metadata.bytes.end()),
            want.repository().metadata());

  // A repository whose declared length runs past the message is refused by both.
  const std::string cut = key(1, 2) + varint(first.size() + 1) + first;
  // `first` is 18 + 7 + 34 = 59 bytes and the length says 60, so the record is one byte short.
  // Parsing clears `want` first, so the earlier values play no part.
  EXPECT_FALSE(want.ParseFromString(cut));
  auto refused = decode_repository_reply(cut, "RepositoryGetResponse");
  ASSERT_FALSE(refused);
}

}  // namespace
}  // namespace vorn::transport
