/*
 * Runs a branch diff from its producer to the collected result, with a scripted three-way diff
 * supplying the items or the failure. Each row installs its own script in the process-wide diff
 * slot, then checks the result together with what the script saw: its base, its call count and
 * whether it is still running. After the rows the slot is emptied to check the error for a missing
 * diff, and the diff saved before them is put back last.
 */
#include "vorn-revision/branch/merge/branch_diff.hpp"

#include <gtest/gtest.h>

#include "branch_support.hpp"
#include "log_records.hpp"
#include "revision_fakes/scripted_three_way_diff.hpp"
#include "vorn-error-set/address_text.hpp"
#include "vorn-revision/immutable/record_io.hpp"
#include "vorn-revision/merge/diff3_auto_resolve.hpp"
#include "vorn-storage/hash.hpp"

namespace vorn::revision {
namespace {

namespace es = error_set;

// Two lines from one root on one branch, as bare revision records.
struct Lines {
  std::shared_ptr<Repository> repository = test::memory_repository();
  es::Hash root, source, target;
  Lines() {
    // Records 2 and 3 lead to source, 4 and 5 to target, both lines from record 1, so root is
    // their one shared ancestor and the base the passing rows expect.
    root = add(1, {});
    source = add(3, add(2, root));
    target = add(5, add(4, root));
  }
  // Returns the hash the record was stored under, which the next call can take as its parent. A
  // failed write is reported through EXPECT and gives an empty hash, because gtest's ASSERT needs
  // a function that returns void.
  es::Hash add(std::uint64_t number, const es::Hash& parent) {
    StateData d;
    store_u32(&d.bytes[StateData::kMagicAt], StateData::kMagic);
    store_u32(&d.bytes[StateData::kVersionAt], StateData::kVersion);
    d.set_revision_number(number);
    d.set_hash_at(StateData::kParentAt, parent);
    auto written = write_immutable_content(*repository, d.bytes, 0x101);
    EXPECT_TRUE(written.has_value());
    return written ? written->hash : es::Hash{};
  }
};

// The diff base goes to the three-way diff, whose items all pass through the auto-resolve in
// order; an error item or a failed diff ends the branch diff with that error, and a search
// without a base ends it before the diff is asked.
TEST(BranchDiff, ProducerFeedsTheThreeWayDiffItsBase) {
  test::LogRecords logs;
  Lines l;
  const RepositoryId main = test::id_of(1);
  struct Case {
    const char* name;
    int items;
    std::optional<int> error_at;
    std::optional<std::string> failure;
    bool unrelated;  // no common ancestor
    std::string error;
  };
  const Case cases[] = {
      {"no items", 0, std::nullopt, std::nullopt, false, ""},
      {"a thousand items", 1000, std::nullopt, std::nullopt, false, ""},
      {"an error item", 600, 300, std::nullopt, false, "scripted item error"},
      {"an error item before a full channel", 5000, 0, std::nullopt, false, "scripted item error"},
      {"a failed diff", 10, std::nullopt, "diff broke", false, "diff broke"},
      {"no common ancestor", 10, std::nullopt, std::nullopt, true, "Branch history is divergent"},
  };
  const auto saved = three_way_diff();
  for (const auto& c : cases) {
    // Lives for one row, so its counts start fresh; the producer has to be done with it before the
    // row ends.
    revision_fakes::ScriptedThreeWayDiff scripted;
    scripted.items = c.items;
    scripted.error_at = c.error_at;
    scripted.failure = c.failure;
    set_three_way_diff(scripted.body());
    // Record 9 has no parent and so shares no ancestor with source.
    const es::Hash target = c.unrelated ? l.add(9, {}) : l.target;
    auto result = collect_branch_diff(
        branch_diff_producer(l.repository, main, l.source, main, target, {}, false), true);
    if (c.error.empty()) {
      ASSERT_TRUE(result.has_value()) << c.name << ": " << result.error().to_string();
      ASSERT_EQ(result->changes.size(), static_cast<std::size_t>(c.items)) << c.name;
      for (int i = 0; i < c.items; ++i) {
        ASSERT_EQ(result->changes[i].path.display(), "n" + std::to_string(i)) << c.name;
      }
      EXPECT_EQ(result->states, (Diff3States{l.root, l.source, l.target})) << c.name;
      EXPECT_EQ(scripted.base, l.root) << c.name;
    } else {
      ASSERT_FALSE(result.has_value()) << c.name;
      EXPECT_NE(result.error().to_string().find(c.error), std::string::npos)
          << c.name << ": " << result.error().to_string();
    }
    EXPECT_EQ(scripted.calls.load(), c.unrelated ? 0 : 1) << c.name;
    // The call waits for its producer, even one it stopped early.
    EXPECT_FALSE(scripted.running.load()) << c.name;
  }
  // The log capture spans all rows, so one matching record from any row is enough; the last of
  // these three messages belongs to the row with unrelated histories.
  EXPECT_FALSE(logs.with("Branch diff branch 01010101010101010101010101010101 revision " +
                         es::hash_to_text(l.source))
                   .empty());
  EXPECT_FALSE(logs.with("Revision diff base " + es::hash_to_text(l.root) + " source ").empty());
  EXPECT_FALSE(logs.with("Found no common ancestor between branch").empty());

  set_three_way_diff(nullptr);
  auto missing = collect_branch_diff(
      branch_diff_producer(l.repository, main, l.source, main, l.target, {}, false), true);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().to_string(), "three-way diff is not available");
  set_three_way_diff(saved);
}

}  // namespace
}  // namespace vorn::revision
