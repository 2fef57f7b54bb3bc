// Commands of Vorn projects made as a user makes them (a clone by create_project of an empty
// folder with the server's address; a plain folder with no server) beside a server that accepts
// and never answers: a proxy in front of the loopback remote that stops passing bytes, as a
// stopped server process. How long a command waits on it is read on the transport's call
// clock. What each command did is read back by a new process.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include <facilities/process/run.hpp>
#include <qm2-vorn-service/actions/submit.hpp>
#include <qm2-vorn-service/service.hpp>
#include <vorn/library_start.hpp>

#include "desktop/vorn_service_access.hpp"
#include "front_end.hpp"
#include "vorn-grpc-server/call_clock_steps.hpp"
#include "vorn-grpc-server/loopback_remote.hpp"
#include "vorn-grpc-server/tcp_proxy.hpp"
#include "vorn_bus_project.hpp"
#include "vorn_repo.hpp"

namespace desktop::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using vorn::testing::TcpProxy;

constexpr const char* kCloneData = "QM_SILENT_CLONE_DATA";
constexpr const char* kCloneFolder = "QM_SILENT_CLONE_FOLDER";
constexpr const char* kCloneUrl = "QM_SILENT_CLONE_URL";

// A project of the page: its id, folder and the calls on it.
struct PageProject {
  FrontEnd& fe;
  std::string id;
  fs::path folder;
  Outcome call(const std::string& name, json extra = json::object()) const {
    extra["projectId"] = id;
    return fe.call(name, std::move(extra));
  }
  void write(const std::string& rel, const std::string& content) const {
    fs::create_directories((folder / rel).parent_path());
    std::FILE* f = std::fopen((folder / rel).c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(content.data(), 1, content.size(), f);
    std::fclose(f);
  }
};

// The child: another run of the program, which clones kCloneUrl into kCloneFolder as the page
// does (create_project), recording the project in the data folder kCloneData; prints its id.
TEST(VornSilentServerChild, ClonesTheProject) {
  const char* data = std::getenv(kCloneData);
  if (!data) GTEST_SKIP() << "runs as a child";
  vorn::start_library();
  FrontEnd fe;
  use_data_folder(fe, data);
  auto created = fe.call("create_project", {{"name", "Copy"},
                                            {"path", std::getenv(kCloneFolder)},
                                            {"remoteUrl", std::getenv(kCloneUrl)}});
  ASSERT_TRUE(created.ok) << created.value.dump();
  std::printf("project %s\n", created.value.value("id", "").c_str());
  std::fflush(stdout);
  // Cloned: ends now, as reread_in_new_process's reader does (a connect of the clone's may
  // still run in the background).
  std::_Exit(0);
}

// A repository pushed to the loopback remote (a.txt), reached through the proxy.
struct SilentServer {
  vorn::testing::LoopbackRemote remote;
  TcpProxy proxy{remote.server().port()};
  std::string url = "grpc://127.0.0.1:" + std::to_string(proxy.port()) + "/team/project";
  std::string head;

  SilentServer() {
    // Pushed straight to the remote: this process has no connection through the proxy yet.
    qm2::vorn_backend::test::VornRepo source(remote.address() + "/team/project",
                                             "5c5c5c5c5c5c5c5c5c5c5c5c5c5c5c5c", true);
    source.write("a.txt", "a\n");
    source.stage({"a.txt"});
    source.commit("first");
    source.push();
    auto status = qm2::vorn_backend::branch_info(source.root(), "",
                                                 qm2::vorn_backend::fresh_op_context(), false);
    EXPECT_TRUE(status);
    if (status) head = status->revision;
  }
  ~SilentServer() { proxy.set_mode(TcpProxy::Mode::Forward); }

