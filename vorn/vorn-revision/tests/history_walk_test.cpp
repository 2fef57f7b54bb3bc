/*
 * Writes small revision graphs to a disk repository and asks whether one side already contains the
 * other side's change to a file. The fixture's revision() stores each state and returns its hash,
 * so a parent or merged revision has to be written before the revision that names it. merged()
 * then loads the states back, pairs each head with a common base and calls check_change_merged.
 * The last two tests put the same kind of graph through history_walk and the whole three-way diff.
 */
#include "vorn-revision/revision/history_walk.hpp"

#include <gtest/gtest.h>

#include <memory>

#include "access_support.hpp"
#include "own_global_path.hpp"
#include "testing/temp_dir.hpp"
#include "vorn-revision/commit/delta_block.hpp"
#include "vorn-revision/commit/history_weave.hpp"
#include "vorn-revision/execution_context.hpp"
#include "vorn-revision/immutable/record_io.hpp"
#include "vorn-revision/metadata/metadata_blob.hpp"
#include "vorn-revision/revision/three_way_diff.hpp"
#include "vorn-revision/state/file_metadata_block.hpp"
#include "vorn-revision/state/state_tree.hpp"
#include "vorn-revision/state/state_write.hpp"

// The history walk over made-up revisions of one file "t": each revision's number, parent,
// branch, the file's history entry and whether its own delta lists the file are chosen.
namespace vorn::revision {
namespace {

namespace es = error_set;

// The ids must differ, because the walk tells where a merge came from by the branch stored with
// the merged revision.
constexpr RepositoryId kSourceBranch = {0x51};
constexpr RepositoryId kTargetBranch = {0x52};
constexpr RepositoryId kOtherBranch = {0x53};

class HistoryWalk : public ::testing::Test {
 protected:
  void SetUp() override {
    repo_ = test::make_disk_repository(dir_.path() / "work");
    ASSERT_NE(repo_, nullptr);
    // The probe state is used only to learn which node number "t" gets. Each revision adds the
    // same single path to a fresh empty state, so the number is taken to hold for them all.
    auto probe = new_empty_state();
    node_ = test::add_paths(*probe, *repo_, {"t"}).at("t");
  }

  // A revision holding "t": its entry names `last` (revision[0]) and `merged` (revision[1]).
  es::Hash revision(std::uint64_t number, const es::Hash& parent, const RepositoryId& branch,
                    const es::Hash& last = {}, const es::Hash& merged = {}, bool own = false,
                    std::uint8_t content = 0xA1) {
    auto state = new_empty_state();
    test::add_paths(*state, *repo_, {"t"}, content);
    // The branch is kept in a metadata blob of its own. The blob is written first because the
    // state stores only its hash.
    MetadataBytes m;
    EXPECT_TRUE(metadata_blob_set(m, "branch", branch, 3));
    auto meta = write_metadata_blob(*repo_, m);
    EXPECT_TRUE(meta);
    {
      // The inner scope ends the write access to the data before the state is handed to the calls
      // below.
      auto d = state->data.write();
      d->set_revision_number(number);
      d->set_hash_at(StateData::kParentAt, parent);
      d->set_hash_at(StateData::kMetadataAt, *meta);
    }
    // History entries are grouped in blocks of 512. Node 1030, for example, would be in block 1030
    // / 512 = 2 at entry 1030 % 512 = 6.
    auto block = get_file_metadata_block(*state, *repo_, node_ / 512);
    EXPECT_TRUE(block);
    {
      auto guard = (*block)->write();
      NodeHistory h;
      h.revision[0] = last;
      h.revision[1] = merged;
      // Only node[0] is filled in; node[1] keeps its default even when a merged revision is named.
      h.node[0] = node_;
      h.write(guard->image->entry(node_ % 512));
      // The entry was written straight into the block's image, so the block has to be told that it
      // changed.
      guard->mark_dirty();
    }
    // The edited block goes back under the same block number it was fetched with, before the state
    // is written.
    state_insert_block(*state, *block, node_ / 512);
    // The delta entry is what makes the revision count as having changed "t" itself. Without it
    // only the history entry speaks for the file.
    if (own) {
      EXPECT_TRUE(read_state_tree(*state, *repo_));
      auto buffer = std::make_shared<DeltaBuffer>();
      append_delta_entry(buffer, node_, node_flags::File);
      EXPECT_TRUE(write_delta_block(*repo_, *state, *buffer));
    }
    state_mark_modified(*state);
    auto written = write_revision_state(*state, *repo_);
    EXPECT_TRUE(written) << written.error().to_string();
    return *written;
  }

