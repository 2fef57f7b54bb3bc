// The branch create on real working copies: where the copy ends, what is switched, flushed,
// held and reloaded, and how the reload's failures are judged.
#include <gtest/gtest.h>

#include <future>
#include <map>
#include <mutex>

#include "qm2-vorn-service/actions/branches.hpp"
#include "qm2-vorn/ops/branch_info.hpp"
#include "qm2-vorn/ops/branch_list.hpp"
#include "qm2-vorn/ops/branch_switch.hpp"
#include "qm2-vorn/ops/sync.hpp"
#include "service_test_support.hpp"
#include "testing/log_capture.hpp"
#include "testing/temp_dir.hpp"
#include "vorn-grpc-server/loopback_remote.hpp"
#include "vorn-grpc-server/tcp_proxy.hpp"
#include "vorn/branch_calls.hpp"
#include "vorn/call_delegation.hpp"
#include "vorn_repo.hpp"
#include "vorn_service_process.hpp"

namespace qm2::vorn_service {
namespace {

namespace fs = std::filesystem;
namespace vb = vorn_backend;
using test::count;
using test::runs_started;
using vb::test::VornRepo;

std::string branch_now(const fs::path& root) {
  auto status = vb::branch_info(root, "me", vb::fresh_op_context(), false);
  EXPECT_TRUE(status) << vcs::display_vcs_error(status.error());
  return status ? status->branch_name : "";
}

std::vector<std::string> listed_names(const fs::path& root) {
  auto listed = vb::branch_list(root, "me", vb::fresh_op_context());
  EXPECT_TRUE(listed) << vcs::display_vcs_error(listed.error());
  std::vector<std::string> names;
  if (listed)
    for (const auto& e : *listed) names.push_back(e.name);
  std::sort(names.begin(), names.end());
  return names;
}

void commit_one(const VornRepo& repo) {
  repo.write("a.txt", "one");
  repo.stage({"a.txt"});
  repo.commit("first");
}

// A service whose switch is the backend's own, recorded, and whose hold says when it is held.
struct Recorded {
  std::mutex mutex;
  std::vector<std::string> switches;
  std::vector<bool> held_at_switch;
  int holds = 0;
  bool held = false;

