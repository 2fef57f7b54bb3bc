/*
 * Runs the metadata carry for single paths between two states built in memory and checks the
 * bytes, the list of dirty blocks and the log. The fixture resolves a path separately in each
 * state, then reaches the entry through the metadata block of that node. Values are put into the
 * source after the states are built, and its blocks are held until the test ends so that the carry
 * finds them.
 */
#include "vorn-revision/merge/merge_file_metadata.hpp"

#include <gtest/gtest.h>

#include <array>
#include <thread>

#include "log_records.hpp"
#include "state_builder/state_builder.hpp"
#include "state_repository.hpp"
#include "vorn-revision/node/node_tree.hpp"
#include "vorn-revision/state/file_metadata_block.hpp"

// The carry of a merge source's file-metadata values into the staged state, path by path.
namespace vorn::revision {
namespace {

using Value = std::array<std::uint8_t, 32>;

struct FileMetadataCarry : ::testing::Test {
  std::shared_ptr<Repository> repository = test::memory_repository();

  // The content depends on the path alone, so a path present in both states has equal content and
  // can differ only by the metadata set later.
  SharedState state(const std::vector<std::string>& paths) {
    std::vector<test::StateRow> rows;
    for (const auto& p : paths) rows.push_back(test::StateRow::file(p, "content of " + p));
    auto built = test::build_state(*repository, rows);
    EXPECT_TRUE(built.has_value());
    return *built;
  }
  std::uint32_t node_of(const RevisionState& s, std::string_view path) {
    auto found = resolve_state_path(path, s, *repository);
    EXPECT_TRUE(found.has_value()) << path;
    return found ? found->node : kNoNode;
  }
  // Gives the first 32 bytes of the entry. The block index is the node number shifted right by 9,
  // so nodes 0 to 511 share block 0.
  Value value_of(const RevisionState& s, std::string_view path) {
    const std::uint32_t node = node_of(s, path);
    auto block = get_file_metadata_block(s, *repository, node >> 9);
    EXPECT_TRUE(block.has_value());
    Value v{};
    auto data = (*block)->read();
    std::copy_n(data->image->entry(node).begin(), 32, v.begin());
    return v;
  }
  void set_value(const RevisionState& s, std::string_view path, std::uint8_t fill) {
    const std::uint32_t node = node_of(s, path);
    auto block = get_file_metadata_block(s, *repository, node >> 9);
    ASSERT_TRUE(block.has_value());
    {
      // The write guard ends with this scope, before the handle is stored.
      auto data = (*block)->write();
      std::fill_n(data->image->entry(node).begin(), 32, fill);
      // The entry's other bytes are not the value: they must stay as the staged side has them.
      data->image->entry(node)[40] = fill;
    }
    held.push_back(*block);  // a block nobody holds is read again from the store
  }
  std::vector<FileMetadataBlockHandle> held;
};

TEST_F(FileMetadataCarry, TwoPathsOfOneBlockAreCarriedAndTheBlockRegisteredOnce) {
  const SharedState source = state({"a.txt", "b.txt", "only-in-source.txt"});
  const SharedState staged = state({"a.txt", "b.txt", "only-in-staged.txt"});
  set_value(*source, "a.txt", 0x11);
  set_value(*source, "b.txt", 0x22);
  // Both entries must lie in one block, otherwise the two carries would not meet in registering it
  // and the final count of 1 would not apply.
  ASSERT_EQ(node_of(*staged, "a.txt") >> 9, node_of(*staged, "b.txt") >> 9);
  ASSERT_TRUE(staged->contents.read()->dirty_file_metadata_blocks.empty());

  // Both runs at once, on the same states.
  std::expected<void, error_set::MergeError> first, second;
  // Each thread writes its own result variable, and both are read only after the joins.
  std::thread one([&] { first = merge_file_metadata("a.txt", source, staged, repository); });
  std::thread two([&] { second = merge_file_metadata("b.txt", source, staged, repository); });
  one.join();
  two.join();
  ASSERT_TRUE(first.has_value()) << first.error().to_string();
  ASSERT_TRUE(second.has_value()) << second.error().to_string();
  Value a{}, b{};
  a.fill(0x11);
  b.fill(0x22);
  EXPECT_EQ(value_of(*staged, "a.txt"), a);
  EXPECT_EQ(value_of(*staged, "b.txt"), b);
  {
    auto block = get_file_metadata_block(*staged, *repository, node_of(*staged, "a.txt") >> 9);
    // set_value also wrote byte 40 in the source; it lies past the 32 carried bytes, so the staged
    // entry still has 0 there.
    EXPECT_EQ((*block)->read()->image->entry(node_of(*staged, "a.txt"))[40], 0);
  }
  EXPECT_EQ(staged->contents.read()->dirty_file_metadata_blocks.size(), 1u);
  EXPECT_TRUE(state_is_modified(*staged));
}

TEST_F(FileMetadataCarry, APathMissingOnEitherSideIsSkippedAndChangesNothing) {
  const SharedState source = state({"a.txt", "only-in-source.txt"});
  const SharedState staged = state({"a.txt", "only-in-staged.txt"});
  set_value(*source, "only-in-source.txt", 0x33);
  test::LogRecords logs;
  // A missing path gives success and a log line, not an error; the two calls cover one missing
  // side each.
  ASSERT_TRUE(merge_file_metadata("only-in-source.txt", source, staged, repository));
  ASSERT_TRUE(merge_file_metadata("only-in-staged.txt", source, staged, repository));
  EXPECT_EQ(logs.with("Merge metadata skipped due to missing 'staged' node for only-in-source.txt")
                .size(),
            1u);
  EXPECT_EQ(logs.with("Merge metadata skipped due to missing 'source' node for only-in-staged.txt")
                .size(),
            1u);
  EXPECT_TRUE(staged->contents.read()->dirty_file_metadata_blocks.empty());
  EXPECT_EQ(value_of(*staged, "only-in-staged.txt"), Value{});
}

}  // namespace
}  // namespace vorn::revision