  // The clone of the project as the page makes one, in `fe`'s data folder: made by another
  // process when `elsewhere`, so that this one holds no connection to the server.
  PageProject clone(FrontEnd& fe, bool elsewhere) {
    const fs::path folder = fe.data.path() / "work" / "copy";
    fs::create_directories(folder);
    if (!elsewhere) {
      auto created = fe.call("create_project",
                             {{"name", "Copy"}, {"path", folder.string()}, {"remoteUrl", url}});
      EXPECT_TRUE(created.ok) << created.value.dump();
      return PageProject{fe, created.value.value("id", ""), folder};
    }
    facilities::process::Command cmd(fs::read_symlink("/proc/self/exe"));
    cmd.arg("--gtest_filter=VornSilentServerChild.ClonesTheProject");
    cmd.set_env(kCloneData, fe.data.path().string());
    cmd.set_env(kCloneFolder, folder.string());
    cmd.set_env(kCloneUrl, url);
    cmd.unset_env("VORN_USE_SERVICE");
    auto run = facilities::process::run(cmd);
    EXPECT_TRUE(run && run->status.success()) << (run ? run->out + run->err : run.error().message);
    std::string id;
    if (run) {
      const auto at = run->out.find("project ");
      if (at != std::string::npos) id = run->out.substr(at + 8, 36);
    }
    return PageProject{fe, id, folder};
  }
};

// The page's projects: the program's Vorn starter in place.
struct Page {
  FrontEnd fe;
  Page() {
    vorn::start_library();
    fe.state->start_vorn_project = start_vorn_project;
  }
  // A project of a plain folder, no server, no sign-in.
  PageProject made_here() {
    const fs::path folder = fe.data.path() / "work" / "local";
    fs::create_directories(folder);
    auto created =
        fe.call("create_project", {{"name", "Local"}, {"path", folder.string()}, {"vcs", "vorn"}});
    EXPECT_TRUE(created.ok) << created.value.dump();
    return PageProject{fe, created.value.value("id", ""), folder};
  }
};

bool lists(const Outcome& changed, const std::string& path) {
  if (!changed.ok || !changed.value.is_array()) return false;
  for (const auto& p : changed.value)
    if (p == path) return true;
  return false;
}

// The first command of a project opened with its server stopped before the program started
// waits on it one short bound in all, the open's background work beside it: a new branch with
// checkout, on a clone and on a project with no server. The branch is made and checked out.
TEST(VornSilentServer, TheFirstCommandAfterTheOpenWaitsOneBoundInAll) {
  for (const bool clone : {true, false}) {
    SCOPED_TRACE(clone ? "a clone" : "a project made here");
    SilentServer server;
    Page page;
    const PageProject p = clone ? server.clone(page.fe, true) : page.made_here();
    ASSERT_FALSE(p.id.empty());
    if (!clone) {
      // A branch starts from a revision: one committed before the program opens the project.
      p.write("a.txt", "a\n");
      auto service = qm2::vorn_service::open_vorn_service(p.folder);
      auto first = qm2::vorn_service::commit_changes(
          *service, qm2::vorn_backend::fresh_op_context(), "first", {"a.txt"});
      ASSERT_TRUE(first) << qm2::vcs::display_vcs_error(first.error());
    }
    const std::string head = reread_in_new_process(p.folder).head;
    server.proxy.set_mode(TcpProxy::Mode::Silent);
    Outcome created;
    {
      vorn::testing::CallClockSteps steps;
      auto opened = p.call("open_project");
      ASSERT_TRUE(opened.ok) << opened.value.dump();
      EXPECT_TRUE(steps.within_one_bound(
          [&] {
            created = p.call("create_branch", {{"name", "side"}, {"checkout", true}});
          },
          [&] { server.proxy.set_mode(TcpProxy::Mode::Forward); }))
          << "waited longer than one short bound on the server";
    }
    EXPECT_TRUE(created.ok) << created.value.dump();
    server.proxy.set_mode(TcpProxy::Mode::Forward);
    const Reread r = reread_in_new_process(p.folder);
    EXPECT_EQ(r.branch, "side") << r.out;
    EXPECT_EQ(r.head, head) << r.out;
    if (clone) EXPECT_EQ(r.head, server.head) << r.out;
    EXPECT_EQ(r.changes, std::vector<std::string>{}) << r.out;
  }
}

// While a push of a clone waits on a server that stopped answering (its deadline kept), an edit
// reaches the change list, a commit of everything listed commits it and a new branch is made,
// each within one short bound. Once the server answers again the push sends what it read at its
// start; the commit made beside it stays the branch's head.
TEST(VornSilentServer, LocalCommandsRunWhileAPushWaits) {
  SilentServer server;
  Page page;
  const PageProject p = server.clone(page.fe, false);
  ASSERT_TRUE(p.call("open_project").ok);
  p.write("b.txt", "b\n");
  auto first = p.call(
      "commit", {{"message", "to push"}, {"selection", {{"mode", "paths"}, {"paths", {"b.txt"}}}}});
  ASSERT_TRUE(first.ok) << first.value.dump();
  const std::string pushed = reread_in_new_process(p.folder).head;

  server.proxy.set_mode(TcpProxy::Mode::Silent);
  vorn::testing::CallClockSteps steps;
  auto push = std::async(std::launch::async, [&] { return p.call("push"); });
  for (int i = 0; i < 20000 && steps.clock().sleepers() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_NE(steps.clock().sleepers(), 0u) << "the push never waited on the server";

  // The watcher's refresh lists the edit (it fires after its quiet period).
  p.write("edited.txt", "e\n");
  bool listed = false;
  for (int i = 0; i < 200 && !listed; ++i) {
    listed = lists(p.call("get_changed_paths"), "edited.txt");
    if (!listed) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(listed) << "the change list never showed the edit";

  Outcome committed, branched;
  EXPECT_TRUE(steps.within_one_bound([&] {
    committed = p.call("commit", {{"message", "beside the push"},
                                  {"selection", {{"mode", "all"}, {"excluded", json::array()}}}});
  })) << "the commit waited on the push";
  EXPECT_TRUE(committed.ok) << committed.value.dump();
  EXPECT_TRUE(steps.within_one_bound([&] {
    branched = p.call("create_branch", {{"name", "side"}, {"checkout", false}});
  })) << "the new branch waited on the push";
  EXPECT_TRUE(branched.ok) << branched.value.dump();
  EXPECT_EQ(push.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
      << "the push gave up before its deadline";

  server.proxy.set_mode(TcpProxy::Mode::Forward);
  const Outcome done = push.get();
  EXPECT_TRUE(done.ok) << done.value.dump();
  const Reread r = reread_in_new_process(p.folder);
  EXPECT_EQ(r.branch, "main") << r.out;
  EXPECT_NE(r.head, pushed) << r.out;
  EXPECT_EQ(r.parent, pushed) << r.out;
  EXPECT_EQ(r.message, "beside the push") << r.out;
  EXPECT_EQ(r.changes, std::vector<std::string>{}) << r.out;
  EXPECT_EQ(r.listed, (std::vector<std::string>{"main", "side"})) << r.out;
}

}  // namespace
}  // namespace desktop::test