  std::shared_ptr<VornProjectService> open(const fs::path& root) {
    ServiceSeams seams;
    seams.branch_switch = [this](const fs::path& at, const std::string& branch,
                                 const OpContext& ctx) -> Result {
      {
        std::lock_guard lock(mutex);
        switches.push_back(branch);
        held_at_switch.push_back(held);
      }
      return vb::branch_switch(*vb::new_vorn_environment(), at, branch, ctx);
    };
    seams.branch_switch_local = [this](const fs::path& at, const std::string& branch,
                                       const OpContext& ctx) -> Result {
      {
        std::lock_guard lock(mutex);
        switches.push_back("here " + branch);
        held_at_switch.push_back(held);
      }
      return vb::branch_switch_local(*vb::new_vorn_environment(), at, branch, ctx);
    };
    auto service = open_vorn_service(root, nullptr, std::move(seams));
    service->set_operation_hold([this]() -> std::shared_ptr<void> {
      std::lock_guard lock(mutex);
      ++holds;
      held = true;
      return std::shared_ptr<void>(nullptr, [this](void*) {
        std::lock_guard lock(mutex);
        held = false;
      });
    });
    return service;
  }
  bool is_held() {
    std::lock_guard lock(mutex);
    return held;
  }
};

// The library's create as it is (it moves the copy to the new branch), or one that leaves the
// copy where it was (the create, then a switch back inside the same call).
vb::BackendCall create_that_stays(const std::string& back_to) {
  return [back_to](vorn::EventHandler handler, vorn::VornCallGlobals globals,
                   vorn::CallRequest request, const vorn::CallRunOptions& options) {
    const bool create = std::holds_alternative<vorn::VornBranchCreateArgs>(request);
    const auto status = vorn::delegate_call(handler, globals, std::move(request), options);
    if (!create || status != 0) return status;
    vorn::VornBranchSwitchArgs back;
    back.branch = back_to;
    return vorn::delegate_call([](const vb::CollectedEvent&) {}, std::move(globals),
                               std::move(back), options);
  };
}

class BranchCreate : public vb::test::BothPaths {
 protected:
  void SetUp() override {
    testing_support::install_log_capture();
    vb::test::BothPaths::SetUp();
    clear_revision_details_for_tests();
  }
};

TEST_P(BranchCreate, TheCopyEndsOnTheWantedBranchWithAsFewSwitchesAsThatTakes) {
  struct Row {
    const char* name;
    bool checkout;
    bool call_moves;  // whether the create leaves the copy on the new branch
    std::vector<std::string> switches;
    bool on_new;
  };
  const Row rows[] = {
      {"checkout, the call moved", true, true, {}, true},
      {"checkout, the call stayed", true, false, {"feature"}, true},
      {"no checkout, the call moved", false, true, {"here FIRST"}, false},
      {"no checkout, the call stayed", false, false, {}, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    VornRepo repo;
    commit_one(repo);
    const std::string first = branch_now(repo.root());
    std::vector<std::string> switches = row.switches;
    for (auto& s : switches)
      if (s.ends_with("FIRST")) s.replace(s.size() - 5, 5, first);
    Recorded recorded;
    auto service = recorded.open(repo.root());
    (void)runs_started();
    Result created;
    if (row.call_moves) {
      created = branch_create_op(*service, vb::fresh_op_context(), "feature", row.checkout);
    } else {
      vb::ScopedBackendCall stays(create_that_stays(first));
      created = branch_create_op(*service, vb::fresh_op_context(), "feature", row.checkout);
    }
    const auto runs = runs_started();
    ASSERT_TRUE(created) << vcs::display_vcs_error(created.error());
    EXPECT_EQ(recorded.switches, switches);
    for (bool held : recorded.held_at_switch) EXPECT_TRUE(held);
    EXPECT_EQ(recorded.holds, 1);
    EXPECT_FALSE(recorded.is_held());
    EXPECT_EQ(count(runs, "branch-create"), 1u);
    // The create's own flush, and one more for each switch.
    EXPECT_EQ(count(runs, "storage-flush"), 1 + switches.size());
    const std::size_t back = row.checkout ? 0 : switches.size();
    EXPECT_EQ(count(runs, "branch-switch"), switches.size() - back);
    EXPECT_EQ(count(runs, "branch-switch-local"), back);

    // What a fresh look at the repository finds.
    EXPECT_EQ(branch_now(repo.root()), row.on_new ? "feature" : first);
    EXPECT_EQ(listed_names(repo.root()),
              (std::vector<std::string>{std::min(first, std::string("feature")),
                                        std::max(first, std::string("feature"))}));
    // The caches were reloaded for the branch the copy is on.
    EXPECT_TRUE(service->tree_loaded());
    EXPECT_TRUE(service->state()->changes.is_loaded());
    EXPECT_TRUE(service->state()->history.is_loaded());
    auto branches = service->state()->branches.get();
    ASSERT_TRUE(branches);
    ASSERT_EQ(branches->size(), 2u);
    EXPECT_EQ(branches->front().name, row.on_new ? "feature" : first);
    EXPECT_TRUE(branches->front().is_current);
  }
}

TEST_P(BranchCreate, BranchNamesAreComparedByteForByte) {
  VornRepo repo;
  commit_one(repo);
  Recorded recorded;
  auto service = recorded.open(repo.root());
  // The read after the create reports the new branch in other letter case: only a byte-for-byte
  // comparison sees that the copy is not on the branch asked for.
  std::mutex mutex;
  bool created = false, rewritten = false;
  vb::ScopedBackendCall cased([&](vorn::EventHandler handler, vorn::VornCallGlobals globals,
                                  vorn::CallRequest request, const vorn::CallRunOptions& options) {
    const bool create = std::holds_alternative<vorn::VornBranchCreateArgs>(request);
    bool rewrite = false;
    {
      std::lock_guard lock(mutex);
      if (create) created = true;
      if (created && !rewritten && std::holds_alternative<vorn::VornRepositoryStatusArgs>(request))
        rewrite = rewritten = true;
    }
    vorn::EventHandler through = handler;
    if (rewrite) {
      through = [handler](const vb::CollectedEvent& e) {
        if (e.name != "repositoryStatusRevision") return handler(e);
        auto record = nlohmann::json::parse(e.payload);
        record["branchName"] = "Topic";
        handler(vb::CollectedEvent{e.name, record.dump(), e.attachment});
      };
    }
    return vorn::delegate_call(std::move(through), std::move(globals), std::move(request), options);
  });
  auto made = branch_create_op(*service, vb::fresh_op_context(), "topic", true);
  ASSERT_TRUE(made) << vcs::display_vcs_error(made.error());
  EXPECT_TRUE(rewritten);
  EXPECT_EQ(recorded.switches, std::vector<std::string>{"topic"});
  EXPECT_EQ(branch_now(repo.root()), "topic");
}

// A name the library would take only up to a NUL byte, or none at all, is refused before any
// call: nothing is created, switched or flushed, and the list stays as it was.
TEST_P(BranchCreate, ANameWithANulByteOrNoneIsRefusedBeforeAnyCall) {
  VornRepo repo;
  commit_one(repo);
  const std::string first = branch_now(repo.root());
  Recorded recorded;
  auto service = recorded.open(repo.root());
  using namespace std::string_literals;
  for (const std::string& name :
       {"a.txt\0/../../outside/victim.txt\0"s, "feature\0"s, "\0"s, ""s}) {
    for (const bool checkout : {true, false}) {
      SCOPED_TRACE(testing::PrintToString(name) + (checkout ? " checkout" : ""));
      (void)runs_started();
      auto created = branch_create_op(*service, vb::fresh_op_context(), name, checkout);
      const auto runs = runs_started();
      ASSERT_FALSE(created);
      EXPECT_EQ(vcs::display_vcs_error(created.error()),
                std::string(kInvalidBranchNameText) + name);
      EXPECT_TRUE(runs.empty());
      EXPECT_TRUE(recorded.switches.empty());
    }
  }
  EXPECT_EQ(listed_names(repo.root()), std::vector<std::string>{first});
  EXPECT_EQ(branch_now(repo.root()), first);
}

TEST_P(BranchCreate, AFailedCreateIsFlushedAndNothingMoreHappens) {
  VornRepo repo;
  commit_one(repo);
  const std::string first = branch_now(repo.root());
  Recorded recorded;
  auto service = recorded.open(repo.root());
  (void)runs_started();
  // The branch's own name is taken.
  auto created = branch_create_op(*service, vb::fresh_op_context(), first, true);
  const auto runs = runs_started();
  ASSERT_FALSE(created);
  EXPECT_TRUE(recorded.switches.empty());
  EXPECT_FALSE(recorded.is_held());
  EXPECT_EQ(count(runs, "branch-create"), 1u);
  EXPECT_EQ(count(runs, "storage-flush"), 1u);
  EXPECT_FALSE(service->tree_loaded());
  EXPECT_FALSE(service->state()->branches.is_loaded());
  EXPECT_EQ(branch_now(repo.root()), first);

  // A create cancelled while it runs (it sees the cancel and returns): the cancelled error,
  // after the flush.
  OpContext ctx = vb::fresh_op_context();
  {
    vb::ScopedBackendCall cancelling([&](vorn::EventHandler handler, vorn::VornCallGlobals globals,
                                         vorn::CallRequest request,
                                         const vorn::CallRunOptions& options) {
      if (std::holds_alternative<vorn::VornBranchCreateArgs>(request)) {
        ctx.token.cancel();
        options.cancel.wait();
        return 1u;
      }
      return vorn::delegate_call(std::move(handler), std::move(globals), std::move(request),
                                 options);
    });
    auto cancelled = branch_create_op(*service, ctx, "later", true);
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(vcs::display_vcs_error(cancelled.error()), "operation cancelled");
  }
  const auto after = runs_started();
  EXPECT_EQ(count(after, "storage-flush"), 1u);
  EXPECT_EQ(count(after, "branch-switch"), 0u);
  EXPECT_FALSE(service->tree_loaded());
}

TEST_P(BranchCreate, TheReloadIsJudgedTreeChangesHistoryAndTheBranchListOnlyOnStderr) {
  struct Row {
    const char* name;
    bool tree, changes, history, branches;  // which loads fail
    const char* error;                      // none: success
    bool stderr_line;
  };
  const Row rows[] = {
      {"branches alone", false, false, false, true, nullptr, true},
      {"changes and branches", false, true, false, true,
       "command failed (exit 52): vorn op failed (status 52)", false},
      {"tree and changes", true, true, false, false,
       "command failed (exit 51): vorn op failed (status 51)", false},
      {"changes and history", false, true, true, false,
       "command failed (exit 52): vorn op failed (status 52)", false},
      {"history alone", false, false, true, false,
       "command failed (exit 53): vorn op failed (status 53)", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    VornRepo repo;
    commit_one(repo);
    Recorded recorded;
    auto service = recorded.open(repo.root());
    vb::ScopedBackendCall failing([&](vorn::EventHandler handler, vorn::VornCallGlobals globals,
                                      vorn::CallRequest request,
                                      const vorn::CallRunOptions& options) -> std::uint32_t {
      if (row.tree && std::holds_alternative<vorn::VornRepositoryDumpArgs>(request)) return 51;
      if (const auto* status = std::get_if<vorn::VornRepositoryStatusArgs>(&request))
        if (row.changes && status->scan) return 52;
      if (row.history && std::holds_alternative<vorn::VornRevisionHistoryArgs>(request)) return 53;
      if (row.branches && std::holds_alternative<vorn::VornBranchListArgs>(request)) return 54;
      return vorn::delegate_call(std::move(handler), std::move(globals), std::move(request),
                                 options);
    });
    ::testing::internal::CaptureStderr();
    auto created = branch_create_op(*service, vb::fresh_op_context(), "feature", true);
    const std::string err = ::testing::internal::GetCapturedStderr();
    if (row.error) {
      ASSERT_FALSE(created);
      EXPECT_EQ(vcs::display_vcs_error(created.error()), row.error);
    } else {
      EXPECT_TRUE(created) << vcs::display_vcs_error(created.error());
    }
    // Only this operation's line is judged: the stream is the whole process's.
    const std::string line =
        "vorn: load_branches after branch op failed: command failed (exit 54): vorn op failed "
        "(status 54)\n";
    std::size_t lines = 0;
    for (std::size_t at = err.find("load_branches after"); at != std::string::npos;
         at = err.find("load_branches after", at + 1))
      ++lines;
    EXPECT_EQ(lines, row.stderr_line ? 1u : 0u) << err;
    if (row.stderr_line) {
      EXPECT_NE(err.find(line), std::string::npos) << err;
    }
    EXPECT_EQ(branch_now(repo.root()), "feature");
  }
}

// Two copies of one repository on the loopback remote, reached through a proxy that can fall
// silent, both at "first"; the other copy then pushed "second" (a.txt changed, c.txt added),
// so this copy is one revision behind the server. This copy holds an uncommitted edit.
// `files` committed as `message` and pushed.
void push(const VornRepo& repo, const std::map<std::string, std::string>& files,
          const std::string& message) {
  std::vector<std::string> paths;
  for (const auto& [path, content] : files) {
    repo.write(path, content);
    paths.push_back(path);
  }
  repo.stage(paths);
  repo.commit(message);
  repo.push();
}

struct OneRevisionBehind {
  vorn::testing::LoopbackRemote remote;
  vorn::testing::TcpProxy proxy{remote.server().port()};
  std::string url = "grpc://127.0.0.1:" + std::to_string(proxy.port()) + "/team/project";
  VornRepo theirs{url, "7c7c7c7c7c7c7c7c7c7c7c7c7c7c7c7c"},
      mine{url, "7c7c7c7c7c7c7c7c7c7c7c7c7c7c7c7c"};
  std::string first;

  OneRevisionBehind() {
    push(theirs, {{"a.txt", "a one\n"}, {"b.txt", "b one\n"}}, "first");
    auto synced = vb::sync(vb::fresh_op_context(), mine.root(), *vb::new_vorn_environment(),
                           std::nullopt, false, false);
    EXPECT_TRUE(synced) << vcs::display_vcs_error(synced.error());
    first = vb::branch_info(mine.root(), "me", vb::fresh_op_context(), false)->revision;
    push(theirs, {{"a.txt", "a two\n"}, {"c.txt", "c two\n"}}, "second");
    mine.write("b.txt", "b edited here\n");
  }
};

// Where a copy stands: its branch, its revision, every branch's head and its changed files.
struct Standing {
  std::string branch, revision;
  std::map<std::string, std::string> heads;
  std::vector<std::string> changes;
  friend bool operator==(const Standing&, const Standing&) = default;
};
void PrintTo(const Standing& s, std::ostream* out) {
  *out << s.branch << " at " << s.revision << ", heads " << testing::PrintToString(s.heads)
       << ", changes " << testing::PrintToString(s.changes);
}

Standing standing(const fs::path& root) {
  Standing out;
  auto status = vb::branch_info(root, "me", vb::fresh_op_context(), true);
  EXPECT_TRUE(status) << vcs::display_vcs_error(status.error());
  if (!status) return out;
  out.branch = status->branch_name;
  out.revision = status->revision;
  for (const auto& f : status->files)
    out.changes.push_back(f.path + " " + std::to_string(static_cast<int>(f.state)));
  std::sort(out.changes.begin(), out.changes.end());
  auto listed = vb::branch_list(root, "me", vb::fresh_op_context());
  EXPECT_TRUE(listed) << vcs::display_vcs_error(listed.error());
  if (listed)
    for (const auto& e : *listed) out.heads[e.name] = e.latest;
  return out;
}

// A branch made without checkout on a copy behind the server leaves the copy as it stood: the
// current branch's head, every working file and the uncommitted edit. Going back to the branch
// it was on asks nothing of the server, whether it answers or not (counted at the server and
// at the proxy, whose connections a silent server still accepts).
TEST_P(BranchCreate, WithoutCheckoutACopyBehindTheServerStaysWhereItStood) {
  for (const bool silent : {false, true}) {
    SCOPED_TRACE(silent ? "server silent" : "server answering");
    OneRevisionBehind c;
    const auto files = testing_support::tree_contents(c.mine.root());
    ASSERT_EQ(files.at("b.txt"), "b edited here\n");
    const Standing before = standing(c.mine.root());
    ASSERT_EQ(before.revision, c.first);
    ASSERT_EQ(before.changes, std::vector<std::string>{"b.txt 1"});
    auto service = open_vorn_service(c.mine.root());

    struct Asked {
      std::size_t calls = 0;
      int connections = 0;
    };
    std::mutex mutex;
    std::vector<Asked> switches;
    vb::ScopedBackendCall watched([&](vorn::EventHandler handler, vorn::VornCallGlobals globals,
                                      vorn::CallRequest request,
                                      const vorn::CallRunOptions& options) {
      if (!std::holds_alternative<vorn::VornBranchSwitchArgs>(request))
        return vorn::delegate_call(std::move(handler), std::move(globals), std::move(request),
                                   options);
      if (silent) {
        c.proxy.set_mode(vorn::testing::TcpProxy::Mode::Silent);
        c.proxy.cut();
      }
      const std::size_t calls = c.remote.server().calls().size();
      const int connections = c.proxy.accepted();
      const auto status =
          vorn::delegate_call(std::move(handler), std::move(globals), std::move(request), options);
      {
        std::lock_guard lock(mutex);
        switches.push_back(
            {c.remote.server().calls().size() - calls, c.proxy.accepted() - connections});
      }
      c.proxy.set_mode(vorn::testing::TcpProxy::Mode::Forward);
      return status;
    });
    auto created = branch_create_op(*service, vb::fresh_op_context(), "side", false);
    ASSERT_TRUE(created) << vcs::display_vcs_error(created.error());

    ASSERT_EQ(switches.size(), 1u) << "one switch back";
    EXPECT_EQ(switches[0].calls, 0u) << "the switch back asked the server";
    EXPECT_EQ(switches[0].connections, 0) << "the switch back connected to the server";
    EXPECT_EQ(testing_support::tree_contents(c.mine.root()), files);
    Standing expected = before;
    expected.heads["side"] = c.first;
    EXPECT_EQ(standing(c.mine.root()), expected);

    // A switch the user asks for still takes the server's head, the edit carried along.
    if (silent) continue;
    auto switched = switch_branch(*service, before.branch, vb::fresh_op_context());
    ASSERT_TRUE(switched) << vcs::display_vcs_error(switched.error());
    EXPECT_EQ(c.mine.read("a.txt"), "a two\n");
    EXPECT_EQ(c.mine.read("c.txt"), "c two\n");
    EXPECT_EQ(c.mine.read("b.txt"), "b edited here\n");
    EXPECT_NE(standing(c.mine.root()).revision, c.first);
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, BranchCreate, ::testing::Bool(), vb::test::path_name);

}  // namespace
}  // namespace qm2::vorn_service
