/*
 * Stores six small contents and one large one in an in-memory repository, then collects the block
 * addresses for a chosen list of them and checks order, duplicates and the added fragments.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "state_repository.hpp"
#include "vorn-revision/immutable/fragment_addresses.hpp"
#include "vorn-revision/immutable/record_io.hpp"
#include "vorn-storage/fragment.hpp"

namespace vorn::revision {
namespace {

TEST(SortedBlockAddresses, SortsBytewiseAndKeepsDuplicates) {
  auto repository = test::memory_repository();
  std::vector<Address> stored;
  for (int i = 0; i < 6; ++i) {
    const std::string content = "block " + std::to_string(i);
    auto address = write_immutable_content(
        *repository,
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(content.data()),
                                      content.size()),
        0);
    ASSERT_TRUE(address.has_value());
    stored.push_back(*address);
  }
  // A large one is a fragment list: its fragments come with it.
  std::string large(3 * kStateChunkSize + 5, 'L');
  // Writes the index of each 4096-byte step over the letter there, so the content is not one
  // repeated byte and its chunks need not be equal to one another.
  for (std::size_t i = 0; i < large.size(); i += 4096) large[i] = static_cast<char>(i / 4096);
  auto list = write_immutable_content(
      *repository,
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(large.data()),
                                    large.size()),
      0);
  ASSERT_TRUE(list.has_value());

  // The list is out of order on purpose, and stored[3] appears twice: the result must be sorted by
  // address_less and still hold that address two times. With five addresses asked for, a size
  // above five shows that the list was expanded.
  std::vector<Address> asked{stored[3], stored[0], *list, stored[3], stored[5]};
  auto collected = collect_sorted_block_addresses(repository, asked, false);
  ASSERT_TRUE(collected.has_value());
  EXPECT_TRUE(std::is_sorted(collected->begin(), collected->end(), storage::address_less));
  EXPECT_EQ(std::count(collected->begin(), collected->end(), stored[3]), 2);
  EXPECT_EQ(std::count(collected->begin(), collected->end(), *list), 1);
  EXPECT_GT(collected->size(), asked.size());  // the list's own fragments too
  EXPECT_TRUE(collect_sorted_block_addresses(repository, {}, false)->empty());
}

}  // namespace
}  // namespace vorn::revision
