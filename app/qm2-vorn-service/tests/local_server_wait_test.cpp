// Local commands of a project whose server accepts connections and never answers (a proxy in
// front of the loopback remote that stops passing bytes, as a stopped server process): each
// waits on the server at most one short bound in all, on the transport's call clock, and
// answers as it does when the server call fails. A merge's revision reaches the server with the
// next push once it answers again.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <thread>

#include "facilities/runtime/clock.hpp"
#include "forked_repo.hpp"
#include "qm2-vorn-service/actions/branches.hpp"
#include "qm2-vorn-service/remote_heads.hpp"
#include "service_test_support.hpp"
#include "vorn-grpc-server/call_clock_steps.hpp"
#include "vorn-grpc-server/loopback_remote.hpp"
#include "vorn-grpc-server/tcp_proxy.hpp"
#include "vorn-transport/seams.hpp"
#include "vorn/repository_clone.hpp"

namespace qm2::vorn_service {
namespace {

namespace fs = std::filesystem;
namespace rt = facilities::runtime;
namespace vb = vorn_backend;
namespace vt = vorn::transport;
using test::commit_file;
using test::status_of;
using vorn::testing::TcpProxy;

// The local commands' bound is the wait the branch heads already give the server.
static_assert(vt::kLocalServerWait == kRemoteHeadsTimeout);

using test::error_text;

// Every file of a working copy but its metadata folder, with its bytes.
std::map<std::string, std::string> working_files(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    const std::string name = it->path().filename().string();
    if (it->is_directory() && (name == ".vorn" || name == ".hvc")) {
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file())
      out[fs::relative(it->path(), root).string()] = vb::test::read_file(it->path());
  }
  return out;
}

// The project on the loopback remote, behind the proxy: main (a.txt, main.txt) pushed, and a
// local branch "feature" (a.txt, feature.txt) forked from main's first revision. The copy is
// on main, its service opened and its branch list read with the server answering.
struct SilentProject {
  vorn::testing::LoopbackRemote remote;
  TcpProxy proxy{remote.server().port()};
  vb::test::VornRepo repo{"grpc://127.0.0.1:" + std::to_string(proxy.port()) + "/team/project", "",
                          true};
  std::string main_head, feature_head;
  std::shared_ptr<VornProjectService> service;

  SilentProject() {
    commit_file(repo, "a.txt", "base\n", "base");
    repo.push();
    test::make_branch(repo, "feature");
    commit_file(repo, "feature.txt", "f\n", "on feature");
    feature_head = status_of(repo).revision;
    test::switch_to(repo, "main");
    commit_file(repo, "main.txt", "m\n", "on main");
    repo.push();
    main_head = status_of(repo).revision;
    service = open_vorn_service(repo.root());
    EXPECT_TRUE(service->load_branches(ServerBranches::asked_and_kept));
  }
  ~SilentProject() {
    proxy.set_mode(TcpProxy::Mode::Forward);
    vt::transport_seams().call_clock = &rt::system_clock();
  }

