// Abandoning a pending revert or cherry-pick of a real working copy through the service.
#include <gtest/gtest.h>

#include "qm2-vorn-service/actions/abort.hpp"
#include "service_test_support.hpp"
#include "state_builder/state_builder.hpp"
#include "testing/log_capture.hpp"
#include "vorn-revision/state/state_data.hpp"
#include "vorn_repo.hpp"

namespace qm2::vorn_service {
namespace {

namespace rev = vorn::revision;
using test::count;
using test::runs_started;
using vorn_backend::test::VornRepo;

struct PendingCase {
  const char* name;
  std::uint32_t pending;
  std::optional<ActiveOp> active;
  std::vector<std::string> aborts;  // the abort runs, in order
};

TEST(AbortInProgress, TriesTheKindsInOrderAndClearsTheOperationOnSuccess) {
  testing_support::install_log_capture();
  const PendingCase cases[] = {
      {"cherry-pick", rev::StateData::kCherryPick, std::nullopt, {"cherry-pick-abort"}},
      {"revert found after the cherry-pick's refusal",
       rev::StateData::kRevert,
       ActiveOp{ActiveOp::Kind::Sync, "", ""},
       {"cherry-pick-abort", "revert-abort"}},
      {"revert recorded as the operation",
       rev::StateData::kRevert,
       ActiveOp{ActiveOp::Kind::Revert, "Revert x", "Revert \"x\""},
       {"revert-abort"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VornRepo repo;
    repo.write("a.txt", "a");
    repo.stage({"a.txt"});
    repo.commit("first");
    auto staged = rev::test::stage_pending_operation(repo.root(), c.pending);
    ASSERT_TRUE(staged) << staged.error();
    auto service = open_vorn_service(repo.root());
    if (c.active) service->set_active_op(*c.active);
    std::vector<std::vector<VcsStateSection>> announced;
    service->state()->set_section_listener(
        [&](const std::vector<VcsStateSection>& s) { announced.push_back(s); });
    (void)runs_started();
    auto done = abort_in_progress(*service, vorn_backend::fresh_op_context());
    ASSERT_TRUE(done) << vcs::display_vcs_error(done.error());
    std::vector<std::string> aborts;
    const auto runs = runs_started();
    for (const auto& r : runs)
      if (r.ends_with("-abort")) aborts.push_back(r);
    EXPECT_EQ(aborts, c.aborts);
    EXPECT_EQ(count(runs, "storage-flush"), c.aborts.size());
    EXPECT_FALSE(service->active_op());
    EXPECT_TRUE(service->tree_loaded());
    // After the loaders' own notices: the changes and the tree the abort put back.
    ASSERT_FALSE(announced.empty());
    EXPECT_EQ(announced.back(),
              (std::vector<VcsStateSection>{VcsStateSection::changes, VcsStateSection::tree}));
    // Gone: a second abort is refused and leaves the operation in progress as it is.
    service->set_active_op(ActiveOp{ActiveOp::Kind::Revert, "a", "b"});
    auto again = abort_in_progress(*service, vorn_backend::fresh_op_context());
    ASSERT_FALSE(again);
    EXPECT_NE(vcs::display_vcs_error(again.error()).find("No merge is in progress"),
              std::string::npos);
    EXPECT_TRUE(service->active_op());
  }
}

TEST(AbortInProgress, ARefreshLoaderFailureLeavesTheOthersRunning) {
  testing_support::install_log_capture();
  VornRepo repo;
  repo.write("a.txt", "a");
  repo.stage({"a.txt"});
  repo.commit("first");
  auto service = open_vorn_service(repo.root());
  const auto results = refresh_after_abort(*service);
  for (const auto& r : results) EXPECT_TRUE(r) << vcs::display_vcs_error(r.error());
  // A folder with no repository: each loader fails on its own, each result its own error.
  testing_support::TempDir empty("empty");
  auto none = open_vorn_service(empty.path());
  const auto failed = refresh_after_abort(*none);
  for (const auto& r : failed) EXPECT_FALSE(r);
}

}  // namespace
}  // namespace qm2::vorn_service