  // Reads the state back from the store by its signature, so the walk works on what was written
  // and not on the object that revision() built.
  SharedState load(const es::Hash& signature) {
    auto state = read_state_data(state_content_address(signature), *repo_);
    EXPECT_TRUE(state);
    return *state;
  }

  // The action is Keep for every head, so different answers between cases come from the stored
  // revisions alone.
  NodeChange change_in(const es::Hash& base, const es::Hash& head) {
    NodeChange c;
    c.action = ChangeAction::Keep;
    c.path = SharedPath::from_str("t");
    c.from = NodeChangeState{repo_, load(base), {}, node_, node_flags::File};
    c.to = NodeChangeState{repo_, load(head), {}, node_, node_flags::File};
    return c;
  }

  // Asks whether the history of `other`, on the target branch, contains the change of `tested`, on
  // the source branch. An error fails the test and is then returned as "not merged".
  bool merged(const es::Hash& base, const es::Hash& tested, const es::Hash& other) {
    auto answer = check_change_merged(kSourceBranch, kTargetBranch, change_in(base, tested),
                                      change_in(base, other), load(base));
    EXPECT_TRUE(answer) << answer.error().to_string();
    return answer && *answer;
  }

  test::OwnGlobalPath global_;
  testing_support::TempDir dir_;
  // Members are destroyed in reverse order, so this reference goes before the directory object
  // does.
  SharedRepository repo_;
  std::uint32_t node_ = 0;
};

TEST_F(HistoryWalk, AMergeOfTheHeadsOwnChangeAtTheSameNumberCountsAsMerged) {
  const es::Hash base = revision(1, {}, kTargetBranch);
  // The source head changed the file itself: its delta lists it, whatever its entry says.
  const es::Hash source = revision(4, base, kSourceBranch, base, {}, true);
  const es::Hash older = revision(3, base, kSourceBranch);
  // The target merged a source revision numbered like the last modification, and one older.
  const es::Hash same = revision(5, base, kTargetBranch, base, source);
  const es::Hash behind = revision(5, base, kTargetBranch, base, older);
  // The source changed the file itself, so its own number 4 is the last modification. One target
  // merged revision 4, which is enough; the other merged revision 3, which came before the change.
  EXPECT_TRUE(merged(base, source, same));
  EXPECT_FALSE(merged(base, source, behind));
}

TEST_F(HistoryWalk, TheLastModificationComesFromTheEntryWhenTheHeadDidNotChangeTheFile) {
  const es::Hash base = revision(1, {}, kTargetBranch);
  const es::Hash modified = revision(2, base, kSourceBranch);
  const es::Hash source = revision(6, modified, kSourceBranch, modified);
  // The source is number 6 but has no delta for "t", so the modification looked for is number 2
  // from its entry. The target merged exactly that one. Measured against 6, the merge would look
  // too old and the answer would be false.
  const es::Hash target = revision(5, base, kTargetBranch, base, modified);
  EXPECT_TRUE(merged(base, source, target));
}

TEST_F(HistoryWalk, AMergeFromAnotherBranchIsPassedOver) {
  const es::Hash base = revision(1, {}, kTargetBranch);
  const es::Hash source = revision(2, base, kSourceBranch, base, {}, true);
  const es::Hash foreign = revision(3, base, kOtherBranch);
  // The walk starts at the target (6), skips its merge of the foreign revision, steps to this
  // revision (4) and finds the source (2) merged here.
  const es::Hash earlier = revision(4, base, kTargetBranch, base, source);
  const es::Hash target = revision(6, earlier, kTargetBranch, earlier, foreign);
  EXPECT_TRUE(merged(base, source, target));
  // Without the earlier merge the walk reaches the base: no merged revision.
  const es::Hash plain = revision(4, base, kTargetBranch, base);
  // The foreign revision is number 3 and the source change number 2, so a test of numbers alone
  // would accept this merge. Only the branch rules it out.
  const es::Hash alone = revision(6, plain, kTargetBranch, plain, foreign);
  EXPECT_FALSE(merged(base, source, alone));
}

TEST_F(HistoryWalk, AnEntryNamingARevisionNoOlderEndsTheWalk) {
  const es::Hash base = revision(1, {}, kTargetBranch);
  const es::Hash source = revision(2, base, kSourceBranch, base, {}, true);
  // The entry steps sideways to a revision of the same number, which holds the merge: a walk
  // that followed it could go round forever, so it stops with no merged revision.
  const es::Hash sideways = revision(5, base, kTargetBranch, base, source);
  const es::Hash target = revision(5, base, kTargetBranch, sideways);
  EXPECT_FALSE(merged(base, source, target));
  // The same shape with a real step back: from number 5 the walk may go to number 4, and there it
  // finds the merge. This shows that the number stopped the walk above, not the detour.
  const es::Hash older = revision(4, base, kTargetBranch, base, source);
  const es::Hash stepping = revision(5, base, kTargetBranch, older);
  EXPECT_TRUE(merged(base, source, stepping));
}

TEST_F(HistoryWalk, BothQuestionsOfAConflict) {
  const es::Hash base = revision(1, {}, kTargetBranch);
  const es::Hash source = revision(2, base, kSourceBranch, base, {}, true);
  // The target's entry names the source as merged, while the source's entry names no merge. The
  // two answers therefore differ, and swapping the two sides would be noticed.
  const es::Hash target = revision(3, base, kTargetBranch, base, source, true);
  auto result = history_walk(7, change_in(base, target), change_in(base, source), load(base),
                             kTargetBranch, kSourceBranch);
  ASSERT_TRUE(result) << result.error().to_string();
  // The index passed in comes back unchanged with the answers.
  EXPECT_EQ(result->index, 7u);
  EXPECT_TRUE(result->merged);
  EXPECT_FALSE(result->resolved);
}

// In the three-way diff: both sides changed "t", but the target already merged the source's
// change, so the conflict is dropped; without that merge it stays.
TEST_F(HistoryWalk, TheDiffDropsAConflictTheTargetAlreadyMerged) {
  const es::Hash base = revision(1, {}, kTargetBranch);
  const es::Hash source = revision(2, base, kSourceBranch, base, {}, true, 0xB1);
  // The contents 0xA1, 0xB1 and 0xC1 differ between base, source and target, so both sides changed
  // the file and do not agree by chance. The two targets differ only in the merge they name.
  const es::Hash merged_target = revision(3, base, kTargetBranch, base, source, true, 0xC1);
  const es::Hash plain_target = revision(3, base, kTargetBranch, base, {}, true, 0xC1);
  for (auto [target, conflicts] : {std::pair{merged_target, 0u}, std::pair{plain_target, 1u}}) {
    // The diff runs to its end before anything is received, so all it sends has to fit within the
    // channel's capacity.
    auto [tx, rx] = facilities::runtime::bounded_channel<Diff3Item>(kDiff3Capacity);
    auto ran = with_execution_context(std::make_shared<ExecutionContext>(), [&] {
      return run_three_way_diff(repo_, base, source, target, {}, false, std::move(tx));
    });
    ASSERT_TRUE(ran) << ran.error().to_string();
    std::size_t seen_conflicts = 0, seen_changes = 0;
    // Nothing is sending any more at this point, so the first empty receive means that the channel
    // is drained.
    while (auto item = rx.try_recv()) {
      if (std::holds_alternative<Diff3Conflict>(*item)) ++seen_conflicts;
      if (std::holds_alternative<NodeChange>(*item)) ++seen_changes;
    }
    EXPECT_EQ(seen_conflicts, conflicts);
    // A dropped conflict must not come back as a plain change: the target already holds the
    // source's work, so there is nothing to apply.
    EXPECT_EQ(seen_changes, 0u);
  }
}

}  // namespace
}  // namespace vorn::revision