  // Runs `action` with the server silent and the call clock in the test's hands
  // (CallClockSteps::within_one_bound); an action that waits longer than the bound gets the
  // server back so that it ends. True when it returned within the bound.
  bool within_one_bound(const std::function<void()>& action) {
    proxy.set_mode(TcpProxy::Mode::Silent);
    vorn::testing::CallClockSteps steps;
    return steps.within_one_bound(action, [&] { proxy.set_mode(TcpProxy::Mode::Forward); });
  }
};

struct SilentCommand {
  const char* name;
  std::function<void(SilentProject&)> run;
  // The branch the copy is on afterwards, its head (empty: a new revision), and the working
  // files it must hold.
  const char* branch;
  std::string SilentProject::*head;
  std::map<std::string, std::string> files;
};

const SilentCommand kCommands[] = {
    {"create branch with checkout",
     [](SilentProject& p) {
       auto done = branch_create_op(*p.service, vb::fresh_op_context(), "side", true);
       ASSERT_TRUE(done) << error_text(done.error());
     },
     "side",
     &SilentProject::main_head,
     {{"a.txt", "base\n"}, {"main.txt", "m\n"}}},
    {"create branch without checkout",
     [](SilentProject& p) {
       auto done = branch_create_op(*p.service, vb::fresh_op_context(), "side", false);
       ASSERT_TRUE(done) << error_text(done.error());
     },
     "main",
     &SilentProject::main_head,
     {{"a.txt", "base\n"}, {"main.txt", "m\n"}}},
    {"checkout branch",
     [](SilentProject& p) {
       auto done = switch_branch(*p.service, "feature", vb::fresh_op_context());
       ASSERT_TRUE(done) << error_text(done.error());
     },
     "feature",
     &SilentProject::feature_head,
     {{"a.txt", "base\n"}, {"feature.txt", "f\n"}}},
    {"merge branch",
     [](SilentProject& p) {
       auto done = merge_start_op(*p.service, vb::fresh_op_context(), "feature", true);
       ASSERT_TRUE(done) << error_text(done.error());
       EXPECT_EQ(*done, MergeStartOutcome::Merged);
     },
     "main",
     nullptr,
     {{"a.txt", "base\n"}, {"feature.txt", "f\n"}, {"main.txt", "m\n"}}},
};

void PrintTo(const SilentCommand& command, std::ostream* out) { *out << command.name; }

class SilentServerCommands : public ::testing::TestWithParam<SilentCommand> {};

TEST_P(SilentServerCommands, WaitOneShortBoundInAllAndAnswerLocally) {
  const SilentCommand& command = GetParam();
  SilentProject p;
  EXPECT_TRUE(p.within_one_bound([&] { command.run(p); }))
      << "waited longer than one short bound on the server";

  const auto status = status_of(p.repo);
  EXPECT_EQ(status.branch_name, command.branch);
  EXPECT_EQ(working_files(p.repo.root()), command.files);
  if (command.head != nullptr)
    EXPECT_EQ(status.revision, p.*command.head);
  else
    EXPECT_NE(status.revision, p.main_head);
}

INSTANTIATE_TEST_SUITE_P(Local, SilentServerCommands, ::testing::ValuesIn(kCommands),
                         [](const auto& info) {
                           std::string name;
                           for (const char c : std::string(info.param.name))
                             if (std::isalnum(static_cast<unsigned char>(c))) name += c;
                           return name;
                         });

// What the merge could not upload beside the silent server goes with the next push once the
// server answers: the server takes the merge as main's head, and a clone from it holds the
// merged files byte for byte.
TEST(SilentServerMerge, ThePushAfterTheServerAnswersSendsTheMergeAndACloneMatches) {
  SilentProject p;
  EXPECT_TRUE(p.within_one_bound([&] {
    auto done = merge_start_op(*p.service, vb::fresh_op_context(), "feature", true);
    ASSERT_TRUE(done) << error_text(done.error());
  }));
  const std::string merged = status_of(p.repo).revision;

  p.proxy.set_mode(TcpProxy::Mode::Forward);
  p.repo.push();

  testing_support::TempDir parent{"clone"};
  const fs::path dest = parent.path() / "copy";
  vorn::VornRepositoryCloneArgs args;
  args.repository_url = p.remote.address() + "/team/project";
  auto ctx = std::make_shared<vorn::revision::ExecutionContext>();
  ctx->globals.repository_path = dest.string();
  ctx->globals.working_directory = parent.path().string();
  ctx->working_folder = dest;
  const auto cloned = vorn::revision::with_execution_context(
      ctx, [&] { return vorn::repository_clone(std::move(args)); });
  ASSERT_EQ(cloned.code, 0u) << cloned.message.value_or("");
  EXPECT_EQ(working_files(dest), working_files(p.repo.root()));
  EXPECT_EQ(working_files(dest).count("feature.txt"), 1u);
  auto clone_status = vb::branch_info(dest, "me", vb::fresh_op_context(), false);
  ASSERT_TRUE(clone_status) << error_text(clone_status.error());
  EXPECT_EQ(clone_status->revision, merged);
}

}  // namespace
}  // namespace qm2::vorn_service
