// Local actions on a project whose server accepts and never answers: none of them asks it for its
// branch list, so none waits out the list's deadline, and each lists its new heads beside the
// server's side last known.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <memory>

#include "forked_repo.hpp"
#include "qm2-vorn-service/actions/branches.hpp"
#include "qm2-vorn-service/actions/submit.hpp"
#include "qm2-vorn-service/continue_commit.hpp"
#include "qm2-vorn/ops/branch_list.hpp"
#include "qm2-vorn/ops/resolve.hpp"
#include "service_test_support.hpp"
#include "vorn-grpc-server/loopback_remote.hpp"

namespace qm2::vorn_service {
namespace {

namespace fs = std::filesystem;
namespace vb = vorn_backend;
using test::commit_file;
using test::Forked;
using test::status_of;

constexpr const char* kServerOnly = "published";

// The server's branch list seam: answers `listing` until it goes silent; after that every ask is
// counted and held unanswered until the server is dropped (an abandoned ask may outlive the test,
// so what it touches is shared).
struct SilentServer {
  struct Shared {
    std::vector<VornBranchEntry> listing;
    std::atomic<bool> silent{false};
    std::atomic<int> asked_while_silent{0};
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
  };
  std::shared_ptr<Shared> shared = std::make_shared<Shared>();

