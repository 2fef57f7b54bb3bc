/*
 * Tests reading and checking fragment lists, which are buffers of hash and content offset pairs.
 * The list stores no sizes: an entry's window runs from its own offset to the next entry's offset,
 * or to a total the caller passes for the last entry, so the checks depend on offsets that
 * strictly increase. Buffers come from make_list, and the views take only a span of them, so the
 * buffer has to outlive the view. Error texts are compared whole, so changing a message's wording
 * breaks these tests.
 */
#include "vorn-storage/fragment_list.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "vorn-storage/fragment_engine.hpp"

namespace vorn::storage {
namespace {

// A list buffer from (hash byte, offset) pairs; hash byte 0 makes an all-zero hash.
IoBytes make_list(const std::vector<std::pair<std::uint8_t, std::uint64_t>>& entries,
                  std::size_t extra = 0) {
  IoBytes list = IoBytes::uninitialized(entries.size() * kListEntrySize + extra);
  // The buffer is allocated uninitialized and nothing below writes the extra tail bytes, so this
  // gives them a defined value.
  std::memset(list.writable_data(), 0, list.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    Hash h;
    h.bytes.fill(entries[i].first);
    write_list_entry(list.writable_data(), i, h, entries[i].second);
  }
  return list;
}

std::string message(const StorageError& e) { return e.to_string(); }

// The count is the number of whole entries that fit: 39 bytes hold none, and one byte after two
// entries adds nothing.
TEST(FragmentList, EntryCountIgnoresTrailingBytes) {
  EXPECT_EQ(FragmentListView(make_list({}, 39).span()).size(), 0u);
  EXPECT_EQ(FragmentListView(make_list({{1, 0}, {2, 5}}, 1).span()).size(), 2u);
}

TEST(FragmentList, WindowsMustIncrease) {
  const auto same = make_list({{1, 0}, {2, 0}});
  auto a = entry_window(FragmentListView(same.span()), 0, 10);
  ASSERT_FALSE(a);
  EXPECT_EQ(message(a.error()), "fragment list chunk has zero size");
  const auto back = make_list({{1, 5}, {2, 3}});
  auto b = entry_window(FragmentListView(back.span()), 0, 10);
  ASSERT_FALSE(b);
  EXPECT_EQ(message(b.error()),
            "fragment list offset_content is not strictly increasing inside content window");
  const auto ok = make_list({{1, 0}, {2, 4}});
  const FragmentListView v(ok.span());
  // The total closes the last entry's window. Entry 1 starts at 4, so a total of 4 leaves it
  // empty, 3 lies before its start, and 9 gives the window 4 to 9.
  EXPECT_EQ(message(entry_window(v, 1, 4).error()), "fragment list chunk has zero size");
  EXPECT_EQ(message(entry_window(v, 1, 3).error()),
            "fragment list offset_content is not strictly increasing inside content window");
  auto w = entry_window(v, 1, 9);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->start, 4u);
  EXPECT_EQ(w->end, 9u);
}

TEST(FragmentList, OverlapIsStrictAndChecksEveryEntry) {
  const auto l = make_list({{1, 0}, {2, 10}, {3, 20}});
  const FragmentListView v(l.span());
  // The range ends at 10, exactly where entry 1 starts. Touching is not overlapping, so the result
  // is entries 0 to 1, end exclusive.
  auto touch = find_overlapping_entries(v, 30, 0, 10);
  ASSERT_TRUE(touch);
  EXPECT_TRUE(touch->found);
  EXPECT_EQ(touch->first, 0u);
  EXPECT_EQ(touch->last_plus_one, 1u);
  // An empty range overlaps nothing, even though 15 lies inside entry 1.
  auto empty = find_overlapping_entries(v, 30, 15, 15);
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->found);
  // One byte on either side of entry 1 is enough to pull in its neighbours: 9 belongs to entry 0
  // and 20 to entry 2.
  auto mid = find_overlapping_entries(v, 30, 9, 21);
  EXPECT_EQ(mid->first, 0u);
  EXPECT_EQ(mid->last_plus_one, 3u);
  // A bad entry outside the range still fails the search.
  const auto bad = make_list({{1, 0}, {2, 10}, {3, 10}});
  EXPECT_FALSE(find_overlapping_entries(FragmentListView(bad.span()), 30, 0, 5));
}

