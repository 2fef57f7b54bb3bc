/*
 * Checks the block that records which nodes a commit touched. append_delta_entry turns a node id
 * and its flags into a 12-byte entry in a shared DeltaBuffer; write_delta_block drains that
 * buffer, stores the bytes as immutable content and puts their hash and count into the state tree.
 * The tree has to be read into the state before a block can be named in it, so the tests call
 * read_state_tree first, except where that failure itself is wanted.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>

#include "log_records.hpp"
#include "state_repository.hpp"
#include "vorn-revision/commit/delta_block.hpp"
#include "vorn-revision/immutable/record_io.hpp"
#include "vorn-revision/node/node_block.hpp"

namespace vorn::revision {
namespace {

using test::memory_repository;

error_set::Hash filled(std::uint8_t b) {
  error_set::Hash h;
  h.bytes.fill(b);
  return h;
}

TEST(DeltaBlock, EntryOfFlagsTable) {
  struct Case {
    std::uint16_t flags;
    DeltaAction action;
    std::uint16_t bits;
  };
  // Delete wins over add (0xD0 has both 0x80 and 0x40) and add wins over move (0x150), but 0x80
  // without 0x10 is merely Changed. Change bit 1 comes from 0x20 and bit 2 from 0x400, so 0x430
  // gives 3; they are kept beside an Added action too, as 0x70 shows.
  const Case cases[] = {
      {0x90, DeltaAction::Deleted, 0},  {0xD0, DeltaAction::Deleted, 0},
      {0x150, DeltaAction::Added, 0},   {0x50, DeltaAction::Added, 0},
      {0x110, DeltaAction::Moved, 0},   {0x210, DeltaAction::Copied, 0},
      {0x30, DeltaAction::Changed, 1},  {0x410, DeltaAction::Changed, 2},
      {0x70, DeltaAction::Added, 1},    {0x10, DeltaAction::Changed, 0},
      {0x430, DeltaAction::Changed, 3}, {0x1C10, DeltaAction::Changed, 2},
      {0x80, DeltaAction::Changed, 0},  {0x0, DeltaAction::Changed, 0},
  };
  for (const Case& c : cases) {
    const DeltaEntry e = DeltaEntry::of(1234, c.flags);
    EXPECT_EQ(e.action, c.action) << std::hex << c.flags;
    EXPECT_EQ(e.change_bits, c.bits) << std::hex << c.flags;
    std::uint8_t raw[12];
    // The 0xEE fill exposes a byte that write() skips: the zeros expected below have to be
    // written, not left over.
    std::fill(std::begin(raw), std::end(raw), 0xEE);
    e.write(raw);
    // 1234 is 0x04D2, stored low byte first as D2 04. The action sits at byte 8 and the change
    // bits at byte 10.
    const std::uint8_t want[12] = {0xD2,
                                   0x04,
                                   0,
                                   0,
                                   0,
                                   0,
                                   0,
                                   0,
                                   static_cast<std::uint8_t>(c.action),
                                   0,
                                   static_cast<std::uint8_t>(c.bits),
                                   0};
    EXPECT_TRUE(std::equal(std::begin(raw), std::end(raw), std::begin(want)))
        << std::hex << c.flags;
  }
}

TEST(DeltaBlock, AppendsFromManyThreadsNeverInterleave) {
  auto buffer = std::make_shared<DeltaBuffer>();
  constexpr std::uint32_t kThreads = 8, kEach = 2000;
  std::vector<std::thread> threads;
  for (std::uint32_t t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (std::uint32_t i = 0; i < kEach; ++i) {
        // Ids are unique over the threads and tell who wrote them: node / kEach is the thread
        // number, so 2001 is from thread 1, odd, and must read back as Added with no change bits.
        // Bytes mixed from two appends would break that pairing or the count of 16000 distinct
        // ids.
        append_delta_entry(buffer, t * kEach + i,
                           (t % 2) ? node_flags::StagedAdd : node_flags::StagedModify);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(buffer->size(), 12u * kThreads * kEach);
  const std::vector<std::uint8_t> bytes = buffer->take();
  EXPECT_EQ(buffer->size(), 0u);
  std::set<std::uint32_t> seen;
  for (const DeltaEntry& e : read_delta_entries(bytes)) {
    const bool odd = (e.node / kEach) % 2 == 1;
    EXPECT_EQ(e.action, odd ? DeltaAction::Added : DeltaAction::Changed);
    EXPECT_EQ(e.change_bits, odd ? 0 : 1);
    seen.insert(e.node);
  }
  EXPECT_EQ(seen.size(), kThreads * kEach);
}

TEST(DeltaBlock, WrittenBlockIsTheEntriesAndTheTreeNamesIt) {
  test::LogRecords logs;
  auto repository = memory_repository();
  auto state = new_empty_state();
  ASSERT_TRUE(read_state_tree(*state, *repository).has_value());
  auto buffer = std::make_shared<DeltaBuffer>();
  append_delta_entry(buffer, 1, node_flags::StagedAdd);
  // 513 is appended before 7, so the stored bytes show append order, not id order.
  append_delta_entry(buffer, 513, node_flags::StagedDelete);
  append_delta_entry(buffer, 7, node_flags::StagedModify | node_flags::StagedMerge);
  const std::vector<std::uint8_t> want = [] {
    std::vector<std::uint8_t> b(36);
    DeltaEntry::of(1, node_flags::StagedAdd).write(b.data());
    DeltaEntry::of(513, node_flags::StagedDelete).write(b.data() + 12);
    DeltaEntry::of(7, node_flags::StagedModify | node_flags::StagedMerge).write(b.data() + 24);
    return b;
  }();

  ASSERT_TRUE(write_delta_block(*repository, *state, *buffer).has_value());
  EXPECT_EQ(buffer->size(), 0u);
  auto tree = read_state_tree(*state, *repository);
  ASSERT_TRUE(tree.has_value());
  EXPECT_TRUE(tree->changed());
  EXPECT_EQ(tree->delta_value(), 3u);
  // Reads back through the hash held by the tree, which ties the two together: a block stored
  // under another address would not be found.
  auto stored = read_immutable_data(*repository, state_content_address(tree->delta_block()),
                                    state_block_read_options(*repository));
  ASSERT_TRUE(stored.has_value()) << stored.error().to_string();
  EXPECT_EQ(std::vector<std::uint8_t>(stored->span().begin(), stored->span().end()), want);
  const auto logged = logs.with("Generated delta block");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].message, "Generated delta block with 3 nodes");
  EXPECT_EQ(logged[0].target, "vorn_revision::commit");
  EXPECT_EQ(logged[0].level, base::kLogInfo);
}

TEST(DeltaBlock, EmptyCommitStoresNothingAndNamesTheZeroHash) {
  test::LogRecords logs;
  auto repository = memory_repository();
  auto state = new_empty_state();
  ASSERT_TRUE(read_state_tree(*state, *repository).has_value());
  // A tree that named an earlier block is reset to none.
  ASSERT_TRUE(set_delta_block(*state, filled(0x42), 9).has_value());
  DeltaBuffer buffer;
  ASSERT_TRUE(write_delta_block(*repository, *state, buffer).has_value());
  auto tree = read_state_tree(*state, *repository);
  EXPECT_TRUE(tree->delta_block() == error_set::Hash{});
  EXPECT_EQ(tree->delta_value(), 0u);

  // Already zero: the tree is left unwritten.
  state->contents.write()->tree.bytes[StateTree::kFlagsAt] = 0;
  ASSERT_TRUE(write_delta_block(*repository, *state, buffer).has_value());
  EXPECT_FALSE(read_state_tree(*state, *repository)->changed());
  EXPECT_TRUE(logs.with("Generated delta block").empty());
}

TEST(DeltaBlock, TreeNotLoadedFailsAndKeepsTheHashUnchecked) {
  auto repository = memory_repository();
  auto state = new_empty_state();
  auto buffer = std::make_shared<DeltaBuffer>();
  append_delta_entry(buffer, 3, node_flags::StagedAdd);
  auto written = write_delta_block(*repository, *state, *buffer);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().to_string(), "Failed setting delta block in state: Tree not loaded");
  // Setting the same hash again does not compare counts.
  ASSERT_TRUE(read_state_tree(*state, *repository).has_value());
  ASSERT_TRUE(set_delta_block(*state, filled(1), 4).has_value());
  state->contents.write()->tree.bytes[StateTree::kFlagsAt] = 0;
  // An equal hash ends the call before the count is looked at: 5 is ignored, 4 stays and the
  // cleared flag is not set again.
  ASSERT_TRUE(set_delta_block(*state, filled(1), 5).has_value());
  EXPECT_EQ(read_state_tree(*state, *repository)->delta_value(), 4u);
  EXPECT_FALSE(read_state_tree(*state, *repository)->changed());
}

}  // namespace
}  // namespace vorn::revision
