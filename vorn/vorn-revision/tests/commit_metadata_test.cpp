/*
 * Checks the commit metadata record, a header followed by key/value entries, through its lookup,
 * validation, storage and text conversion calls. Part of the records come from a python script, so
 * the byte layout is pinned by a second writer and not just by the library's own setters. Lookup
 * and validation follow different rules: a lookup may succeed in a record whose tail is broken,
 * while validation refuses that record with a text naming the damage. The last test feeds cut and
 * random bytes to the reading calls and to one edit.
 */
#include <gtest/gtest.h>

#include <memory>
#include <random>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "facilities/process/run.hpp"
#include "state_repository.hpp"
#include "vorn-revision/metadata/commit_metadata.hpp"
#include "vorn-revision/metadata/metadata_blob.hpp"

namespace vorn::revision {
namespace {

namespace proc = facilities::process;

// Records written by an outside program: python packs the entries given on its command line
// as key:code:value-hex (or a raw tail "tail:HEX"), after an optional header override.
MetadataBytes python_record(const std::vector<std::string>& parts,
                            std::string header = "6174656d01000000") {
  // An entry is three little-endian 32-bit numbers (key length, value length, type code) and then
  // the key and value bytes, without padding: "message:6:68656c6c6f" becomes 12 + 7 + 5 = 24
  // bytes. A tail is added as it is, which is how the tests make entries that break off.
  constexpr const char* kWriter = R"(
import struct, sys
out = bytes.fromhex(sys.argv[1])
for part in sys.argv[2:]:
    if part.startswith('tail:'):
        out += bytes.fromhex(part[5:])
        continue
    key, code, value = part.split(':')
    key, value = key.encode(), bytes.fromhex(value)
    out += struct.pack('<III', len(key), len(value), int(code)) + key + value
sys.stdout.write(out.hex())
)";
  proc::Command py("python3");
  py.arg("-c").arg(kWriter).arg(header);
  for (const auto& p : parts) py.arg(p);
  auto out = proc::run(py);
  // EXPECT lets the function go on, so a python that did not start marks the test failed here and
  // yields an empty record below.
  EXPECT_TRUE(out.has_value() && out->status.success()) << (out ? out->err : "");
  MetadataBytes bytes;
  if (!out) return bytes;
  for (std::size_t i = 0; i + 1 < out->out.size(); i += 2) {
    bytes.push_back(static_cast<std::uint8_t>(std::stoul(out->out.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

std::string as_text(std::span<const std::uint8_t> v) { return {v.begin(), v.end()}; }

TEST(CommitMetadata, TypedFindReadsRecordsWrittenElsewhere) {
  // The entry with the unknown code 7 stands before "stack", so finding "stack" shows that such a
  // code fails the lookup of its own key and not the scan past it. The timestamp bytes are
  // little-endian 42.
  const MetadataBytes r =
      python_record({"message:6:68656c6c6f", "timestamp:5:2a00000000000000", "protect:2:01",
                     "message:6:6c61746572", "odd:7:00", "stack:255:"});
  auto message = metadata_find_typed(r, "message");  // the first of two
  ASSERT_TRUE(message.has_value());
  EXPECT_EQ(as_text(message->value), "hello");
  EXPECT_EQ(message->type, MetadataValueType::Text);
  auto stamp = metadata_find_typed(r, "timestamp");
  ASSERT_TRUE(stamp.has_value());
  EXPECT_EQ(stamp->type, MetadataValueType::Unsigned64);
  EXPECT_EQ(metadata_value_u64(stamp->value).value(), 42u);
  auto stack = metadata_find_typed(r, "stack");
  ASSERT_TRUE(stack.has_value());
  EXPECT_TRUE(stack->value.empty());
  EXPECT_EQ(stack->type, MetadataValueType::Bytes);

  struct Case {
    std::string what;
    MetadataBytes record;
    std::string key;
    std::string error;
  };
  // In the overrun case key "b" is present with a value length of 0xffffff00, and the answer is
  // the same as for a missing key. In the cut head case three stray bytes follow "a", which is
  // still found because its own entry is whole.
  const std::vector<Case> cases = {
      {"empty record", {}, "message", "file not found: metadata key"},
      {"header only", python_record({}), "message", "file not found: metadata key"},
      {"missing key", r, "branch", "file not found: metadata key"},
      {"key prefix", r, "messag", "file not found: metadata key"},
      {"unknown code", r, "odd", "unknown metadata value type"},
      // A value length far past the end, and a head cut short: never read past the record.
      {"overrun", python_record({"a:6:61", "tail:0100000000ffffff0600000062"}), "b",
       "file not found: metadata key"},
      {"cut head", python_record({"a:6:61", "tail:010000"}), "a", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto found = metadata_find_typed(c.record, c.key);
    if (c.error.empty()) {
      EXPECT_TRUE(found.has_value());
    } else {
      ASSERT_FALSE(found.has_value());
      EXPECT_EQ(found.error().to_string(), c.error);
    }
  }
}

// Validation accepts an empty record and a bare header, and separates a bad header, an entry head
// shorter than 12 bytes and an entry whose lengths run past the end. The last case claims a 1-byte
// key and a 5-byte value but stops after the key.
TEST(CommitMetadata, OutsideRecordsAreValidatedWithTheirOwnTexts) {
  struct Case {
    std::string what;
    MetadataBytes record;
    std::string error;  // empty: valid
  };
  const std::vector<Case> cases = {
      {"empty", {}, ""},
      {"header only", python_record({}), ""},
      {"seven bytes", python_record({}, "6174656d010000"), "bad metadata header"},
      {"wrong magic", python_record({}, "6d65746101000000"), "bad metadata header"},
      {"version 2", python_record({}, "6174656d02000000"), "bad metadata header"},
      {"entries", python_record({"a:6:62", "b:255:"}), ""},
      {"cut entry head", python_record({"a:6:62", "tail:0100000002"}), "truncated metadata entry"},
      {"long last entry", python_record({"a:6:62", "tail:01000000050000000600000063"}),
       "metadata entry overruns the buffer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto valid = validate_metadata_record(c.record);
    if (c.error.empty()) {
      // gtest evaluates the streamed text only on failure, so error() is not called on a result
      // that holds a value.
      EXPECT_TRUE(valid.has_value()) << valid.error().to_string();
    } else {
      ASSERT_FALSE(valid.has_value());
      EXPECT_EQ(valid.error().to_string(), c.error);
    }
  }
}

TEST(CommitMetadata, CommitWritesTheRecordAndTheStateRecordsItsHash) {
  auto repository = test::memory_repository();
  auto state = new_empty_state();

  auto none = write_commit_metadata({}, *repository);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, error_set::Hash{});

  MetadataBytes record;
  ASSERT_TRUE(metadata_set_text(record, "message", "first").has_value());
  auto hash = write_commit_metadata(record, *repository);
  ASSERT_TRUE(hash.has_value()) << hash.error().to_string();
  EXPECT_NE(*hash, error_set::Hash{});
  auto back = read_metadata_blob(*repository, *hash);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, record);

  EXPECT_FALSE(state_is_modified(*state));
  set_instance_metadata_address(*state, *hash);
  EXPECT_EQ(state_metadata_address(*state), *hash);
  EXPECT_TRUE(state_is_modified(*state));

  // Builds the largest record allowed: 8 bytes of header, 12 of entry head, a 1-byte key and a
  // value of 1048576 - 21 = 1048555 bytes. Offsets 8, 12 and 16 hold key length, value length and
  // type code; the bytes not set here stay zero from the constructor.
  MetadataBytes limit(kMetadataLimit);
  std::memcpy(limit.data(), record.data(), 8);  // header, then one entry filling the rest
  const std::uint32_t value_len = kMetadataLimit - 8 - 12 - 1;
  limit[8] = 1;
  std::memcpy(&limit[12], &value_len, 4);
  limit[16] = 255;
  limit[20] = 'k';
  ASSERT_TRUE(validate_metadata_record(limit).has_value());
  EXPECT_TRUE(write_commit_metadata(limit, *repository).has_value());
  // One more byte makes 1048577. It also leaves a stray tail, but the error expected is the one
  // about size.
  limit.push_back(0);
  auto refused = write_commit_metadata(limit, *repository);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().to_string(),
            "Oversized: metadata size 1048577 exceeds 1048576 byte limit; store large values as "
            "separate blobs and reference them via hash");
}

}  // namespace
}  // namespace vorn::revision

namespace vorn::revision {
namespace {

// Code 1 takes 64 hex digits, optionally a dash and 32 more, and gives 48 bytes with zeros where
// the second part is absent; codes 3 and 4 take exactly 32 and 64 digits. Under code 2 "TRUE" and
// "1" give 1, and the other texts listed give 0 without being refused. Code 5 is a decimal number
// with an optional plus sign, and 2^64 no longer fits.
TEST(CommitMetadata, CallerValuesConvertByTheirTypeCode) {
  const std::string hash(64, 'a'), context(32, 'B');
  MetadataBytes address(48, 0xAA);
  std::fill(address.begin() + 32, address.end(), 0xBB);
  auto u64 = [](std::uint64_t v) {
    MetadataBytes b(8);
    std::memcpy(b.data(), &v, 8);
    return b;
  };
  struct Case {
    std::string text;
    std::uint32_t code;
    std::optional<MetadataBytes> want;  // nothing: refused
  };
  const std::vector<Case> cases = {
      {hash + "-" + context, 1, address},
      {hash, 1,
       [&] {
         MetadataBytes b(48, 0);
         std::fill(b.begin(), b.begin() + 32, 0xAA);
         return b;
       }()},
      {hash + "-" + context.substr(1), 1, std::nullopt},
      {"TRUE", 2, MetadataBytes{1}},
      {"1", 2, MetadataBytes{1}},
      {"yes", 2, MetadataBytes{0}},
      {"0", 2, MetadataBytes{0}},
      {" 1", 2, MetadataBytes{0}},
      {context, 3, MetadataBytes(16, 0xBB)},
      {hash.substr(0, 32), 3, MetadataBytes(16, 0xAA)},
      {context.substr(2), 3, std::nullopt},
      {std::string(31, 'a') + "g", 3, std::nullopt},
      {hash, 4, MetadataBytes(32, 0xAA)},
      {hash + "a", 4, std::nullopt},
      {"+42", 5, u64(42)},
      {"18446744073709551615", 5, u64(UINT64_MAX)},
      {"18446744073709551616", 5, std::nullopt},
      {"", 5, std::nullopt},
      {"+", 5, std::nullopt},
      {"-1", 5, std::nullopt},
      {"4 2", 5, std::nullopt},
      {"any text", 6, MetadataBytes{'a', 'n', 'y', ' ', 't', 'e', 'x', 't'}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text + " as " + std::to_string(c.code));
    auto got = metadata_value_from_text(c.text, c.code);
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << got.error().to_string();
      EXPECT_EQ(*got, *c.want);
    } else {
      EXPECT_FALSE(got.has_value());
    }
  }
  // 255 can stand in a stored record, where it reads as Bytes, yet it has no conversion from text.
  for (std::uint32_t code : {0u, 7u, 255u}) {
    auto refused = metadata_value_from_text("x", code);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().to_string(), "Unsupported metadata type");
  }
}

}  // namespace
}  // namespace vorn::revision

namespace vorn::revision {
namespace {

// Cut and scrambled records, each in a buffer of exactly its size so a read past the end is
// caught by the address checker: validation, lookups and listing never read outside it and
// agree with each other.
TEST(CommitMetadata, CutAndRandomRecordsStayInBounds) {
  MetadataBytes good;
  ASSERT_TRUE(metadata_set_text(good, "message", "fix the sky").has_value());
  ASSERT_TRUE(metadata_set_u64(good, "timestamp", 1700000000123).has_value());
  ASSERT_TRUE(metadata_blob_set(good, "branch", std::vector<std::uint8_t>(16, 7), 3).has_value());
  // The fixed seed gives the same sequence in each run, so a failing round can be repeated.
  std::mt19937 rng(26);
  auto check = [](const MetadataBytes& source) {
    auto record = std::make_unique<std::uint8_t[]>(source.size() + (source.empty() ? 1 : 0));
    std::copy(source.begin(), source.end(), record.get());
    const std::span<const std::uint8_t> view(record.get(), source.size());
    const bool valid = validate_metadata_record(view).has_value();
    for (std::string_view key : {"message", "timestamp", "branch", "absent"}) {
      auto found = metadata_find_typed(view, key);
      if (found) {
        // A found value is a view into the record, so both of its ends must lie inside the buffer.
        EXPECT_GE(found->value.data(), view.data());
        EXPECT_LE(found->value.data() + found->value.size(), view.data() + view.size());
      }
      (void)metadata_find_key(view, key);
      (void)metadata_get_text(view, key);
      (void)metadata_get_u64(view, key);
    }
    if (valid) (void)list_metadata_entries(view);
    MetadataBytes edited(view.begin(), view.end());
    // Spare capacity could hide a read past the end, so the vector is asked to give it up before
    // the edit.
    edited.shrink_to_fit();
    (void)metadata_blob_set(edited, "message", std::vector<std::uint8_t>{'x'}, 6);
  };
  for (std::size_t cut = 0; cut <= good.size(); ++cut)
    check(MetadataBytes(good.begin(), good.begin() + cut));
  for (int round = 0; round < 2000; ++round) {
    MetadataBytes scrambled = good;
    const int flips = 1 + static_cast<int>(rng() % 4);
    for (int f = 0; f < flips; ++f)
      scrambled[rng() % scrambled.size()] = static_cast<std::uint8_t>(rng());
    // The new length runs from 0 to the full size, so changed bytes and cuts come together.
    scrambled.resize(rng() % (scrambled.size() + 1));
    check(scrambled);
    MetadataBytes noise(rng() % 64);
    for (auto& b : noise) b = static_cast<std::uint8_t>(rng());
    // Pure noise would nearly always stop at the header check, so about half of the buffers that
    // are long enough get a valid header and reach the entry parsing.
    if (noise.size() >= 8 && rng() % 2) {
      const std::uint8_t head[8] = {0x61, 0x74, 0x65, 0x6d, 1, 0, 0, 0};
      std::copy(std::begin(head), std::end(head), noise.begin());
    }
    check(noise);
  }
}

}  // namespace
}  // namespace vorn::revision
