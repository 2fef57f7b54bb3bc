// A resolve that returned is on disk: the process that made it is killed with SIGKILL at once
// (in process: the child that called the backend; delegated: the service process), and a new
// process reads the working copy back.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

#include "conflicted_merge.hpp"
#include "facilities/process/run.hpp"
#include "qm2-vcs/vcs_error.hpp"
#include "qm2-vorn/environment/vorn_environment.hpp"
#include "qm2-vorn/ops/branch_info.hpp"
#include "qm2-vorn/ops/branch_switch.hpp"
#include "qm2-vorn/ops/resolve.hpp"
#include "state_builder/state_builder.hpp"
#include "testing/killed_child.hpp"
#include "vorn-revision/anchors.hpp"
#include "vorn-revision/immutable/record_io.hpp"
#include "vorn-revision/node/node_access.hpp"
#include "vorn-revision/node/node_block.hpp"
#include "vorn-revision/node/node_tree.hpp"
#include "vorn-revision/repository/store_flush.hpp"
#include "vorn-revision/repository_open.hpp"
#include "vorn-revision/state/revision_state.hpp"
#include "vorn-revision/state/state_data.hpp"
#include "vorn-revision/state/state_write.hpp"
#include "vorn-revision/write_token.hpp"
#include "vorn/branch_calls.hpp"
#include "vorn/branch_merge.hpp"
#include "vorn/library_start.hpp"
#include "vorn_repo.hpp"
#include "vorn_service_process.hpp"

