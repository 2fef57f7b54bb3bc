// Resolution by side of a merge left in conflict, the merge sides' ancestry and the content
// address of a file, on real working copies.
#include <gtest/gtest.h>

#include "conflicted_merge.hpp"
#include "qm2-vorn-service/actions/operations.hpp"
#include "qm2-vorn-service/auth_retry.hpp"
#include "qm2-vorn-service/resolve_conflict.hpp"
#include "qm2-vorn/ops/branch_info.hpp"
#include "qm2-vorn/ops/resolve.hpp"
#include "service_test_support.hpp"
#include "testing/log_capture.hpp"
#include "vorn_repo.hpp"
#include "vorn_service_process.hpp"

namespace qm2::vorn_service {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::runs_started;
using vorn_backend::test::VornRepo;

// Each case runs on both backend paths, so the names of the runs it expects must be the same for
// either.
class Conflicts : public vorn_backend::test::BothPaths {
 protected:
  void SetUp() override {
    testing_support::install_log_capture();
    vorn_backend::test::BothPaths::SetUp();
  }
};

// Keeps just the runs that are attempts to resolve, in the order they started. The substring
// matches the merge, revert and cherry-pick forms alike, so a fallback to another form would show
// up.
std::vector<std::string> resolves(const std::vector<std::string>& runs) {
  std::vector<std::string> out;
  for (const auto& r : runs)
    if (r.find("resolve") != std::string::npos) out.push_back(r);
  return out;
}

TEST_P(Conflicts, TakingASideOfAMergeResolvesItReloadsAndAnnounces) {
  VornRepo repo;
  vorn_backend::test::in_call(repo.root(),
                              [&] { vorn_backend::test::stage_conflicted_merge(repo.root()); });
  auto service = open_vorn_service(repo.root());
  // Each call of the listener adds one group, so the test can tell one announcement of a section
  // from several.
  std::vector<std::vector<VcsStateSection>> announced;
  service->state()->set_section_listener(
      [&](const std::vector<VcsStateSection>& s) { announced.push_back(s); });
  (void)runs_started();
  auto done = service->resolve_with_side({"a.txt"}, Side::Theirs);
  ASSERT_TRUE(done) << vcs::display_vcs_error(done.error());
  // Comparing the whole list shows that the staged merge led straight to the merge form, with no
  // other form tried before or after.
  EXPECT_EQ(resolves(runs_started()), std::vector<std::string>{"merge-resolve-theirs"});
  EXPECT_EQ(read_file(repo.root() / "a.txt"), "theirs a\n");
  // One announcement, naming the changes section alone, although the file and its conflict both
  // changed.
  ASSERT_EQ(announced.size(), 1u);
  EXPECT_EQ(announced[0], std::vector<VcsStateSection>{VcsStateSection::changes});
  EXPECT_TRUE(service->state()->changes.is_loaded());
}

// The resolve writes files into the working copy: it runs inside the work guard, which the
// desktop's hold turns into a paused watcher, and the guard is let go once it has run.
TEST_P(Conflicts, TakingASideRunsInsideTheWorkGuard) {
  VornRepo repo;
  vorn_backend::test::in_call(repo.root(),
                              [&] { vorn_backend::test::stage_conflicted_merge(repo.root()); });
  auto service = open_vorn_service(repo.root());
  int holds = 0;
  std::optional<std::vector<std::string>> held_across;
  // Taking the hold empties the list of runs. The returned pointer is null but has a deleter,
  // which shared_ptr still calls when the last copy goes. That deleter collects the resolves
  // started while the hold was kept.
  service->set_operation_hold([&]() -> std::shared_ptr<void> {
    ++holds;
    (void)runs_started();
    return std::shared_ptr<void>(nullptr, [&](void*) { held_across = resolves(runs_started()); });
  });
  auto done = service->resolve_with_side({"a.txt"}, Side::Ours);
  ASSERT_TRUE(done) << vcs::display_vcs_error(done.error());
  EXPECT_EQ(holds, 1);
  // Empty would mean that the hold was never let go; a value with no entries would mean that the
  // resolve ran outside it.
  ASSERT_TRUE(held_across);
  EXPECT_EQ(*held_across, std::vector<std::string>{"merge-resolve-mine"});
}

TEST_P(Conflicts, AMergeWhoseMergedRevisionIsTheCurrentOneHasItsSidesSwapped) {
  struct Row {
    bool merged_is_current;
    Side side;
    const char* first;
  };
  // When the merged revision is the current one, the library's "mine" and "theirs" are the reverse
  // of the user's sides. Asking for Ours must then run merge-resolve-theirs; in the ordinary case
  // it runs merge-resolve-mine.
  const Row rows[] = {
      {true, Side::Ours, "merge-resolve-theirs"},
      {true, Side::Theirs, "merge-resolve-mine"},
      {false, Side::Ours, "merge-resolve-mine"},
      {false, Side::Theirs, "merge-resolve-theirs"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.first) + (row.merged_is_current ? " (merged is current)" : ""));
    VornRepo repo;
    vorn_backend::test::in_call(repo.root(), [&] {
      vorn_backend::test::stage_conflicted_merge(repo.root(), row.merged_is_current);
    });
    auto service = open_vorn_service(repo.root());
    auto status = vorn_backend::branch_info(repo.root(), service->identity_email(),
                                            vorn_backend::fresh_op_context(), false);
    ASSERT_TRUE(status);
    ASSERT_TRUE(status->merge_staged);
    // Checks that the setup produced the state the row is about. Without it a row could pass on
    // the wrong kind of merge.
    EXPECT_EQ(status->revision_merged == status->revision, row.merged_is_current);
    (void)runs_started();
    (void)service->resolve_with_side({"a.txt"}, row.side);
    // The outcome of the resolve is ignored: each row is only about which form is tried first.
    const auto tried = resolves(runs_started());
    ASSERT_FALSE(tried.empty());
    EXPECT_EQ(tried[0], row.first);
  }
}

