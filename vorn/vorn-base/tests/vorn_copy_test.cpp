/*
 * Checks that copied texts and lists hold equal contents in blocks of their own. Each copy is
 * compared with its source by value and by address, and the text list is read again after its
 * source is dropped. Sources and copies are released separately, since neither may depend on the
 * other.
 */
#include "vorn-base/vorn_copy.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string_view>

namespace vorn::base {
namespace {

TEST(VornCopy, TextsKeepTheirBytesAndTheirNul) {
  using namespace std::string_view_literals;
  // The sv suffix keeps the inner NUL, giving a length of 3; a plain literal would end after "a".
  const std::string_view cases[] = {"", "lockFileStatus", "a\0b"sv, "h\xc3\xa9"};
  for (auto text : cases) {
    VornText original = vorn_text_from(text);
    VornText copy = vorn_text_copy(original);
    ASSERT_NE(copy.data, nullptr);
    EXPECT_NE(copy.data, original.data);
    EXPECT_EQ(copy.len, text.size());
    EXPECT_EQ(copy.view(), text);
    EXPECT_EQ(copy.data[copy.len], '\0');
    vorn_text_release(original);
    vorn_text_release(copy);
  }
  // The absent text copies as a block holding only the NUL.
  VornText copy = vorn_text_copy(VornText{});
  ASSERT_NE(copy.data, nullptr);
  EXPECT_EQ(copy.len, 0u);
  EXPECT_EQ(copy.data[0], '\0');
  vorn_text_release(copy);
}

TEST(VornCopy, ListsCopyEveryElementAndTheEmptyListStaysEmpty) {
  auto texts = VornArray<VornText>::create(2);
  texts.data[0] = vorn_text_from("art/hero.psd");
  texts.data[1] = vorn_text_from("");
  auto copy = vorn_text_list_copy(texts);
  ASSERT_EQ(copy.count, 2u);
  EXPECT_NE(copy.data[0].data, texts.data[0].data);
  EXPECT_EQ(copy.data[0].view(), "art/hero.psd");
  EXPECT_EQ(copy.data[1].len, 0u);
  // Dropping the source first shows whether the copy still points into it.
  texts.drop();
  EXPECT_EQ(copy.data[0].view(), "art/hero.psd");  // owns its own blocks
  copy.drop();

  auto none = vorn_text_list_copy(VornArray<VornText>{});
  EXPECT_EQ(none.data, nullptr);
  EXPECT_EQ(none.count, 0u);

  auto hashes = VornArray<std::array<std::uint8_t, 32>>::create(3);
  // Fills the hashes with 1, 2 and 3, so a copy that repeated or swapped elements would differ.
  for (std::uint64_t i = 0; i < 3; ++i) hashes.data[i].fill(static_cast<std::uint8_t>(i + 1));
  auto hash_copy = vorn_plain_list_copy(hashes);
  ASSERT_EQ(hash_copy.count, 3u);
  EXPECT_NE(hash_copy.data, hashes.data);
  for (std::uint64_t i = 0; i < 3; ++i) EXPECT_EQ(hash_copy.data[i], hashes.data[i]);
  hashes.drop();
  hash_copy.drop();
  EXPECT_EQ(vorn_plain_list_copy(VornArray<std::uint32_t>{}).data, nullptr);
}

}  // namespace
}  // namespace vorn::base
