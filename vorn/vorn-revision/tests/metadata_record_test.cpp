/*
 * Checks the byte format of metadata records and the functions that build, search, validate, list
 * and store them. A record is an eight-byte header followed by entries, each made of twelve bytes
 * of little-endian lengths and type code, then the key and the value. Some tests build records
 * through the setters, while others glue raw bytes together with header() and entry(), which lets
 * them make cut or contradictory entries. The readers differ in strictness: single getters return
 * an error, the branch field reader substitutes or skips, and the listing drops what it cannot
 * decode.
 */
#include "vorn-revision/metadata_record.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>

namespace vorn::revision {
namespace {

// The span borrows the characters of its argument, so the text must outlive it, as string literals
// do. The length comes from the view, so bytes_of("\xff") is one byte without a terminating zero.
std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::string message(const error_set::MetadataError& e) { return e.to_string(); }

// Builds one entry by hand, without the setters or their checks. For key "k", value "v" and type 6
// it gives 1,0,0,0, then 1,0,0,0, then 6,0,0,0, then the two letters: 14 bytes.
MetadataBytes entry(std::string_view key, std::span<const std::uint8_t> value, std::uint32_t type) {
  MetadataBytes out;
  auto put32 = [&](std::uint32_t x) {
    // Lowest byte first, by shifting, so the result does not depend on the byte order of the host.
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(x >> (8 * i)));
  };
  put32(static_cast<std::uint32_t>(key.size()));
  put32(static_cast<std::uint32_t>(value.size()));
  put32(type);
  for (char c : key) out.push_back(static_cast<std::uint8_t>(c));
  for (std::uint8_t b : value) out.push_back(b);
  return out;
}

// Four magic bytes, then version 1 as a little-endian 32-bit number. On its own it is a valid
// record with no entries.
MetadataBytes header() { return {0x61, 0x74, 0x65, 0x6d, 1, 0, 0, 0}; }

TEST(MetadataRecord, OneEntryLayout) {
  MetadataBytes r;
  // Setting on an empty buffer writes the header first, so a one-byte key and value give 8 + 12 +
  // 1 + 1 = 22 bytes.
  ASSERT_TRUE(metadata_set_text(r, "a", "b").has_value());
  const MetadataBytes want = {0x61, 0x74, 0x65, 0x6D, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00,
                              0x00, 0x01, 0x00, 0x00, 0x00, 0x06, 0x00, 0x00, 0x00, 0x61, 0x62};
  EXPECT_EQ(r, want);
  // The first set reserves far more than the 22 bytes in use, so small entries added afterwards
  // fit without moving the vector's storage.
  EXPECT_GE(r.capacity(), 4000u);
}

// A value of equal length is overwritten where it stands; a value of another length removes the
// entry and appends it at the end. The order of entries therefore depends on the history of edits,
// and callers must not rely on positions.
TEST(MetadataRecord, ReplaceKeepsPlaceOnlyForTheSameLength) {
  MetadataBytes r;
  ASSERT_TRUE(metadata_set_text(r, "name", "aa").has_value());
  ASSERT_TRUE(metadata_set_text(r, "other", "x").has_value());
  ASSERT_TRUE(metadata_set_text(r, "name", "bb").has_value());
  const std::size_t size = r.size();
  EXPECT_EQ(r[8 + 12 + 4], 'b');  // still the first entry
  ASSERT_TRUE(metadata_set_text(r, "name", "ccc").has_value());
  // One byte more, from "bb" to "ccc", shows that the old entry was removed and not left behind as
  // a duplicate.
  EXPECT_EQ(r.size(), size + 1);
  EXPECT_EQ(r[8 + 12], 'o');  // "other" moved to the front
  EXPECT_EQ(*metadata_get_text(r, "name"), "ccc");
  EXPECT_EQ(*metadata_get_text(r, "other"), "x");
}

TEST(MetadataRecord, EntrySizeLimit) {
  MetadataBytes r;
  const std::string key = "k";
  // The 20 is the 8-byte header plus the 12-byte fixed part, so with the one-byte key the record
  // comes to exactly 1048576 bytes, the largest allowed.
  std::vector<std::uint8_t> value(kMetadataLimit - 20 - key.size());
  EXPECT_TRUE(metadata_blob_set(r, key, value, 255).has_value());
  value.push_back(0);
  MetadataBytes before = r;
  // The record is already full, yet the message counts only a header and the new entry: 8 + 12 + 1
  // + 1048556 = 1048577. The refusal must leave the record as it was.
  auto refused = metadata_blob_set(r, "j", std::vector<std::uint8_t>(value.size()), 255);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(
      message(refused.error()),
      "Oversized: metadata entry needing 1048577 bytes exceeds the whole 1048576 byte metadata "
      "limit; store large values as separate blobs and reference them via hash");
  EXPECT_EQ(r, before);
}

TEST(MetadataRecord, ValidationTable) {
  auto with = [](MetadataBytes base, const MetadataBytes& tail) {
    base.insert(base.end(), tail.begin(), tail.end());
    return base;
  };
  const MetadataBytes good = with(header(), entry("k", bytes_of("v"), 6));
  MetadataBytes version2 = header();
  version2[4] = 2;
  MetadataBytes short_value = good;
  short_value.pop_back();
  struct Case {
    std::string_view name;
    MetadataBytes bytes;
    std::string_view error;  // empty: valid
  };
  // Zero bytes are a valid record, but seven, one short of a header, are not. An entry needs
  // twelve bytes before its lengths can be read, so eleven count as truncated, while a whole fixed
  // part with too little behind it overruns. Two lengths of 0xffffffff plus 12 would wrap to 10 in
  // 32-bit arithmetic and seem to fit, so the sum must not be taken in 32 bits.
  const Case cases[] = {
      {"empty", {}, ""},
      {"header only", header(), ""},
      {"seven bytes", {0x61, 0x74, 0x65, 0x6d, 1, 0, 0}, "bad metadata header"},
      {"version 2", version2, "bad metadata header"},
      {"bad magic", with({1, 2, 3, 4, 1, 0, 0, 0}, {}), "bad metadata header"},
      {"one entry", good, ""},
      {"eleven trailing bytes", with(good, MetadataBytes(11)), "truncated metadata entry"},
      {"value one byte short", short_value, "metadata entry overruns the buffer"},
      {"lengths that overflow 32 bits",
       with(header(), {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 6, 0, 0, 0}),
       "metadata entry overruns the buffer"},
  };
  for (const Case& c : cases) {
    auto v = validate_metadata_record(c.bytes);
    if (c.error.empty()) {
      EXPECT_TRUE(v.has_value()) << c.name;
    } else {
      // Reading error() from a result that holds a value is undefined, so this has to stop the
      // test before the next line.
      ASSERT_FALSE(v.has_value()) << c.name;
      EXPECT_EQ(message(v.error()), c.error) << c.name;
    }
  }
}

TEST(MetadataRecord, ReadersNeverPassTheEnd) {
  // A record whose second entry claims more bytes than remain.
  MetadataBytes r = header();
  auto a = entry("a", bytes_of("1"), 6);
  r.insert(r.end(), a.begin(), a.end());
  auto cut = entry("b", bytes_of("22222"), 6);
  // The lengths still promise five value bytes but only three remain.
  cut.resize(cut.size() - 2);
  r.insert(r.end(), cut.begin(), cut.end());
  EXPECT_EQ(*metadata_get_text(r, "a"), "1");
  // The cut entry is reported like an absent key; the lookup does not say that the record is
  // damaged.
  EXPECT_EQ(message(metadata_find_key(r, "b").error()), "metadata key");
  // Setting on a damaged record refuses instead of walking past the end.
  MetadataBytes before = r;
  auto set = metadata_set_text(r, "c", "x");
  ASSERT_FALSE(set.has_value());
  EXPECT_EQ(r, before);
  // Short headers.
  for (std::size_t n = 1; n <= 8; ++n) {
    const MetadataBytes full = header();
    MetadataBytes h(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(n));
    EXPECT_FALSE(metadata_find_key(h, "a").has_value());
    BranchMetadataFields f;
    read_branch_metadata_fields(h, f);
    EXPECT_EQ(f.name, "");
  }
  EXPECT_EQ(message(metadata_find_key({}, "a").error()), "metadata key");
}

TEST(MetadataRecord, ConversionsCheckLengths) {
  MetadataBytes r;
  // Type code 5 belongs to 64-bit numbers, but this value has four bytes. The blob setter stores
  // it anyway, and the mismatch shows only when the number getter reads it.
  ASSERT_TRUE(
      metadata_blob_set(r, "created", std::vector<std::uint8_t>{1, 2, 3, 4}, 5).has_value());
  ASSERT_TRUE(metadata_set_u64(r, "n", 0x0102030405060708ULL).has_value());
  ASSERT_TRUE(metadata_blob_set(r, "bad", bytes_of("\xff"), 6).has_value());
  EXPECT_EQ(message(metadata_get_u64(r, "created").error()), "metadata type mismatch");
  EXPECT_EQ(*metadata_get_u64(r, "n"), 0x0102030405060708ULL);
  EXPECT_EQ(message(metadata_get_text(r, "bad").error()), "metadata type mismatch");
  // The eight bytes of "n" fit neither a 16-byte identifier nor a one-byte flag.
  EXPECT_EQ(message(metadata_get_bytes16(r, "n").error()), "metadata type mismatch");
  EXPECT_EQ(message(metadata_get_bool(r, "n").error()), "metadata type mismatch");
  EXPECT_EQ(message(metadata_value_type_from_code(0).error()), "unknown metadata value type");
  EXPECT_EQ(*metadata_value_type_from_code(255), MetadataValueType::Bytes);
}

TEST(MetadataRecord, LenientBranchReader) {
  MetadataBytes r;
  ASSERT_TRUE(metadata_set_text(r, "name", "main").has_value());
  ASSERT_TRUE(metadata_blob_set(r, "creator", bytes_of("a\xff"), 6).has_value());
  ASSERT_TRUE(
      metadata_blob_set(r, "created", std::vector<std::uint8_t>{1, 2, 3, 4}, 5).has_value());
  ASSERT_TRUE(metadata_blob_set(r, "category", bytes_of("x"), 99).has_value());  // skipped
  // Two whole items of 48 bytes and five bytes over; the reader keeps the two and drops the
  // remainder.
  std::vector<std::uint8_t> stack(48 * 2 + 5, 7);
  ASSERT_TRUE(metadata_blob_set(r, "stack", stack, 255).has_value());
  ASSERT_TRUE(metadata_blob_set(r, "parent", std::vector<std::uint8_t>(3, 1), 3).has_value());
  BranchMetadataFields f;
  // Filled in beforehand to tell untouched fields from reset ones: the unknown code 99 leaves
  // category alone, while the three-byte parent replaces the nines with zeros.
  f.category = "kept";
  f.parent.fill(9);
  read_branch_metadata_fields(r, f);
  EXPECT_EQ(f.name, "main");
  // The invalid byte becomes U+FFFD, which is EF BF BD in UTF-8.
  EXPECT_EQ(f.creator, "a\xef\xbf\xbd");
  EXPECT_EQ(f.created, 0u);
  EXPECT_EQ(f.category, "kept");
  EXPECT_EQ(f.stack.size(), 2u);
  EXPECT_EQ(f.parent, (std::array<std::uint8_t, 16>{}));
  // The strict reader fails on the same creator bytes that the lenient one repaired.
  EXPECT_FALSE(branch_creator(r).has_value());
  EXPECT_EQ(branch_creator(r).error().to_string(),
            "reading branch creator from metadata: metadata type mismatch");
}

// The one reader of a branch's name: the first "name" entry whatever its type code, empty
// allowed; a missing entry or one that is not UTF-8 fails under its context.
TEST(MetadataRecord, BranchNameReader) {
  struct Case {
    const char* what;
    std::vector<MetadataBytes> entries;
    std::optional<std::string> name;
    const char* error;
  };
  // 0xC3 opens a two-byte sequence and needs a byte from 0x80 to 0xBF next, which 0x28 is not.
  const std::uint8_t bad_utf8[2] = {0xC3, 0x28};
  // The "names" case shows that whole keys are compared, since that key begins with the four
  // wanted letters.
  const Case cases[] = {
      {"plain", {entry("name", bytes_of("main"), 6)}, "main", ""},
      {"empty", {entry("name", bytes_of(""), 6)}, "", ""},
      {"first of two", {entry("name", bytes_of("a"), 6), entry("name", bytes_of("b"), 6)}, "a", ""},
      {"any type code", {entry("name", bytes_of("raw"), 255)}, "raw", ""},
      {"a longer key",
       {entry("names", bytes_of("x"), 6)},
       std::nullopt,
       "reading branch name from metadata: metadata key"},
      {"no entry", {}, std::nullopt, "reading branch name from metadata: metadata key"},
      {"not UTF-8",
       {entry("name", bad_utf8, 6)},
       std::nullopt,
       "reading branch name from metadata: metadata type mismatch"},
  };
  for (const Case& c : cases) {
    MetadataBytes r = header();
    for (const auto& e : c.entries) r.insert(r.end(), e.begin(), e.end());
    auto name = branch_name_from_metadata(r);
    if (c.name) {
      ASSERT_TRUE(name) << c.what << ": " << message(name.error());
      EXPECT_EQ(*name, *c.name) << c.what;
    } else {
      ASSERT_FALSE(name) << c.what;
      EXPECT_EQ(message(name.error()), c.error) << c.what;
    }
  }
}

// Ten entries go in and five come out, in record order. A bad entry is stepped over by its
// lengths, so those behind it still appear: the seven-byte "created" is dropped and the later
// eight-byte one is listed.
TEST(MetadataRecord, TypedListingSkipsWhatDoesNotDecode) {
  const std::uint8_t id[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  const std::uint8_t u64[8] = {0x2A, 0, 0, 0, 0, 0, 0, 0};
  const std::uint8_t seven[7] = {};
  const std::uint8_t bad_utf8[2] = {0xC3, 0x28};
  const std::uint8_t t[1] = {2};
  MetadataBytes r = header();
  auto add = [&](const MetadataBytes& e) { r.insert(r.end(), e.begin(), e.end()); };
  add(entry("name", bytes_of("main"), 6));
  add(entry("odd", bytes_of("x"), 7));                        // unknown code
  add(entry("created", seven, 5));                            // u64 of the wrong length
  add(entry("text", bad_utf8, 6));                            // text that is not UTF-8
  add(entry(std::string_view("\xff", 1), bytes_of("v"), 6));  // key that is not UTF-8
  add(entry("id", id, 255));
  add(entry("created", u64, 5));
  add(entry("protect", t, 2));
  const std::uint8_t two[2] = {1, 0};
  add(entry("wide", two, 2));       // a flag of two bytes
  add(entry("", bytes_of(""), 6));  // an empty key and an empty text are entries
  const auto all = list_metadata_entries(r);
  ASSERT_EQ(all.size(), 5u);
  EXPECT_EQ(all[0], (MetadataEntry{"name", MetadataValueType::Text, std::string("main")}));
  EXPECT_EQ(all[1].type, MetadataValueType::Bytes);
  EXPECT_EQ(std::get<std::vector<std::uint8_t>>(all[1].value),
            std::vector<std::uint8_t>(std::begin(id), std::end(id)));
  EXPECT_EQ(all[2], (MetadataEntry{"created", MetadataValueType::Unsigned64, std::uint64_t{42}}));
  EXPECT_EQ(all[3], (MetadataEntry{"protect", MetadataValueType::Boolean, true}));
  EXPECT_EQ(all[4], (MetadataEntry{"", MetadataValueType::Text, std::string()}));

  // A cut last entry ends the walk silently; short buffers list nothing.
  MetadataBytes cut = r;
  add(entry("later", bytes_of("abcdef"), 6));
  // The entry is 12 + 5 + 6 = 23 bytes long and the 17 copied bytes start at its sixth. Read as an
  // entry they begin 0, 0, 0, 6, a key length of 0x06000000 that runs far past the end.
  cut.insert(cut.end(), r.end() - 18, r.end() - 1);
  EXPECT_EQ(list_metadata_entries(cut).size(), 5u);
  EXPECT_TRUE(list_metadata_entries(MetadataBytes{}).empty());
  EXPECT_TRUE(list_metadata_entries(header()).empty());
}

TEST(MetadataRecord, WriteRecord) {
  int writes = 0;
  // Counts its calls and puts the record's length into the address, so the test can tell what
  // reached it.
  ContentWriter writer = [&](std::span<const std::uint8_t> bytes)
      -> std::expected<error_set::Address, error_set::TracedInternal> {
    ++writes;
    error_set::Address a;
    a.hash.bytes[0] = static_cast<std::uint8_t>(bytes.size());
    return a;
  };
  // An empty record is not stored: its address is the default one and the writer is not called.
  EXPECT_EQ(*write_metadata_record({}, writer), error_set::Address{});
  EXPECT_EQ(writes, 0);
  MetadataBytes r;
  ASSERT_TRUE(metadata_set_text(r, "a", "b").has_value());
  EXPECT_EQ(write_metadata_record(r, writer)->hash.bytes[0], 22);
  MetadataBytes big(kMetadataLimit + 1);
  auto refused = write_metadata_record(big, writer);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(
      message(refused.error()),
      "Oversized: metadata size 1048577 exceeds 1048576 byte limit; store large values as separate "
      "blobs and reference them via hash");
  // Still one, because the size check comes before the writer is called.
  EXPECT_EQ(writes, 1);
  ContentWriter failing = [](std::span<const std::uint8_t>)
      -> std::expected<error_set::Address, error_set::TracedInternal> {
    return std::unexpected(error_set::traced_error_from_message<error_set::TracedInternal>("disk"));
  };
  EXPECT_EQ(message(write_metadata_record(r, failing).error()), "writing metadata (local): disk");
}

}  // namespace
}  // namespace vorn::revision