  ~SilentServer() { shared->release.set_value(); }
  ServiceSeams seams() const {
    ServiceSeams seams;
    seams.remote_branches = [shared = shared](const fs::path&, const OpContext&)
        -> std::expected<std::vector<VornBranchEntry>, vcs::VcsErrorKind> {
      if (!shared->silent.load()) return shared->listing;
      ++shared->asked_while_silent;
      shared->released.wait();
      return std::unexpected(vcs::VcsErrorKind{vcs::VcsErrorKind::Internal{"server gone"}});
    };
    return seams;
  }
};

struct Listed {
  std::map<std::string, std::string> heads;
  std::string current;
  bool server_only = false;
  std::optional<bool> main_out_of_sync;
};

Listed listed(const VornProjectService& service) {
  Listed out;
  for (const auto& b : service.state()->branches.get().value_or(std::vector<vcs::BranchInfo>{})) {
    if (b.name == kServerOnly) {
      out.server_only = b.is_remote;
      continue;
    }
    out.heads[b.name] = b.head.value_or("");
    if (b.is_current) out.current = b.name;
    if (b.name == "main") out.main_out_of_sync = b.out_of_sync;
  }
  return out;
}

std::map<std::string, std::string> heads_on_disk(const fs::path& root) {
  std::map<std::string, std::string> out;
  auto list = vb::branch_list(root, "me", vb::fresh_op_context());
  EXPECT_TRUE(list) << vcs::display_vcs_error(list.error());
  if (list)
    for (const auto& e : *list) out[e.name] = e.latest;
  return out;
}

using test::error_text;

struct LocalAction {
  const char* name;
  // Leaves the fork with a merge in progress first.
  bool conflicted;
  std::function<void(VornProjectService&, Forked&)> run;
};

const LocalAction kActions[] = {
    {"commit", false,
     [](VornProjectService& service, Forked& f) {
       f.repo.write("notes.txt", "n\n");
       auto done = commit_changes(service, vb::fresh_op_context(), "notes", {"notes.txt"});
       ASSERT_TRUE(done) << error_text(done.error());
     }},
    {"continue of a merge", true,
     [](VornProjectService& service, Forked& f) {
       f.repo.write("a.txt", "settled\n");
       ASSERT_TRUE(vb::resolve_files(vb::ResolveKind::MergeMine, f.repo.root(), "", {"a.txt"},
                                     vb::fresh_op_context()));
       f.repo.write("a.txt", "settled\n");
       f.repo.stage({"a.txt"});
       auto done = continue_commit(service, vb::fresh_op_context());
       ASSERT_TRUE(done) << error_text(done.error());
       EXPECT_EQ(*done, ContinueOutcome{});
     }},
    {"list after another process's commit", false,
     [](VornProjectService& service, Forked& f) {
       commit_file(f.repo, "outside.txt", "o\n", "outside");
       auto done = service.reload_moved_heads();
       ASSERT_TRUE(done) << error_text(done.error());
     }},
    {"branch switch", false,
     [](VornProjectService& service, Forked&) {
       auto done = switch_branch(service, "feature", vb::fresh_op_context());
       ASSERT_TRUE(done) << error_text(done.error());
     }},
    {"branch create", false,
     [](VornProjectService& service, Forked&) {
       auto done = branch_create_op(service, vb::fresh_op_context(), "side", true);
       ASSERT_TRUE(done) << error_text(done.error());
     }},
};

void PrintTo(const LocalAction& action, std::ostream* out) { *out << action.name; }

class SilentServerActions : public ::testing::TestWithParam<LocalAction> {};

TEST_P(SilentServerActions, AskNoServerAndListTheirHeadsBesideTheServersLastKnown) {
  const LocalAction& action = GetParam();
  Forked f("feature side\n", "main side\n");
  SilentServer server;
  // What the server listed last: main at the fork's main head, and a branch only it holds.
  const auto local = vb::branch_list(f.repo.root(), "me", vb::fresh_op_context());
  ASSERT_TRUE(local) << error_text(local.error());
  for (auto e : *local) {
    if (e.name != "main") continue;
    e.location = 1;
    e.current = false;
    server.shared->listing.push_back(e);
    e.id = std::string(32, 'c');
    e.name = kServerOnly;
    server.shared->listing.push_back(e);
  }
  ASSERT_EQ(server.shared->listing.size(), 2u);
  auto service = open_vorn_service(f.repo.root(), nullptr, server.seams());
  if (action.conflicted) {
    auto merged = merge_start_op(*service, vb::fresh_op_context(), "feature", false);
    ASSERT_TRUE(merged) << error_text(merged.error());
    ASSERT_EQ(*merged, MergeStartOutcome::Conflicts);
  }
  ASSERT_TRUE(service->load_branches(ServerBranches::asked_and_kept));
  ASSERT_TRUE(service->load_history());
  ASSERT_TRUE(listed(*service).server_only);
  EXPECT_EQ(listed(*service).main_out_of_sync, false);
  const std::string main_before = status_of(f.repo).revision;

  server.shared->silent = true;
  action.run(*service, f);
  EXPECT_EQ(server.shared->asked_while_silent.load(), 0) << "the server was asked";

  const Listed after = listed(*service);
  EXPECT_EQ(after.heads, heads_on_disk(f.repo.root()));
  EXPECT_EQ(after.current, status_of(f.repo).branch_name);
  EXPECT_TRUE(after.server_only) << "the server's own branch stays listed";
  // Against the server's head last known: main is out of sync once its head moved.
  const bool main_moved = heads_on_disk(f.repo.root())["main"] != main_before;
  EXPECT_EQ(after.main_out_of_sync, main_moved);
}

INSTANTIATE_TEST_SUITE_P(Local, SilentServerActions, ::testing::ValuesIn(kActions),
                         [](const auto& info) {
                           std::string name;
                           for (const char c : std::string(info.param.name))
                             if (std::isalnum(static_cast<unsigned char>(c))) name += c;
                           return name;
                         });

// The same through the real protocol: a project on a loopback server whose branch list is held
// unanswered. A commit and a list after an outside commit send it no branch list.
TEST(SilentServer, ACommitAndAListAfterAnOutsideCommitSendNoBranchList) {
  vorn::testing::LoopbackRemote remote;
  const std::string list = vorn::testing::LoopbackRemote::kRevision + "BranchList";
  vb::test::VornRepo repo(remote.address() + "/team/project", "", true);
  commit_file(repo, "a.txt", "a\n", "first");
  auto service = open_vorn_service(repo.root());
  ASSERT_TRUE(service->load_branches(ServerBranches::asked_and_kept));
  ASSERT_TRUE(service->load_history());
  vorn::testing::Reply held;
  held.hold = true;
  for (int i = 0; i < 4; ++i) remote.server().script(list, held);
  const std::size_t before = remote.server().calls(list).size();

  repo.write("b.txt", "b\n");
  auto committed = commit_changes(*service, vb::fresh_op_context(), "b", {"b.txt"});
  ASSERT_TRUE(committed) << error_text(committed.error());
  commit_file(repo, "c.txt", "c\n", "outside");
  ASSERT_TRUE(service->reload_moved_heads());
  const std::size_t sent = remote.server().calls(list).size() - before;
  remote.server().release_held();
  EXPECT_EQ(sent, 0u) << "a branch list was sent to the silent server";
  EXPECT_EQ(listed(*service).heads, heads_on_disk(repo.root()));
}

}  // namespace
}  // namespace qm2::vorn_service
