/*
 * Checks how a new revision gets its number and how node histories are carried into its file
 * metadata blocks. The tests store a parent revision, and for merges another one, each with a
 * delta naming the nodes it changed; then they derive a child state and weave. In a NodeHistory,
 * slot 0 holds what came along the branch and slot 1 what came from the other parent. The parents
 * have to be written first, because weaving loads them by hash, while the child stays in memory.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "log_records.hpp"
#include "state_repository.hpp"
#include "vorn-revision/commit/delta_block.hpp"
#include "vorn-revision/commit/history_weave.hpp"
#include "vorn-revision/execution_context.hpp"
#include "vorn-revision/immutable/record_io.hpp"
#include "vorn-revision/state/file_metadata_block.hpp"
#include "vorn-revision/state/state_tree.hpp"
#include "vorn-revision/state/state_write.hpp"

namespace vorn::revision {
namespace {

namespace es = error_set;
namespace nf = node_flags;
using test::add_node;
using test::memory_repository;

// Raw delta entries (node, action, change bits) plus `tail` stray bytes.
std::vector<std::uint8_t> entries(std::initializer_list<DeltaEntry> list, std::size_t tail = 0) {
  // Stray tail bytes keep the 0xEE fill; taken for an entry they would give a senseless one, so
  // ignoring them matters.
  std::vector<std::uint8_t> out(list.size() * DeltaEntry::kSize + tail, 0xEE);
  std::size_t at = 0;
  for (const DeltaEntry& e : list) {
    e.write(out.data() + at);
    at += DeltaEntry::kSize;
  }
  return out;
}

// The count comes from a whole division, so three entries with a 7-byte tail, 43 bytes, give 3.
// The function returns void because ASSERT_TRUE leaves it with a plain return.
void set_delta(const Repository& repository, const RevisionState& state,
               const std::vector<std::uint8_t>& bytes) {
  auto written = write_immutable_content(repository, bytes, 0);
  ASSERT_TRUE(written.has_value());
  ASSERT_TRUE(set_delta_block(state, written->hash, static_cast<std::uint32_t>(bytes.size() / 12))
                  .has_value());
}

NodeHistory history_of(const RevisionState& state, const Repository& repository, std::uint32_t id) {
  // A metadata block covers 512 nodes: id 513 would be entry 1 of block 1.
  auto block = get_file_metadata_block(state, repository, id / 512);
  EXPECT_TRUE(block.has_value());
  return NodeHistory::read((*block)->read()->image->entry(id % 512));
}

// A revision with files a, b, c (ids in `ids`), number `number` and delta `delta`.
struct Stored {
  es::Hash signature;
  std::uint32_t a = 0, b = 0, c = 0;
};

Stored store_revision(const Repository& repository, std::uint64_t number,
                      const std::function<std::vector<std::uint8_t>(const Stored&)>& delta,
                      bool with_c = true) {
  auto state = new_empty_state();
  EXPECT_TRUE(read_state_tree(*state, repository).has_value());
  Stored s;
  s.a = add_node(*state, repository, 0, "a", nf::File);
  s.b = add_node(*state, repository, 0, "b", nf::File);
  if (with_c) s.c = add_node(*state, repository, 0, "c", nf::File);
  // delta is called only now because its entries need the ids that the adds above have filled into
  // s.
  set_delta(repository, *state, delta(s));
  state->data.write()->set_revision_number(number);
  state_mark_modified(*state);
  auto written = write_revision_state(*state, repository);
  EXPECT_TRUE(written.has_value()) << (written ? "" : written.error().to_string());
  s.signature = written ? *written : es::Hash{};
  return s;
}

// The next revision's state: the parent's copy with parents set.
SharedState child_of(const Repository& repository, const es::Hash& parent, const es::Hash& other) {
  // Starts from the stored parent, so node ids and the revision number are the parent's, and ids
  // in Stored can be used on the child directly. The parent hash has to be set by hand, since the
  // copy still names the parent's own parents.
  auto state = read_state_data(es::Address{parent, {}}, repository);
  EXPECT_TRUE(state.has_value());
  EXPECT_TRUE(read_state_tree(**state, repository).has_value());
  {
    auto data = (*state)->data.write();
    data->set_hash_at(StateData::kParentAt, parent);
    data->set_other_parent(other);
  }
  return *state;
}

es::Hash filled(std::uint8_t b) {
  es::Hash h;
  h.bytes.fill(b);
  return h;
}

TEST(HistoryWeave, FirstRevisionGetsNumberOneAndNoHistory) {
  test::LogRecords logs;
  auto repository = memory_repository();
  auto state = new_empty_state();
  ASSERT_TRUE(read_state_tree(*state, *repository).has_value());
  const std::uint32_t a = add_node(*state, *repository, 0, "a", nf::File);
  // Without a parent there is no delta to read: the number goes from 0 to 1 and the history entry
  // stays at its defaults.
  ASSERT_TRUE(weave_branch_history(repository, state).has_value());
  EXPECT_EQ(state_revision_number(*state), 1u);
  EXPECT_EQ(history_of(*state, *repository, a), NodeHistory{});
  EXPECT_TRUE(logs.with("Weave").empty());
  EXPECT_TRUE(logs.with("Stored history").empty());
}

TEST(HistoryWeave, BranchHistoryFromTheParentsDeltaOddLengthAndDeletedSkipped) {
  test::LogRecords logs;
  auto repository = memory_repository();
  const Stored p = store_revision(*repository, 41, [](const Stored& s) {
    return entries({{s.a, DeltaAction::Changed, 1},
                    {s.b, DeltaAction::Deleted, 0},
                    {s.c, DeltaAction::Moved, 0}},
                   7);  // a cut tail entry is ignored
  });
  auto state = child_of(*repository, p.signature, {});
  // Clears what the copy brought along, so the kModified seen below must come from the weave.
  state->data.write()->set_flags(0);
  ASSERT_TRUE(weave_branch_history(repository, state).has_value());
  EXPECT_EQ(state_revision_number(*state), 42u);
  EXPECT_NE(state->data.read()->flags() & StateData::kModified, 0u);

  // The entry names the revision that made the change, the node's id there, and the action and
  // change bits from that revision's delta. It cannot name the new state, which gets its hash only
  // when written.
  NodeHistory want_a;
  want_a.revision[0] = p.signature;
  want_a.node[0] = p.a;
  want_a.action[0] = static_cast<std::uint16_t>(DeltaAction::Changed);
  want_a.flags[0] = 1;
  EXPECT_EQ(history_of(*state, *repository, p.a), want_a);
  EXPECT_EQ(history_of(*state, *repository, p.b), NodeHistory{});
  EXPECT_EQ(history_of(*state, *repository, p.c).action[0],
            static_cast<std::uint16_t>(DeltaAction::Moved));
  EXPECT_EQ(logs.with("Weaving 3 delta entries").size(), 1u);
  // Three entries are read but b's deletion is skipped, so a and c remain: 2.
  EXPECT_EQ(logs.with("Stored history for 2 nodes").size(), 1u);

  // The changed block is listed with the state, so a state write stores it.
  EXPECT_EQ(state->contents.read()->dirty_file_metadata_blocks.size(), 1u);
  auto written = write_revision_state(*state, *repository);
  ASSERT_TRUE(written.has_value());
  auto reread = read_state_data(es::Address{*written, {}}, *repository);
  ASSERT_TRUE(reread.has_value());
  EXPECT_EQ(history_of(**reread, *repository, p.a), want_a);
}

TEST(HistoryWeave, EmptyParentDeltaStillNumbersAndDryRunLogsNoStore) {
  test::LogRecords logs;
  auto repository = memory_repository();
  const Stored p =
      store_revision(*repository, 7, [](const Stored&) { return std::vector<std::uint8_t>{}; });
  auto state = child_of(*repository, p.signature, {});
  ASSERT_TRUE(weave_branch_history(repository, state).has_value());
  EXPECT_EQ(state_revision_number(*state), 8u);

  const Stored q = store_revision(*repository, 3, [](const Stored& s) {
    return entries({{s.a, DeltaAction::Added, 0}});
  });
  auto dry = child_of(*repository, q.signature, {});
  auto ctx = std::make_shared<ExecutionContext>();
  // A dry run still fills the history in memory, as the check after it shows; what must be missing
  // is the message about storing. The first weave, with its empty delta, must not log it either,
  // since both share these records.
  ctx->globals.dry_run = 1;
  ASSERT_TRUE(with_execution_context(ctx, [&] {
                return weave_branch_history(repository, dry);
              }).has_value());
  EXPECT_EQ(history_of(*dry, *repository, q.a).revision[0], q.signature);
  EXPECT_TRUE(logs.with("Stored history").empty());
}

TEST(HistoryWeave, MergeTakesTheOtherSidesHistoryAndSkipsMissingPaths) {
  test::LogRecords logs;
  auto repository = memory_repository();
  const Stored p = store_revision(*repository, 5, [](const Stored& s) {
    return entries({{s.a, DeltaAction::Changed, 1}});
  });
  // The other side changed b and a path "gone" the merge result does not have.
  Stored o;
  {
    auto state = new_empty_state();
    ASSERT_TRUE(read_state_tree(*state, *repository).has_value());
    // The other side has its own tree, so its ids need not match those of the merge result. Paths
    // connect the two, which is why gone, unknown there, is reported and skipped.
    o.a = add_node(*state, *repository, 0, "a", nf::File);
    o.b = add_node(*state, *repository, 0, "b", nf::File);
    const std::uint32_t gone = add_node(*state, *repository, 0, "gone", nf::File);
    // b's own history on the other side: its last change came from revision 0x77.
    {
      auto block = get_file_metadata_block(*state, *repository, 0);
      {
        auto guard = (*block)->write();
        NodeHistory h;
        h.revision[0] = filled(0x77);
        h.node[0] = 99;
        h.action[0] = static_cast<std::uint16_t>(DeltaAction::Added);
        h.flags[0] = 1;
        h.write(guard->image->entry(o.b));
        // Changing the bytes is not enough: the block has to be marked and then listed with the
        // state for write_revision_state to store it.
        guard->mark_dirty();
      }
      state_insert_block(*state, *block, 0);
    }
    set_delta(*repository, *state,
              entries({{o.b, DeltaAction::Changed, 1},
                       {gone, DeltaAction::Added, 0},
                       {o.a, DeltaAction::Deleted, 0}}));
    state->data.write()->set_revision_number(9);
    state_mark_modified(*state);
    auto written = write_revision_state(*state, *repository);
    ASSERT_TRUE(written.has_value());
    o.signature = *written;
  }
  auto state = child_of(*repository, p.signature, o.signature);
  // This merge staged b (merged bit) and a (no merged bit: no merge history from its entry).
  set_delta(
      *repository, *state,
      entries({{p.b, DeltaAction::Changed, DeltaEntry::kMerged}, {p.a, DeltaAction::Changed, 1}}));
  ASSERT_TRUE(weave_branch_history(repository, state).has_value());
  EXPECT_EQ(state_revision_number(*state), 10u);  // max(5, 9) + 1

  // b: the merge-staged phase copies the other side's own history, then the other side's
  // delta (the later write) names the other parent itself.
  const NodeHistory b = history_of(*state, *repository, p.b);
  EXPECT_EQ(b.revision[1], o.signature);
  // Slot 1 refers to the other side: the node id is b's in o's tree, and the flags are the 1 from
  // o's delta entry with kMerged added.
  EXPECT_EQ(b.node[1], o.b);
  EXPECT_EQ(b.action[1], static_cast<std::uint16_t>(DeltaAction::Changed));
  EXPECT_EQ(b.flags[1], 1 | DeltaEntry::kMerged);
  // a: the parent's change along the branch, nothing from the other side (deleted there).
  const NodeHistory a = history_of(*state, *repository, p.a);
  EXPECT_EQ(a.revision[0], p.signature);
  EXPECT_EQ(a.revision[1], es::Hash{});
  EXPECT_EQ(logs.with("Ignore weaving history for path that does not exist in current state: gone")
                .size(),
            1u);
  EXPECT_EQ(logs.with("Weave merge history").size(), 1u);
}

TEST(HistoryWeave, MergeStagedPhaseCopiesTheOtherSidesOwnHistory) {
  auto repository = memory_repository();
  const Stored p =
      store_revision(*repository, 1, [](const Stored&) { return std::vector<std::uint8_t>{}; });
  Stored o;
  {
    auto state = new_empty_state();
    ASSERT_TRUE(read_state_tree(*state, *repository).has_value());
    o.a = add_node(*state, *repository, 0, "a", nf::File);
    o.b = add_node(*state, *repository, 0, "b", nf::File);
    auto block = get_file_metadata_block(*state, *repository, 0);
    {
      auto guard = (*block)->write();
      NodeHistory h;
      h.revision[0] = filled(0x77);
      h.node[0] = 99;
      h.action[0] = static_cast<std::uint16_t>(DeltaAction::Copied);
      h.flags[0] = 1;
      h.write(guard->image->entry(o.b));
      guard->mark_dirty();
    }
    state_insert_block(*state, *block, 0);
    // An empty delta on the other side leaves only the merged entry of this commit to work with,
    // so the copied history is not overwritten as it is in the test above.
    set_delta(*repository, *state, {});
    state->data.write()->set_revision_number(2);
    state_mark_modified(*state);
    auto written = write_revision_state(*state, *repository);
    ASSERT_TRUE(written.has_value());
    o.signature = *written;
  }
  auto state = child_of(*repository, p.signature, o.signature);
  set_delta(*repository, *state, entries({{p.b, DeltaAction::Changed, DeltaEntry::kMerged}}));
  ASSERT_TRUE(weave_branch_history(repository, state).has_value());
  const NodeHistory b = history_of(*state, *repository, p.b);
  // Taken from b's history in o: revision 0x77, action Copied and flag 1, with kMerged added. The
  // node id is not copied: the stored 99 gives way to o.b, the id b has in the other parent.
  EXPECT_EQ(b.revision[1], filled(0x77));
  EXPECT_EQ(b.node[1], o.b);
  EXPECT_EQ(b.action[1], static_cast<std::uint16_t>(DeltaAction::Copied));
  EXPECT_EQ(b.flags[1], 1 | DeltaEntry::kMerged);
  // max(1, 2) + 1: the other parent's number counts although its delta is empty.
  EXPECT_EQ(state_revision_number(*state), 3u);
}

TEST(HistoryWeave, MissingParentFailsWithItsNameAndNumbersNothing) {
  auto repository = memory_repository();
  auto state = new_empty_state();
  ASSERT_TRUE(read_state_tree(*state, *repository).has_value());
  // No revision is stored under this hash, so loading the parent fails. The number is assigned
  // only after that load, which is why it is still 0 at the end.
  state->data.write()->set_hash_at(StateData::kParentAt, filled(0xAB));
  auto done = weave_branch_history(repository, state);
  ASSERT_FALSE(done.has_value());
  std::string hex;
  for (int i = 0; i < 32; ++i) hex += "ab";
  EXPECT_NE(done.error().to_string().find("Failed deserializing parent state " + hex +
                                          " when weaving history"),
            std::string::npos)
      << done.error().to_string();
  EXPECT_EQ(state_revision_number(*state), 0u);
}

TEST(HistoryWeave, AnchorFieldHelpers) {
  auto state = new_empty_state();
  state->data.write()->set_revision_number(4);
  // Setting the number the state already has must not mark it modified, or an unchanged state
  // would look changed; only going from 4 to 5 raises the flag.
  set_instance_revision_number(*state, 4);
  EXPECT_EQ(state->data.read()->flags() & StateData::kModified, 0u);
  set_instance_revision_number(*state, 5);
  EXPECT_EQ(state->data.read()->flags() & StateData::kModified, StateData::kModified);

  // Replaces the whole flag word, including the kModified left by the call above. Clearing the
  // pending flags does not raise it again.
  state->data.write()->set_flags(StateData::kConflicts | StateData::kCherryPick);
  clear_instance_pending_flags(*state);
  EXPECT_EQ(state->data.read()->flags(), 0u);
  clear_link_merge_state(*state);
  EXPECT_EQ(state->data.read()->flags(), 0u);
  // The call before found no link merge hash and left the flags alone; with one set, it zeroes the
  // hash and marks the state modified.
  state->data.write()->set_hash_at(StateData::kLinkMergeAt, filled(3));
  clear_link_merge_state(*state);
  EXPECT_EQ(state->data.read()->hash_at(StateData::kLinkMergeAt), es::Hash{});
  EXPECT_EQ(state->data.read()->flags(), StateData::kModified);
}

}  // namespace
}  // namespace vorn::revision
