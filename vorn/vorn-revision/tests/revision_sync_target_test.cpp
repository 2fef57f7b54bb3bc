#include <gtest/gtest.h>

#include "log_records.hpp"
#include "state_history_support.hpp"
#include "state_repository.hpp"
#include "vorn-revision/revision/sync/revision_sync.hpp"

// The target of a sync that names no revision: every row of the choice between the branch's
// local and remote latest, on histories held locally.
namespace vorn::revision {
namespace {

namespace es = error_set;
using test::make_history;

// base <- ahead (the remote's line) and base <- mine (the local line), held locally.
struct Lines {
  std::vector<test::Revision> base = make_history(3, 3, {}, 0);
  std::vector<test::Revision> ahead = make_history(2, 5, base[0].signature, 1);
  std::vector<test::Revision> mine = make_history(2, 5, base[0].signature, 2);
  explicit Lines(const Repository& repository) {
    for (const auto* h : {&base, &ahead, &mine}) test::store_locally(repository, *h);
  }
};

TEST(SyncTarget, EveryRowOfTheChoice) {
  auto repository = test::memory_repository();
  const Lines lines(*repository);
  const auto& [base, ahead, mine] = lines;
  const es::Hash b = base[0].signature;
  const es::Hash r = ahead[0].signature;
  const es::Hash l = mine[0].signature;
  const es::Hash zero{};
  const es::Hash older = base[1].signature;

  struct Row {
    const char* name;
    es::Hash current, local, remote;
    bool head_changed, force;
    es::Hash target;
    bool from_remote, head_changed_after;
    const char* message;  // logged, or empty
  };
  const Row rows[] = {
      {"in step, remote known", b, l, r, false, false, r, true, false,
       "Local latest is synchronized with remote, pick remote latest as target"},
      {"no remote", b, l, zero, true, false, l, false, true, ""},
      {"no local", b, zero, r, true, false, r, true, true, ""},
      {"local ahead", b, l, b, true, false, l, false, false,
       "Local branch ahead of remote and convergent, pick local latest as target"},
      {"local ahead, forced", b, l, b, true, true, b, true, false,
       "Local branch ahead of remote and convergent, but pick remote latest as force flag is set"},
      {"diverged, forced", l, l, r, true, true, r, true, true,
       "Local and remote branch has diverged, pick remote latest as force flag is set"},
      {"diverged, behind the local latest", b, l, r, true, false, l, false, true,
       "Local and remote branch has diverged, pick local latest as target as it is ahead of "
       "current revision"},
      {"diverged, at the local latest", l, l, r, true, false, r, true, true,
       "Local and remote branch has diverged, pick remote latest as target as current revision "
       "is local latest"},
      {"at the local latest", l, l, l, true, false, l, false, true,
       "Current revision is at local latest, nothing to sync"},
      {"remote ahead", older, b, r, true, false, r, true, true,
       "Remote branch is ahead of local and convergent, pick remote latest as target"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    test::LogRecords logs;
    auto chosen = choose_sync_target(repository, row.current, row.local, row.remote,
                                     row.head_changed, row.force);
    ASSERT_TRUE(chosen.has_value()) << chosen.error().to_string();
    EXPECT_EQ(chosen->target, row.target);
    EXPECT_EQ(chosen->from_remote, row.from_remote);
    EXPECT_EQ(chosen->head_changed, row.head_changed_after);
    if (*row.message) {
      EXPECT_EQ(logs.with(row.message).size(), 1u);
    }
  }
  // Neither head: the one failure of the table, before any history is read.
  auto none = choose_sync_target(repository, b, zero, zero, true, false);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().kind(), es::Kind::NoRemote);
  EXPECT_EQ(none.error().to_string(), "No remote configured");
}

// The search of the target's history for the current revision: found, stopped by a lower
// revision number, run out at the first revision, or cut short by a revision that cannot be
// read, which counts as not found and says so at warn level.
TEST(SyncTarget, TheSearchForTheCurrentRevisionInTheTargetsHistory) {
  auto repository = test::memory_repository();
  const Lines lines(*repository);
  const auto& [base, ahead, mine] = lines;
  // A history whose middle revision the store lacks (and no remote can give).
  auto gap = make_history(3, 9, {}, 3);
  test::store_locally(*repository, {gap[0], gap[2]});
  es::Hash stranger;
  stranger.bytes.fill(0x5e);

  struct Row {
    const char* name;
    es::Hash target, current;
    std::uint64_t current_number;
    bool found;
    const char* message;  // logged under vorn_revision::find
    std::uint32_t level;
  };
  const Row rows[] = {
      {"at the target", ahead[0].signature, ahead[0].signature, 5, true, "Found matching revision",
       base::kLogInfo},
      {"behind the target", ahead[0].signature, base[1].signature, 2, true, "after 4 iterations",
       base::kLogInfo},
      {"passed by number", ahead[0].signature, mine[0].signature, 5, false,
       "does not match, abort search", base::kLogInfo},
      {"history run out", base[0].signature, stranger, 0, false,
       "Found NO matching revision after 3 iterations", base::kLogInfo},
      {"unreadable revision", gap[0].signature, stranger, 0, false,
       "failed, taking the histories as diverged: deserializing state", base::kLogWarn},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    test::LogRecords logs;
    EXPECT_EQ(target_contains_current(repository, row.target, row.current, row.current_number),
              row.found);
    const auto said = logs.with(row.message);
    ASSERT_EQ(said.size(), 1u);
    EXPECT_EQ(said[0].level, row.level);
    EXPECT_EQ(said[0].target, "vorn_revision::find");
    std::size_t warnings = 0;
    for (const auto& record : logs.all()) warnings += record.level == base::kLogWarn;
    EXPECT_EQ(warnings, row.level == base::kLogWarn ? 1u : 0u);
  }
}

}  // namespace
}  // namespace vorn::revision