TEST_P(Conflicts, ARecordedRevertPicksTheRevertRowWithoutAFallback) {
  VornRepo repo;
  vorn_backend::test::in_call(repo.root(),
                              [&] { vorn_backend::test::stage_conflicted_merge(repo.root()); });
  auto service = open_vorn_service(repo.root());
  // The record says revert while a merge is what is really staged. The record must win, which
  // makes the library refuse.
  service->set_active_op(ActiveOp{ActiveOp::Kind::Revert, "r", "undo"});
  std::vector<std::vector<VcsStateSection>> announced;
  service->state()->set_section_listener(
      [&](const std::vector<VcsStateSection>& s) { announced.push_back(s); });
  (void)runs_started();
  auto done = service->resolve_with_side({"a.txt"}, Side::Ours);
  ASSERT_FALSE(done);
  EXPECT_NE(vcs::display_vcs_error(done.error()).find("Invalid merge type"), std::string::npos)
      << vcs::display_vcs_error(done.error());
  // The library's own refusal is what the kind test recognises.
  EXPECT_TRUE(is_invalid_merge_type(done.error()));
  EXPECT_FALSE(is_auth_failure(done.error()));
  // One run only: with a recorded operation the refusal is final, and the merge form that would
  // have fitted is not tried.
  EXPECT_EQ(resolves(runs_started()), std::vector<std::string>{"revert-resolve-mine"});
  // Nothing was resolved, so no section is announced and the file keeps its conflict markers.
  EXPECT_TRUE(announced.empty());
  EXPECT_EQ(read_file(repo.root() / "a.txt"), vorn_backend::test::kConflicted);
}

TEST_P(Conflicts, WithoutARecordCherryPickIsTriedThenRevert) {
  VornRepo repo;
  repo.write("a.txt", "one");
  repo.stage({"a.txt"});
  repo.commit("first");
  auto service = open_vorn_service(repo.root());
  (void)runs_started();
  // Nothing is staged and nothing is recorded here, so the service can only guess the operation,
  // and each guess is refused.
  auto done = service->resolve_with_side({"a.txt"}, Side::Theirs);
  ASSERT_FALSE(done);
  const auto tried = resolves(runs_started());
  ASSERT_FALSE(tried.empty());
  EXPECT_EQ(tried[0], "cherry-pick-resolve-theirs");
  // Whether a second form is tried is left open; if one is, it has to be the revert form for the
  // same side.
  if (tried.size() > 1) {
    EXPECT_EQ(tried[1], "revert-resolve-theirs");
  }
}

