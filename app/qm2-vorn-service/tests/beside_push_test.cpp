// Local commands of a clone while its push waits on a server that accepts and never answers (a
// proxy in front of the loopback remote that stops passing bytes): the push waits with its own
// deadline, the change list reads the user's edit, and a commit and a new branch each answer
// within one short bound on the transport's call clock. What the push sends once the server
// answers again leaves the commit made beside it as the branch's head, for the next push.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <thread>

#include "forked_repo.hpp"
#include "qm2-vorn-service/actions/branches.hpp"
#include "qm2-vorn-service/actions/submit.hpp"
#include "qm2-vorn/ops/branch_list.hpp"
#include "service_test_support.hpp"
#include "vorn-grpc-server/call_clock_steps.hpp"
#include "vorn-grpc-server/loopback_remote.hpp"
#include "vorn-grpc-server/tcp_proxy.hpp"

namespace qm2::vorn_service {
namespace {

namespace fs = std::filesystem;
namespace vb = vorn_backend;
using test::commit_file;
using test::status_of;
using vb::test::VornRepo;
using vorn::testing::TcpProxy;

using test::error_text;

bool lists(const VornProjectService& service, const std::string& path) {
  const auto changes = service.state()->changes.get();
  if (!changes) return false;
  for (const auto& node : changes->tree.nodes)
    if (node.path == path) return true;
  return false;
}

// The head of `branch` as the server lists it.
std::string server_head(const fs::path& root, const std::string& branch) {
  auto listed = vb::branch_list_remote(root, "me", vb::fresh_op_context());
  EXPECT_TRUE(listed) << error_text(listed.error());
  if (listed)
    for (const auto& e : *listed)
      if (e.name == branch) return e.latest;
  return {};
}

TEST(BesideAWaitingPush, TheChangeListACommitAndABranchRunAndTheCommitStaysTheHead) {
  vorn::testing::LoopbackRemote remote;
  TcpProxy proxy{remote.server().port()};
  const std::string url = "grpc://127.0.0.1:" + std::to_string(proxy.port()) + "/team/project";
  VornRepo source(url, "", true);
  commit_file(source, "a.txt", "a\n", "first");
  source.push();
  VornRepo copy(VornRepo::CloneOf{url});
  commit_file(copy, "b.txt", "b\n", "to push");
  const std::string pushed = status_of(copy).revision;
  // Opened and loaded as the page has it when the user pushes (the history read the details of
  // the clone's revisions from the server once).
  auto service = open_vorn_service(copy.root());
  ASSERT_TRUE(service->load_changes(true));
  ASSERT_TRUE(service->load_history());
  ASSERT_TRUE(service->load_branches(ServerBranches::asked_and_kept));

  proxy.set_mode(TcpProxy::Mode::Silent);
  vorn::testing::CallClockSteps steps;
  auto push = std::async(std::launch::async, [&] {
    return push_changes(*service, vb::fresh_op_context(), std::nullopt, false);
  });
  // The push waits on the server, on the test's clock.
  for (int i = 0; i < 20000 && steps.clock().sleepers() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_NE(steps.clock().sleepers(), 0u) << "the push never waited on the server";

  copy.write("edited.txt", "e\n");
  EXPECT_TRUE(steps.within_one_bound([&] {
    auto loaded = service->load_changes(true);
    EXPECT_TRUE(loaded) << error_text(loaded.error());
  })) << "the change list waited on the push";
  EXPECT_TRUE(lists(*service, "edited.txt"));

  std::string committed;
  EXPECT_TRUE(steps.within_one_bound([&] {
    auto done = commit_changes(*service, vb::fresh_op_context(), "beside", {"edited.txt"});
    ASSERT_TRUE(done) << error_text(done.error());
    committed = *done;
  })) << "the commit waited on the push";
  EXPECT_TRUE(steps.within_one_bound([&] {
    auto done = branch_create_op(*service, vb::fresh_op_context(), "side", false);
    EXPECT_TRUE(done) << error_text(done.error());
  })) << "the new branch waited on the push";
  EXPECT_EQ(push.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
      << "the push gave up before its deadline";

  // The server answers again: the push sends what it read at its start and keeps the newer
  // head; the next push sends the commit made beside it.
  proxy.set_mode(TcpProxy::Mode::Forward);
  auto done = push.get();
  EXPECT_TRUE(done) << error_text(done.error());
  const auto after = status_of(copy);
  EXPECT_EQ(after.revision, committed);
  EXPECT_EQ(after.branch_name, "main");
  EXPECT_EQ(server_head(copy.root(), "main"), pushed);
  std::map<std::string, std::string> heads;
  auto local = vb::branch_list(copy.root(), "me", vb::fresh_op_context());
  ASSERT_TRUE(local) << error_text(local.error());
  for (const auto& e : *local) heads[e.name] = e.latest;
  EXPECT_EQ(heads.count("side"), 1u);
  copy.push();
  EXPECT_EQ(server_head(copy.root(), "main"), committed);
}

}  // namespace
}  // namespace qm2::vorn_service
