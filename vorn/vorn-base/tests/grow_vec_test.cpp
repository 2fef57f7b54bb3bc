/*
 * Exercises a vector that stores its elements in fixed-size pages, the second template argument
 * being the number of elements per page. Pages of 2 or 4 force boundary crossings, while the named
 * page constants are pinned through page counts. Contents are compared with plain vectors or known
 * sequences.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "vorn-base/grow_vec.hpp"

namespace vorn::base {
namespace {

struct Entry80 {
  std::uint64_t key;
  std::uint8_t rest[72];
};
static_assert(sizeof(Entry80) == 80);

template <class Vec>
std::vector<std::uint32_t> as_vector(const Vec& v) {
  return v.to_vector();
}

TEST(GrowVec, InsertMatchesVectorAcrossPageBoundaries) {
  // Small pages make every insert cross pages; positions are random against a reference.
  std::mt19937 rng(7);
  GrowVec<std::uint32_t, 4> pages;
  std::vector<std::uint32_t> reference;
  for (std::uint32_t i = 0; i < 300; ++i) {
    // The modulus allows the size itself, so inserting at the very end occurs too.
    std::size_t pos = rng() % (reference.size() + 1);
    pages.insert(pos, i);
    reference.insert(reference.begin() + static_cast<std::ptrdiff_t>(pos), i);
    ASSERT_EQ(pages.size(), reference.size());
  }
  EXPECT_EQ(pages.to_vector(), reference);
  // Rounds up: 300 elements in pages of 4 take 303 / 4 = 75 pages.
  EXPECT_EQ(pages.page_count(), (reference.size() + 3) / 4);
  for (std::size_t i = 0; i < reference.size(); ++i) ASSERT_EQ(pages[i], reference[i]);
}

TEST(GrowVec, AppendStartsNewPagesAndElementsNeverMove) {
  GrowVec<Entry80, kMutableEntryPage> v;
  Entry80 e{};
  e.key = 0;
  v.push_back(e);
  const Entry80* first = &v[0];
  for (std::uint64_t k = 1; k < 100; ++k) {
    e.key = k;
    v.push_back(e);
  }
  // The address taken before 99 further appends must still be that of element 0.
  EXPECT_EQ(first, &v[0]);
  // 12 full pages of 8 hold 96 entries, leaving 4 for the thirteenth.
  EXPECT_EQ(v.page_count(), 13u);
  std::size_t seen = 0;
  v.for_each_page([&](std::span<const Entry80> page) {
    EXPECT_LE(page.size(), kMutableEntryPage);
    for (const Entry80& x : page) EXPECT_EQ(x.key, seen++);
  });
  EXPECT_EQ(seen, 100u);
  EXPECT_EQ(v.page(12).size(), 4u);
}

TEST(GrowVec, WithCapacityAllocatesPagesUpFront) {
  auto v = GrowVec<std::uint32_t, kImmutableIndexPage>::with_capacity(257);
  // One element past a page of 256 needs a second page; reserved pages do not count towards the
  // size.
  EXPECT_EQ(v.allocated_pages(), 2u);
  EXPECT_EQ(v.size(), 0u);
  auto exact = GrowVec<std::uint32_t, kImmutableIndexPage>::with_capacity(256);
  EXPECT_EQ(exact.allocated_pages(), 1u);
}

TEST(GrowVec, FillFromBytesWholePagesAndShortSlice) {
  std::vector<std::uint32_t> values(70);
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<std::uint32_t>(i * 3);
  std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(values.data()),
                                      values.size() * 4);
  auto v = GrowVec<std::uint32_t, kMutableIndexPage>::with_capacity(70);
  ASSERT_TRUE(v.fill_from_bytes(70, bytes));
  EXPECT_EQ(v.to_vector(), values);
  EXPECT_EQ(v.allocated_pages(), 3u);

  GrowVec<std::uint32_t, kMutableIndexPage> short_fill;
  // 71 values need 284 bytes and the slice has 280, so the fill is refused and the size stays 0.
  EXPECT_FALSE(short_fill.fill_from_bytes(71, bytes));
  EXPECT_EQ(short_fill.size(), 0u);
  EXPECT_STREQ(kGrowVecShortFill, "failed to fill whole buffer");
}

TEST(GrowVec, MoveTransfersPages) {
  GrowVec<std::uint32_t, 2> a;
  for (std::uint32_t i = 0; i < 5; ++i) a.push_back(i);
  GrowVec<std::uint32_t, 2> b = std::move(a);
  // The moved-from vector must read as empty, not just be left in some valid state.
  EXPECT_EQ(a.size(), 0u);
  EXPECT_EQ(b.to_vector(), (std::vector<std::uint32_t>{0, 1, 2, 3, 4}));
}

// A read straight into the pages: resize zero-fills, page_bytes hands each page's used part.
TEST(GrowVec, ResizeAndPageBytesFillPagesInPlace) {
  GrowVec<std::uint32_t, 4> v;
  v.push_back(9);
  v.resize(10);
  EXPECT_EQ(v.to_vector(), (std::vector<std::uint32_t>{9, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  std::uint32_t next = 100;
  for (std::size_t p = 0; p < v.page_count(); ++p) {
    auto bytes = v.page_bytes(p);
    // 10 elements in pages of 4 give 16, 16 and, for the last two, 8 bytes.
    EXPECT_EQ(bytes.size(), (p < 2 ? 4u : 2u) * 4);
    for (std::size_t i = 0; i < bytes.size(); i += 4, ++next)
      std::memcpy(bytes.data() + i, &next, 4);
  }
  std::vector<std::uint32_t> seen(v.begin(), v.end());
  EXPECT_EQ(seen, (std::vector<std::uint32_t>{100, 101, 102, 103, 104, 105, 106, 107, 108, 109}));
  // Cutting to 5 leaves 104 alone on the second page; the pop empties that page, and the next push
  // writes 7 into its first slot.
  v.resize(5);
  v.pop_back();
  EXPECT_EQ(v.to_vector(), (std::vector<std::uint32_t>{100, 101, 102, 103}));
  v.push_back(7);
  EXPECT_EQ(v.page_count(), 2u);
  EXPECT_EQ(v.page(1)[0], 7u);  // the cut page is reused, the stale value is gone
  v.clear();
  EXPECT_TRUE(v.empty());
  // clear gives the pages back as well, unlike the shrinking resize above, whose page was reused.
  EXPECT_EQ(v.allocated_pages(), 0u);
}

TEST(GrowVecDeathTest, PositionOutsideIsFatal) {
  // Other tests leave runtime threads behind; a forked child must not inherit them.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  GrowVec<std::uint32_t, 4> v;
  v.push_back(1);
  // Index 1 equals the size and is already outside for reading, though insert would accept it as
  // the end position; 3 is outside for insert too.
  EXPECT_DEATH(v[1], "out of range");
  EXPECT_DEATH(v.insert(3, 0), "out of range");
}

}  // namespace
}  // namespace vorn::base
