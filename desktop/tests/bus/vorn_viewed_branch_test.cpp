// The viewed branch of a Vorn project that only the server can name: a copy made before
// anything reached it views the branch another copy pushed, on the stateful loopback remote.
#include <gtest/gtest.h>

#include <qm2-vorn-service/service.hpp>
#include <qm2-vorn/ops/branch_info.hpp>

#include "front_end.hpp"
#include "vorn-grpc-server/loopback_remote.hpp"
#include "vorn_repo.hpp"

namespace desktop::test {
namespace {

namespace vb = qm2::vorn_backend;
using nlohmann::json;
using vb::test::VornRepo;

const std::string kProject = "47474747-4747-4747-8747-474747474747";

TEST(VornViewedBranchOnServer, AnUnsyncedBranchResolvesOnTheServerThenTheListReloads) {
  vorn::testing::LoopbackRemote remote;
  const std::string url = remote.address() + "/team/project";
  const std::string id = "5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e";
  VornRepo theirs(url, id), mine(url, id);
  theirs.write("a.txt", "one\n");
  theirs.stage({"a.txt"});
  theirs.commit("first");
  theirs.push();
  auto pushed = vb::branch_info(theirs.root(), "", vb::fresh_op_context(), false);
  ASSERT_TRUE(pushed) << qm2::vcs::display_vcs_error(pushed.error());

  FrontEnd fe;
  VornProjectOpening opening;
  opening.root = mine.root();
  opening.project = *facilities::text::parse_uuid(kProject);
  opening.remote_url = url;
  auto service = open_vorn_project(fe, opening);
  // This copy's own main has no revision yet: only the server's list names one.
  auto local = service->provider().list_local_branches(mine.root(), vb::fresh_op_context());
  ASSERT_TRUE(local) << qm2::vcs::display_vcs_error(local.error());
  ASSERT_EQ(local->size(), 1u);
  EXPECT_EQ((*local)[0].latest.find_first_not_of('0'), std::string::npos) << (*local)[0].latest;
  EXPECT_FALSE(service->state()->branches.get());

  const auto viewed = fe.call("set_viewed_branch", {{"projectId", kProject}, {"branch", "main"}});
  ASSERT_TRUE(viewed.ok) << viewed.value.dump();
  EXPECT_EQ(viewed.value, nullptr);
  EXPECT_EQ(service->viewed_branch(), (qm2::vorn_service::ViewedBranch{"main", pushed->revision}));
  std::vector<std::string> names;
  for (const auto& e : fe.events->events()) {
    names.push_back(e.name);
    EXPECT_EQ(e.payload, json(kProject).dump()) << e.name;
  }
  // The reloaded history announces itself first; then the command's five sections.
  EXPECT_EQ(names, (std::vector<std::string>{"vcs://state/history", "vcs://state/pull_state",
                                             "vcs://state/changes", "vcs://state/history",
                                             "vcs://state/tree", "vcs://state/pull_state",
                                             "vcs://state/branches"}));
  // The server's branch is in the history the timeline shows, and the list was loaded after it.
  auto history = service->state()->history.get();
  ASSERT_TRUE(history);
  ASSERT_FALSE(history->empty());
  EXPECT_EQ(history->front().commit.id, pushed->revision);
  EXPECT_EQ(history->front().commit.message, "first");
  auto branches = service->state()->branches.get();
  ASSERT_TRUE(branches);
  bool listed = false;
  for (const auto& b : *branches) listed |= b.name == "main";
  EXPECT_TRUE(listed);
}

}  // namespace
}  // namespace desktop::test