// Marking a file resolved with content, where the library refuses: after another window
// aborted the merge (nothing staged: refused before the write), and with files staged but no
// operation recorded (the library's refusal: the file is put back). The file is as it was and
// no change is listed.
TEST_P(Conflicts, ResolvedContentThatIsRefusedLeavesTheFileAsItWas) {
  for (const bool aborted : {true, false}) {
    SCOPED_TRACE(aborted ? "aborted elsewhere" : "staged without an operation");
    VornRepo repo;
    repo.write("a.txt", "committed a\n");
    repo.write("b.txt", "b\n");
    repo.stage({"a.txt", "b.txt"});
    repo.commit("first");
    auto service = open_vorn_service(repo.root());
    if (aborted) {
      vorn_backend::test::in_call(repo.root(),
                                  [&] { vorn_backend::test::stage_conflicted_merge(repo.root()); });
      // The abort goes straight to the backend, past the service, so the service is not told that
      // the merge has ended.
      ASSERT_TRUE(vorn_backend::abort_pending(vorn_backend::AbortKind::Merge, repo.root(),
                                              service->identity_name(),
                                              vorn_backend::fresh_op_context()));
    } else {
      repo.write("b.txt", "b2\n");
      repo.stage({"b.txt"});
    }
    // Taken after the setup and right before the resolve, so the comparison is with what the user
    // had at that moment and not with the commit.
    const std::string before = read_file(repo.root() / "a.txt");
    // Lists the changed paths straight from the backend, so the comparison does not depend on what
    // the service has cached.
    auto listed = [&] {
      auto status = vorn_backend::branch_info(repo.root(), service->identity_email(),
                                              vorn_backend::fresh_op_context(), true);
      EXPECT_TRUE(status);
      std::vector<std::string> paths;
      if (status)
        for (const auto& f : status->files) paths.push_back(f.path);
      return paths;
    };
    const auto listed_before = listed();
    auto done = vorn_resolve_conflict(*service, "a.txt",
                                      {vcs::ConflictResolution::Kind::Resolved, "resolved\n"}, {});
    ASSERT_FALSE(done);
    // Both ways to the refusal end in the same message, so the user sees no difference between
    // them.
    EXPECT_NE(vcs::display_vcs_error(done.error()).find("No merge is in progress"),
              std::string::npos)
        << vcs::display_vcs_error(done.error());
    EXPECT_EQ(read_file(repo.root() / "a.txt"), before);
    EXPECT_EQ(listed(), listed_before);
    // The new content may pass through a temporary file; none may be left behind in the working
    // copy after the refusal.
    EXPECT_EQ(testing_support::leftover_temporaries(repo.root()), std::vector<std::string>{});
  }
}

TEST_P(Conflicts, BlobAddressesOfFilesAndTheRefusalOfFolders) {
  VornRepo repo;
  repo.write("art/hero.png", "png");
  // A file two folders down, so the lookup has to go through more than the top level.
  repo.write("art/deep/map.dat", "map");
  repo.stage({"art"});
  repo.commit("first");
  auto service = open_vorn_service(repo.root());
  auto deep = resolve_blob_address(*service, "HEAD", "art/deep/map.dat");
  ASSERT_TRUE(deep) << vcs::display_vcs_error(deep.error());
  auto address = resolve_blob_address(*service, "HEAD", "art/hero.png");
  ASSERT_TRUE(address) << vcs::display_vcs_error(address.error());
  EXPECT_EQ(address->size(), 64u);
  // Different contents give different addresses, so the lookup does not return, say, the folder's
  // or the revision's own id.
  EXPECT_NE(*address, *deep);
  auto folder = resolve_blob_address(*service, "HEAD", "art");
  ASSERT_FALSE(folder);
  EXPECT_EQ(vcs::display_vcs_error(folder.error()),
            "vorn resolve_blob_address: `art` is a directory at revision `HEAD`");
  auto missing = resolve_blob_address(*service, "HEAD", "none.txt");
  ASSERT_FALSE(missing);
  // A path the revision does not hold is told as such, as a folder is.
  EXPECT_EQ(vcs::display_vcs_error(missing.error()),
            "vorn resolve_blob_address: `none.txt` not found at revision `HEAD`");
}

TEST_P(Conflicts, MergeSidesAreWalkedBackAndAFailingFirstWalkStopsBoth) {
  VornRepo repo;
  std::vector<std::string> ids;
  for (int i = 1; i <= 3; ++i) {
    repo.write("a.txt", "v" + std::to_string(i));
    repo.stage({"a.txt"});
    repo.commit("r" + std::to_string(i));
  }
  auto service = open_vorn_service(repo.root());
  auto history =
      service->provider().fetch_history(std::nullopt, repo.root(), {}, std::nullopt, std::nullopt);
  ASSERT_TRUE(history);
  // A side's list includes its starting revision: from r3 it holds r3, r2 and r1, and from r2 it
  // holds r2 and r1.
  auto sides = merge_side_ancestors(repo.root(), "", (*history)[0].id,
                                    vorn_backend::fresh_op_context(), (*history)[1].id);
  ASSERT_TRUE(sides) << vcs::display_vcs_error(sides.error());
  EXPECT_EQ(sides->first.size(), 3u);
  EXPECT_EQ(sides->second.size(), 2u);
  (void)runs_started();
  // The first id belongs to no revision. A single ancestors run shows that the second walk, which
  // would have succeeded, is not started.
  auto failed = merge_side_ancestors(repo.root(), "", std::string(64, 'e'),
                                     vorn_backend::fresh_op_context(), (*history)[1].id);
  ASSERT_FALSE(failed);
  EXPECT_EQ(test::count(runs_started(), "ancestors-from"), 1u);
}

// Both values of the parameter are used, so every case above runs once in process and once
// delegated.
INSTANTIATE_TEST_SUITE_P(InProcessAndDelegated, Conflicts, ::testing::Bool(),
                         vorn_backend::test::path_name);

}  // namespace
}  // namespace qm2::vorn_service