TEST(FragmentList, SublistChecksInOrder) {
  const auto parent = make_list({{1, 0}, {0, 1048576}, {3, 2097152}});
  const FragmentListView p(parent.span());
  const Window w0{0, 1048576};
  const Window w1{1048576, 2097152};
  const auto sub0 = make_list({{4, 0}, {5, 500000}});
  const auto sub_wrong_start = make_list({{4, 0}});
  const auto sub_at_1m = make_list({{4, 1048576}});
  const IoBytes none;
  struct Case {
    std::size_t index;
    const IoBytes* sub;
    std::uint64_t size;
    Window w;
    const char* message;
  };
  // The order of the checks decides which message wins. The empty sublist and the zero size both
  // also disagree with the parent's 1048576 bytes, yet each reports its own error rather than the
  // size mismatch. The first case has a matching start and size, so only the parent entry's zero
  // hash can fail it.
  const Case cases[] = {
      {1, &sub_at_1m, 1048576, w1, "fragment list entry at content offset 1048576 has a zero hash"},
      {0, &none, 1, w0, "fragment sublist at offset 0 is empty"},
      {0, &sub0, 0, w0, "fragment sublist at offset 0 expands to zero bytes"},
      {2, &sub_wrong_start, 5, Window{2097152, 2097157},
       "fragment sublist starts at 0 but its parent entry places it at 2097152"},
      {0, &sub0, 1000, w0,
       "fragment sublist at content offset 0 expands to 1000 bytes but its parent's list gives it "
       "1048576"},
  };
  for (const auto& c : cases) {
    auto r = check_sublist(p, c.index, FragmentListView(c.sub->span()), c.size, c.w);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(message(r.error()), c.message);
  }
  EXPECT_TRUE(check_sublist(p, 0, FragmentListView(sub0.span()), 1048576, w0));
  const auto huge = make_list({{4, ~0ULL - 2}});
  const auto overflow = make_list({{1, ~0ULL - 2}});
  // The start is 2^64 - 3, so adding 10 bytes would wrap. The window is only 2 bytes long, so the
  // size is wrong too, but the overflow has to be reported first.
  auto o = check_sublist(FragmentListView(overflow.span()), 0, FragmentListView(huge.span()), 10,
                         Window{~0ULL - 2, ~0ULL});
  ASSERT_FALSE(o);
  EXPECT_EQ(message(o.error()), "fragment sublist offset + content size overflows u64");
}

TEST(FragmentList, LeafEntryChecks) {
  const auto l = make_list({{1, 0}, {0, 262144}});
  const FragmentListView v(l.span());
  // The size limit is inclusive: a window of exactly 262144 bytes passes and one more byte fails.
  EXPECT_TRUE(check_leaf_entry(v, 0, Window{0, 262144}));
  EXPECT_EQ(message(check_leaf_entry(v, 0, Window{0, 262145}).error()),
            "fragment list chunk size 262145 exceeds FRAGMENT_SIZE_THRESHOLD 262144");
  EXPECT_EQ(message(check_leaf_entry(v, 1, Window{262144, 262150}).error()),
            "fragment list entry 1 at content offset 262144 has a zero hash");
}

TEST(FragmentList, AlignPayloadCopiesOnlyMisalignedBuffers) {
  const auto l = make_list({{1, 0}, {2, 7}}, 4);
  const IoBytes aligned = align_payload(l);
  EXPECT_EQ(aligned.data(), l.data());
  // Starting 4 bytes into the buffer breaks the 8-byte alignment while still covering 80 readable
  // bytes. The assertion below confirms this, since otherwise the copy would not be exercised.
  const IoBytes odd = l.slice(4, 80);
  ASSERT_NE(reinterpret_cast<std::uintptr_t>(odd.data()) % 8, 0u);
  const IoBytes fixed = align_payload(odd);
  EXPECT_NE(fixed.data(), odd.data());
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(fixed.data()) % 8, 0u);
  EXPECT_EQ(fixed.view(), odd.view());
}

TEST(FragmentList, FindEntryForPosition) {
  const auto l = make_list({{1, 0}, {2, 100}, {3, 200000}});
  const FragmentListView v(l.span());
  // Entry 1 covers 100 to 200000, which holds position 150 and is small enough to be a single
  // fragment.
  auto a = find_entry_for_position(v, 0, 150, 300000);
  EXPECT_TRUE(a.found);
  EXPECT_EQ(a.offset_content, 100u);
  // The last entry covers more than one fragment: a nested list, not a position match.
  EXPECT_FALSE(find_entry_for_position(v, 0, 250000, 500000).found);
  // Position 0 belongs to entry 0, but a search from index 3, one past the last entry, has nothing
  // left to look at.
  EXPECT_FALSE(find_entry_for_position(v, 3, 0, 300000).found);
  // The entry holding the position reaches past the total.
  EXPECT_FALSE(find_entry_for_position(v, 0, 150, 150).found);
}

}  // namespace
}  // namespace vorn::storage
