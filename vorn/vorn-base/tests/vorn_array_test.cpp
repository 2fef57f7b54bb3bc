/*
 * Checks the owning arrays, texts and byte blocks: how they are created, what a release frees, and
 * what state it leaves behind. An array's drop passes its elements to VornElementRelease, so the
 * element types defined here specialize that template to take part. Several tests release twice or
 * start from a null pointer with a stale length, because such calls must do nothing harmful.
 * Counts whose byte size would be too large must end the process.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

#include "vorn-base/vorn_array.hpp"
#include "vorn-base/vorn_metadata_entry.hpp"
#include "vorn-base/vorn_text.hpp"

namespace vorn::base {
namespace {

// An element that owns a text, so an array of these has something to free per element.
struct NamedRecord {
  VornText name;
  std::uint64_t size;
};

}  // namespace

// Number of release calls for NamedRecord elements; tests reset it before the drop they measure.
int g_record_releases = 0;

// A specialization must sit in a namespace that encloses the template, so the unnamed namespace is
// closed before it and reopened after it. It also has to come before the first use of an array of
// this type.
template <>
struct VornElementRelease<NamedRecord> {
  static void release(NamedRecord& r) noexcept {
    ++g_record_releases;
    vorn_text_release(r.name);
  }
};

namespace {

TEST(VornArray, ThreeRecordsEachWithATextReleaseEveryElementOnce) {
  auto array = VornArray<NamedRecord>::create(3);
  array.data[0].name = vorn_text_from("a");
  array.data[1].name = vorn_text_from("bb");
  // An absent text with a stale length still counts as an element: release is called for it but
  // finds no block to free.
  array.data[2].name = VornText{nullptr, 5};
  g_record_releases = 0;
  array.drop();
  EXPECT_EQ(g_record_releases, 3);
  EXPECT_EQ(array.data, nullptr);
  EXPECT_EQ(array.count, 0u);
  array.drop();
  // The first drop left a null pointer and a count of 0, so the second finds no elements and the
  // counter stays at 3.
  EXPECT_EQ(g_record_releases, 3);
}

TEST(VornBytes, ExactBlockAndRelease) {
  const std::uint8_t raw[] = {1, 2, 3};
  VornBytes b = vorn_bytes_from(raw, 3);
  ASSERT_NE(b.data, nullptr);
  EXPECT_EQ(b.data[2], 3);
  vorn_bytes_release(b);
  EXPECT_EQ(b.data, nullptr);
  EXPECT_EQ(b.len, 0u);
  // A length of 0 gives a null block even though the source pointer is valid.
  EXPECT_EQ(vorn_bytes_from(raw, 0).data, nullptr);
}

// A plain 48-byte element, also used below for the count limit of a size that is not a power of
// two.
struct Address48 {
  std::uint8_t bytes[48];
};

}  // namespace

// Ownership has to be declared even when there is none; without this line the type would not be
// accepted as an element.
template <>
struct VornElementRelease<Address48> : VornOwnsNothing {};

namespace {

// A record that holds a text but never said how to free it is no element: putting it in a
// VornArray does not compile, instead of leaking its texts at every release.
struct UndeclaredRecord {
  VornText name;
};
// Checked at compile time, so an element type that loses its release declaration stops the build.
static_assert(!VornElement<UndeclaredRecord>);
static_assert(VornElement<Address48> && VornElement<NamedRecord> && VornElement<std::uint8_t> &&
              VornElement<std::uint32_t> && VornElement<std::array<std::uint8_t, 16>> &&
              VornElement<VornText> && VornElement<VornBytes> && VornElement<VornEntry> &&
              VornElement<VornMetadataEntry>);

TEST(VornArray, CreateFillDropLeavesEmptyAndSecondDropIsHarmless) {
  auto array = VornArray<VornText>::create(3);
  ASSERT_NE(array.data, nullptr);
  ASSERT_EQ(array.count, 3u);
  array.data[0] = vorn_text_from("alpha");
  // An empty text is a real block holding just the NUL, whereas element 1, which is left unfilled,
  // must have a null pointer.
  array.data[2] = vorn_text_from("");
  EXPECT_EQ(array.data[0].view(), "alpha");
  // The NUL sits right after the five letters and is not part of the length.
  EXPECT_EQ(array.data[0].data[5], '\0');
  EXPECT_EQ(array.data[1].data, nullptr);
  EXPECT_EQ(array.data[2].len, 0u);
  EXPECT_EQ(array.data[2].data[0], '\0');
  array.drop();
  EXPECT_EQ(array.data, nullptr);
  EXPECT_EQ(array.count, 0u);
  array.drop();
  EXPECT_EQ(array.data, nullptr);
}

TEST(VornArray, NullOrZeroCountReleasesNothingAndKeepsFields) {
  VornArray<std::uint32_t> empty = VornArray<std::uint32_t>::create(0);
  EXPECT_EQ(empty.data, nullptr);
  EXPECT_EQ(empty.count, 0u);
  empty.drop();

  VornArray<std::uint32_t> null_with_count{nullptr, 7};
  null_with_count.drop();
  // A null pointer makes drop return without touching the count, so the stale 7 stays.
  EXPECT_EQ(null_with_count.count, 7u);

  std::uint32_t value = 5;
  // Points at a local variable, which was not allocated by the array and would corrupt the heap if
  // freed.
  VornArray<std::uint32_t> zero_count{&value, 0};
  zero_count.drop();  // a non-owned pointer with count 0 must not be freed
  EXPECT_EQ(zero_count.data, &value);
}

TEST(VornArray, EntriesReleaseBothTextsAndSkipNullOnes) {
  std::vector<VornEntry> entries(2);
  entries[0].name = vorn_text_from("src/a.rs");
  entries[0].line = 10;
  entries[0].column = 4;
  entries[0].message = vorn_text_from("while opening");
  entries[1].name = vorn_text_from("src/b.rs");
  entries[1].message = VornText{nullptr, 9};  // absent text with a stale length
  auto array = vorn_array_from_vec(std::move(entries));
  // The elements now belong to the array alone; if the vector still held them, two owners would
  // refer to the same texts.
  EXPECT_TRUE(entries.empty());
  ASSERT_EQ(array.count, 2u);
  EXPECT_EQ(array.data[0].name.view(), "src/a.rs");
  EXPECT_EQ(array.data[0].line, 10u);
  EXPECT_EQ(array.data[1].message.data, nullptr);
  VornEntry* raw = array.data;
  (void)raw;
  array.drop();
  EXPECT_EQ(array.data, nullptr);
}

// Builds an entry with its kind set and leaves the value to the caller, who must fill the member
// that matches the kind. A null key leaves the entry's key unset.
VornMetadataEntry metadata_entry(const char* key, VornMetadataKind kind) {
  VornMetadataEntry entry;
  if (key != nullptr) entry.key = vorn_text_from(key);
  entry.value.kind = kind;
  return entry;
}

// Release picks what to free by the value's kind. Entries are first released one by one, so the
// cleared pointers and lengths can be inspected, and then through an array.
TEST(VornArray, MetadataEntriesReleaseTheKeyAndTheBlockOfTheirValueKind) {
  const std::uint8_t raw[] = {1, 2, 3, 4};
  VornMetadataEntry text = metadata_entry("title", VornMetadataKind::String);
  text.value.string = vorn_text_from("a title");
  VornMetadataEntry binary = metadata_entry("blob", VornMetadataKind::Binary);
  binary.value.binary = vorn_bytes_from(raw, sizeof raw);
  VornMetadataEntry hash = metadata_entry("sig", VornMetadataKind::Hash);
  hash.value.hash[0] = 0xAB;
  VornMetadataEntry number = metadata_entry(nullptr, VornMetadataKind::Numeric);
  number.value.numeric = 42;

  VornElementRelease<VornMetadataEntry>::release(text);
  EXPECT_EQ(text.key.data, nullptr);
  EXPECT_EQ(text.value.string.data, nullptr);
  EXPECT_EQ(text.value.string.len, 0u);
  VornElementRelease<VornMetadataEntry>::release(binary);
  EXPECT_EQ(binary.value.binary.data, nullptr);
  EXPECT_EQ(binary.value.binary.len, 0u);
  // Values held in place are not blocks: they stay as they were.
  VornElementRelease<VornMetadataEntry>::release(hash);
  // This entry's key was freed and cleared, while the hash bytes next to it keep their value.
  EXPECT_EQ(hash.key.data, nullptr);
  EXPECT_EQ(hash.value.hash[0], 0xAB);
  VornElementRelease<VornMetadataEntry>::release(number);
  EXPECT_EQ(number.value.numeric, 42u);

  // In an array every element is released by kind (the leak checker sees what is left).
  auto array = VornArray<VornMetadataEntry>::create(3);
  array.data[0] = metadata_entry("k0", VornMetadataKind::String);
  array.data[0].value.string = vorn_text_from("v0");
  array.data[1] = metadata_entry("k1", VornMetadataKind::Binary);
  array.data[1].value.binary = vorn_bytes_from(raw, 2);
  array.data[2] = metadata_entry("k2", VornMetadataKind::Boolean);
  array.data[2].value.boolean = true;
  array.drop();
  EXPECT_EQ(array.data, nullptr);
}

TEST(VornArray, FromVectorOfPlainValues) {
  auto array = vorn_array_from_vec(std::vector<std::uint32_t>{1, 2, 3});
  ASSERT_EQ(array.count, 3u);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(array.data) % alignof(std::uint32_t), 0u);
  EXPECT_EQ(array.span()[2], 3u);
  array.drop();
}

// The limit is the largest signed 64-bit byte count divided by the element size, rounded down. For
// 16-byte texts that is 9223372036854775807 / 16 = 576460752303423487; the other two follow with
// 40 and 48 bytes.
TEST(VornArray, LargestCountsFollowTheByteLimit) {
  EXPECT_EQ(VornArray<VornText>::kMaxCount, 576'460'752'303'423'487ull);
  EXPECT_EQ(VornArray<VornEntry>::kMaxCount, 230'584'300'921'369'395ull);
  EXPECT_EQ(VornArray<Address48>::kMaxCount, 192'153'584'101'141'162ull);
}

TEST(VornArrayDeathTest, OverflowingLengthIsRefused) {
  // Other tests leave runtime threads behind; a forked child must not inherit them.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // 2^59 texts of 16 bytes make 2^63 bytes, one element more than kMaxCount allows.
  EXPECT_DEATH(VornArray<VornText>::create(std::uint64_t{1} << 59),
               "layout overflow in VornArray<T>::new");
  // The elements beyond the first are not there: the count is refused before any is touched.
  VornText one = vorn_text_from("x");
  VornArray<VornText> broken{&one, VornArray<VornText>::kMaxCount + 1};
  EXPECT_DEATH(broken.drop(), "layout overflow in VornArray<T>::drop");
}

TEST(VornText, ReleaseClearsAndRepeatsSafely) {
  VornText t = vorn_text_from("abc");
  vorn_text_release(t);
  EXPECT_EQ(t.data, nullptr);
  EXPECT_EQ(t.len, 0u);
  vorn_text_release(t);
  VornText stale{nullptr, 4};
  vorn_text_release(stale);
  // Releasing a text resets even a stale length to 0, unlike an array's drop, which leaves the
  // count of a null array alone.
  EXPECT_EQ(stale.len, 0u);
}

}  // namespace
}  // namespace vorn::base
