// The refresh after outside changes on a real working copy, and the branch reload gate on a
// manual clock (the server's branch list is the test's, so a reload can be made to take time).
#include "qm2-vorn-service/external_change.hpp"

#include <gtest/gtest.h>

#include "qm2-vcs/vcs_kind.hpp"
#include "qm2-vorn-service/actions/branches.hpp"
#include "service_test_support.hpp"
#include "testing/log_capture.hpp"
#include "vorn_repo.hpp"

namespace qm2::vorn_service {
namespace {

namespace fs = std::filesystem;
namespace rt = facilities::runtime;
using namespace std::chrono_literals;
using test::count;
using test::runs_started;
using S = VcsStateSection;

TEST(HeadMoved, OnlyAKnownHeadCanMove) {
  const HeadMarker a{std::string(32, 'a'), 4};
  struct Case {
    const char* name;
    std::optional<HeadMarker> before, after;
    bool moved;
  };
  const std::vector<Case> cases = {
      {"never loaded", std::nullopt, std::nullopt, false},
      {"first load", std::nullopt, a, false},
      {"unchanged", a, a, false},
      {"new revision on the branch", a, HeadMarker{a.text, 5}, true},
      {"another branch, same number", a, HeadMarker{std::string(32, 'b'), 4}, true},
      {"a prefix of the text", a, HeadMarker{std::string(31, 'a'), 4}, true},
      {"head gone", a, std::nullopt, true},
  };
  for (const auto& c : cases) EXPECT_EQ(head_moved(c.before, c.after), c.moved) << c.name;
}

class ExternalChange : public ::testing::Test {
 protected:
  void SetUp() override {
    testing_support::install_log_capture();
    clear_revision_details_for_tests();
    commit("one");
    ServiceSeams seams;
    seams.clock = clock.get();
    // A list abandoned at its deadline may still run after the test: it holds what it uses.
    seams.remote_branches = [clock = clock, takes = reload_takes](const fs::path&,
                                                                  const OpContext&) {
      if (takes->load() > 0) clock->advance(rt::Clock::duration(takes->load()));
      return std::expected<std::vector<VornBranchEntry>, vcs::VcsErrorKind>{};
    };
    service = open_vorn_service(repo.root(), nullptr, std::move(seams));
    (void)runs_started();
  }
  void commit(const std::string& text) {
    repo.write("a.txt", text);
    repo.stage({"a.txt"});
    repo.commit(text);
  }
  std::size_t reloads() { return count(runs_started(), "branch-list"); }

  vorn_backend::test::VornRepo repo;
  std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>();
  std::shared_ptr<std::atomic<rt::Clock::rep>> reload_takes =
      std::make_shared<std::atomic<rt::Clock::rep>>(0);
  std::shared_ptr<VornProjectService> service;
};

TEST_F(ExternalChange, TheGateSkipsReloadsWithin750MsOfTheLastOnesEnd) {
  ASSERT_TRUE(service->load_branches_throttled());
  EXPECT_EQ(reloads(), 1u);
  ASSERT_TRUE(service->state()->branches.is_loaded());
  clock->advance(749ms);
  ASSERT_TRUE(service->load_branches_throttled());
  EXPECT_EQ(reloads(), 0u) << "skipped, and nothing logged for it";
  clock->advance(1ms);
  ASSERT_TRUE(service->load_branches_throttled());
  EXPECT_EQ(reloads(), 1u) << "750 ms after the end reloads";

  // A reload that takes 2 s is stamped at its end: 500 ms later is still too soon.
  clock->advance(1s);
  reload_takes->store(rt::Clock::duration(2s).count());
  ASSERT_TRUE(service->load_branches_throttled());
  EXPECT_EQ(reloads(), 1u);
  reload_takes->store(0);
  clock->advance(500ms);
  ASSERT_TRUE(service->load_branches_throttled());
  EXPECT_EQ(reloads(), 0u);
}

TEST_F(ExternalChange, AHeadMoveReloadsHistoryAndBranchesAndAnnouncesFourSections) {
  const std::vector<S> two = {S::changes, S::pull_state};
  const std::vector<S> four = {S::changes, S::pull_state, S::history, S::branches};

  // Nothing was loaded before: no head to compare, whatever the working copy holds.
  auto first = refresh_after_external_change(*service);
  ASSERT_TRUE(first) << vcs::display_vcs_error(first.error());
  EXPECT_EQ(*first, two);
  EXPECT_FALSE(service->state()->history.is_loaded());
  ASSERT_TRUE(current_head(*service).has_value());

  repo.write("b.txt", "an edit, no commit");
  auto edited = refresh_after_external_change(*service);
  ASSERT_TRUE(edited);
  EXPECT_EQ(*edited, two);
  EXPECT_FALSE(service->state()->branches.is_loaded());

  const auto before = *current_head(*service);
  commit("two");
  auto moved = refresh_after_external_change(*service);
  ASSERT_TRUE(moved) << vcs::display_vcs_error(moved.error());
  EXPECT_EQ(*moved, four);
  EXPECT_NE(current_head(*service)->number, before.number);
  EXPECT_TRUE(service->state()->history.is_loaded());
  ASSERT_TRUE(service->state()->branches.is_loaded());
  const auto listed = *service->state()->branches.get();
  EXPECT_EQ(current_branch_name(*service), service->state()->summary.get()->branch_name);

  // A second move 500 ms later reloads the history but not the branches, and still says so.
  clock->advance(500ms);
  commit("three");
  auto again = refresh_after_external_change(*service);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, four);
  EXPECT_EQ(*service->state()->branches.get(), listed)
      << "the gate skipped the second branch reload";
  ASSERT_TRUE(service->load_branches());
  EXPECT_NE(*service->state()->branches.get(), listed) << "a reload would show the new head";
}

TEST_F(ExternalChange, AFailedChangesLoadIsTheResultAndNothingElseRuns) {
  ASSERT_TRUE(refresh_after_external_change(*service));
  std::error_code ec;
  fs::remove_all(vcs::vorn_state_folder(repo.root()), ec);
  (void)runs_started();
  auto failed = refresh_after_external_change(*service);
  ASSERT_FALSE(failed);
  EXPECT_EQ(reloads(), 0u) << "no history or branch load";
}

}  // namespace
}  // namespace qm2::vorn_service