namespace qm2::vorn_backend {
namespace {

namespace fs = std::filesystem;
namespace fp = facilities::process;
namespace rev = vorn::revision;
namespace nf = vorn::revision::node_flags;
namespace es = vorn::error_set;

constexpr const char* kChildMode = "QM_RESOLVE_CHILD";
constexpr const char* kChildRoot = "QM_RESOLVE_ROOT";
constexpr const char* kChildPath = "QM_RESOLVE_PATH";

// The child: "resolve" takes theirs for a.txt through the backend in this process, prints
// "done <ok>" and waits to be killed; "check" prints the staged flags of QM_RESOLVE_PATH (else
// a.txt).
TEST(ResolveDurableChild, Run) {
  const char* mode = std::getenv(kChildMode);
  if (!mode) GTEST_SKIP() << "runs as a child";
  const fs::path root = std::getenv(kChildRoot);
  vorn::start_library();
  if (std::string_view(mode) == "resolve") {
    auto done = resolve_files(ResolveKind::MergeTheirs, root, "me", {"a.txt"}, fresh_op_context());
    std::printf("done %d %s\n", done ? 1 : 0,
                done ? "" : vcs::display_vcs_error(done.error()).c_str());
    std::fflush(stdout);
    for (;;) ::pause();
  }
  auto repository = rev::open_repository_instance(std::nullopt, root, rev::OpenAccess::Read);
  ASSERT_TRUE(repository) << repository.error().to_string();
  auto anchor = rev::load_staged_anchor(**repository);
  ASSERT_TRUE(anchor && *anchor);
  auto state = rev::read_state_data(rev::state_content_address(**anchor), **repository);
  ASSERT_TRUE(state);
  const char* path = std::getenv(kChildPath);
  auto found = rev::resolve_state_path(path ? path : "a.txt", **state, **repository);
  ASSERT_TRUE(found);
  auto node = rev::load_state_node(**state, **repository, found->node);
  ASSERT_TRUE(node);
  std::printf("flags %u\n", static_cast<unsigned>(node->flags));
  std::fflush(stdout);
}

fp::Command child(const std::string& mode, const fs::path& root,
                  const std::string& path = "a.txt") {
  fp::Command cmd("/proc/self/exe");
  cmd.arg("--gtest_filter=ResolveDurableChild.Run");
  cmd.arg("--gtest_brief=1");
  cmd.set_env(kChildMode, mode);
  cmd.set_env(kChildRoot, root.string());
  cmd.set_env(kChildPath, path);
  cmd.unset_env("VORN_USE_SERVICE");
  cmd.stderr_mode = fp::Stdio::Null;
  return cmd;
}

// Resolves in a child, kills it with SIGKILL as soon as the resolve returned; "done 1" or
// what the child said.
std::string resolve_in_killed_child(const fs::path& root) {
  std::string reported = testing_support::run_until_done_then_kill(child("resolve", root));
  while (!reported.empty() && (reported.back() == '\n' || reported.back() == ' '))
    reported.pop_back();
  return reported;
}

// The staged flags of `path` as a new process reads them.
unsigned flags_in_new_process(const fs::path& root, const std::string& path = "a.txt") {
  auto checked = fp::run(child("check", root, path));
  EXPECT_TRUE(checked && checked->status.success())
      << (checked ? checked->out : checked.error().message);
  if (!checked) return 0;
  std::istringstream lines(checked->out);
  for (std::string l; std::getline(lines, l);)
    if (l.starts_with("flags ")) return static_cast<unsigned>(std::stoul(l.substr(6)));
  ADD_FAILURE() << checked->out;
  return 0;
}

class ResolveDurable : public ::testing::TestWithParam<bool> {};

TEST_P(ResolveDurable, AResolveThatReturnedSurvivesAKillOfItsWriter) {
  test::VornRepo repo;
  test::stage_conflicted_merge(repo.root());
  EXPECT_EQ(flags_in_new_process(repo.root()) & nf::StagedBits, nf::StagedMergeConflict);

  if (GetParam()) {
    test::DelegatedScope service;
    ASSERT_TRUE(service.ready());
    auto done =
        resolve_files(ResolveKind::MergeTheirs, repo.root(), "me", {"a.txt"}, fresh_op_context());
    ASSERT_TRUE(done) << vcs::display_vcs_error(done.error());
    service.kill_now();
  } else {
    ASSERT_EQ(resolve_in_killed_child(repo.root()), "done 1");
  }

  EXPECT_EQ(test::read_file(repo.root() / "a.txt"), "theirs a\n");
  const unsigned flags = flags_in_new_process(repo.root());
  EXPECT_EQ(flags & nf::StagedMergeTheirs, nf::StagedMergeTheirs) << flags;
  EXPECT_EQ(flags & nf::StagedMergeResolved, nf::StagedMergeResolved) << flags;
}

INSTANTIATE_TEST_SUITE_P(InProcessAndDelegated, ResolveDurable, ::testing::Bool(), test::path_name);

void commit_files(const test::VornRepo& repo, const std::string& a, const std::string& b,
                  const std::string& message) {
  repo.write("a.txt", a);
  repo.write("b.txt", b);
  repo.stage({"a.txt", "b.txt"});
  repo.commit(message);
}

class MergeResolveOfARealMerge : public test::BothPaths {};

// A merge start leaves a.txt and b.txt in conflict, their markers in the files; a.txt is edited
// to its merged text. The resolve of both through the backend resolves a.txt and keeps b.txt's
// conflict, and a new process finds exactly that.
TEST_P(MergeResolveOfARealMerge, TheEditedFileIsResolvedAndTheMarkedOneStays) {
  test::VornRepo repo;
  commit_files(repo, "base a\n", "base b\n", "base");
  auto first = branch_info(repo.root(), "me", fresh_op_context(), false);
  ASSERT_TRUE(first) << vcs::display_vcs_error(first.error());
  const auto made = test::in_call(repo.root(), [] {
    return vorn::branch::create(vorn::VornBranchCreateArgs{"feature", "", ""});
  });
  ASSERT_EQ(made.code, 0u) << made.message.value_or("");
  commit_files(repo, "feature a\n", "feature b\n", "on feature");
  auto switched =
      branch_switch(*new_vorn_environment(), repo.root(), first->branch_name, fresh_op_context());
  ASSERT_TRUE(switched) << vcs::display_vcs_error(switched.error());
  commit_files(repo, "main a\n", "main b\n", "on main");
  const auto merged = test::in_call(repo.root(), [] {
    return vorn::branch::merge_start(vorn::VornBranchMergeStartArgs{"feature", "merge", 0, "", 0});
  });
  ASSERT_EQ(merged.code, 0u) << merged.message.value_or("");
  for (const char* path : {"a.txt", "b.txt"}) {
    ASSERT_NE(test::read_file(repo.root() / path).find("<<<<<<< "), std::string::npos) << path;
    ASSERT_EQ(flags_in_new_process(repo.root(), path) & nf::StagedBits, nf::StagedMergeConflict)
        << path;
  }

  repo.write("a.txt", "main and feature a\n");
  auto done =
      resolve_files(ResolveKind::Merge, repo.root(), "me", {"a.txt", "b.txt"}, fresh_op_context());
  ASSERT_TRUE(done) << vcs::display_vcs_error(done.error());
  EXPECT_EQ(flags_in_new_process(repo.root(), "a.txt") & nf::StagedBits, nf::StagedMergeResolved);
  EXPECT_EQ(flags_in_new_process(repo.root(), "b.txt") & nf::StagedBits, nf::StagedMergeConflict);
  EXPECT_EQ(test::read_file(repo.root() / "a.txt"), "main and feature a\n");
}

INSTANTIATE_TEST_SUITE_P(InProcessAndDelegated, MergeResolveOfARealMerge, ::testing::Bool(),
                         test::path_name);

}  // namespace
}  // namespace qm2::vorn_backend
