// The viewed branch of a Vorn project that only the server can name: a copy made before
// anything reached it views the branch another copy pushed, on the stateful loopback remote.
#include <gtest/gtest.h>

#include <atomic>

#include <qm2-vorn-service/service.hpp>
#include <qm2-vorn/backend/op_frame.hpp>
#include <qm2-vorn/ops/branch_info.hpp>
#include <vorn/call_delegation.hpp>

#include "front_end.hpp"
#include "vorn-grpc-server/loopback_remote.hpp"
#include "vorn_repo.hpp"

namespace desktop::test {
namespace {

namespace vb = qm2::vorn_backend;
using nlohmann::json;
using vb::test::VornRepo;

const std::string kProject = "47474747-4747-4747-8747-474747474747";

// The reloaded history announces itself first; then the command's five sections.
const std::vector<std::string> kViewed = {
    "vcs://state/history", "vcs://state/pull_state", "vcs://state/changes", "vcs://state/history",
    "vcs://state/tree",    "vcs://state/pull_state", "vcs://state/branches"};

// Another copy pushed main to the loopback remote; this copy, opened as a Vorn project, has
// a main of its own with no revision yet: only the server's list names one.
struct UnsyncedCopy {
  vorn::testing::LoopbackRemote remote;
  std::string url = remote.address() + "/team/project";
  std::string id = "5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e";
  VornRepo theirs{url, id}, mine{url, id};
  FrontEnd fe;
  std::shared_ptr<qm2::vorn_service::VornProjectService> service;
  std::string pushed;

  UnsyncedCopy() {
    theirs.write("a.txt", "one\n");
    theirs.stage({"a.txt"});
    theirs.commit("first");
    theirs.push();
    auto status = vb::branch_info(theirs.root(), "", vb::fresh_op_context(), false);
    EXPECT_TRUE(status) << qm2::vcs::display_vcs_error(status.error());
    if (status) pushed = status->revision;
    VornProjectOpening opening;
    opening.root = mine.root();
    opening.project = *facilities::text::parse_uuid(kProject);
    opening.remote_url = url;
    service = open_vorn_project(fe, opening);
  }
};

TEST(VornViewedBranchOnServer, AnUnsyncedBranchResolvesOnTheServerThenTheListReloads) {
  UnsyncedCopy copy;
  auto& fe = copy.fe;
  auto& service = copy.service;
  auto local = service->provider().list_local_branches(copy.mine.root(), vb::fresh_op_context());
  ASSERT_TRUE(local) << qm2::vcs::display_vcs_error(local.error());
  ASSERT_EQ(local->size(), 1u);
  EXPECT_EQ((*local)[0].latest.find_first_not_of('0'), std::string::npos) << (*local)[0].latest;
  EXPECT_FALSE(service->state()->branches.get());

  const auto viewed = fe.call("set_viewed_branch", {{"projectId", kProject}, {"branch", "main"}});
  ASSERT_TRUE(viewed.ok) << viewed.value.dump();
  EXPECT_EQ(viewed.value, nullptr);
  EXPECT_EQ(service->viewed_branch(), (qm2::vorn_service::ViewedBranch{"main", copy.pushed}));
  std::vector<std::string> names;
  for (const auto& e : fe.events->events()) {
    names.push_back(e.name);
    EXPECT_EQ(e.payload, json(kProject).dump()) << e.name;
  }
  EXPECT_EQ(names, kViewed);
  // The server's branch is in the history the timeline shows, and the list was loaded after it.
  auto history = service->state()->history.get();
  ASSERT_TRUE(history);
  ASSERT_FALSE(history->empty());
  EXPECT_EQ(history->front().commit.id, copy.pushed);
  EXPECT_EQ(history->front().commit.message, "first");
  auto branches = service->state()->branches.get();
  ASSERT_TRUE(branches);
  bool listed = false;
  for (const auto& b : *branches) listed |= b.name == "main";
  EXPECT_TRUE(listed);
}

// A branch list that cannot be reloaded after the server named the branch is only reported:
// the choice, the reloads and the five sections stand.
TEST(VornViewedBranchOnServer, AFailedListReloadIsReportedAndTheChoiceStands) {
  UnsyncedCopy copy;
  // Once the server's list was asked, this copy's own list is refused.
  std::atomic<bool> server_asked = false;
  vb::ScopedBackendCall refusing([&](vorn::EventHandler handler, vorn::VornCallGlobals globals,
                                     vorn::CallRequest request,
                                     const vorn::CallRunOptions& options) -> std::uint32_t {
    if (std::holds_alternative<vorn::VornBranchListArgs>(request)) {
      if (globals.local == 0)
        server_asked = true;
      else if (server_asked)
        return 5;
    }
    return vorn::delegate_call(std::move(handler), std::move(globals), std::move(request), options);
  });
  const std::size_t before = copy.fe.events->events().size();
  ::testing::internal::CaptureStderr();
  const auto viewed =
      copy.fe.call("set_viewed_branch", {{"projectId", kProject}, {"branch", "main"}});
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(viewed.ok) << viewed.value.dump();
  EXPECT_TRUE(server_asked);
  EXPECT_TRUE(err.starts_with("vorn: load_branches after resolving a server-only branch failed: "))
      << err;
  EXPECT_EQ(copy.service->viewed_branch(), (qm2::vorn_service::ViewedBranch{"main", copy.pushed}));
  EXPECT_FALSE(copy.service->state()->branches.get());
  std::vector<std::string> names;
  const auto all = copy.fe.events->events();
  for (std::size_t i = before; i < all.size(); ++i) names.push_back(all[i].name);
  EXPECT_EQ(names, kViewed);
}

}  // namespace
}  // namespace desktop::test
