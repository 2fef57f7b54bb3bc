// The pull state of a Vorn copy that has never submitted, as the page reads it: a clone of a
// branch on the stateful loopback remote, another copy pushing to it, and the clone's counts
// read in this process and in a new one.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include <facilities/process/run.hpp>
#include <qm2-vorn-service/service.hpp>
#include <vorn/library_start.hpp>

#include "front_end.hpp"
#include "testing/temp_dir.hpp"
#include "vorn-grpc-server/loopback_remote.hpp"
#include "vorn_repo.hpp"

namespace desktop::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using qm2::vorn_backend::test::VornRepo;

const std::string kIdText = "5c5c5c5c-5c5c-4c5c-8c5c-5c5c5c5c5c5c";
constexpr const char* kChildRoot = "QM_PULL_STATE_CHILD_ROOT";

// The copy at `root` opened as the project kIdText of `fe`.
std::shared_ptr<qm2::vorn_service::VornProjectService> open_copy(FrontEnd& fe,
                                                                 const fs::path& root) {
  VornProjectOpening opening;
  opening.root = root;
  opening.project = *facilities::text::parse_uuid(kIdText);
  return open_vorn_project(fe, opening);
}

// "pull/push" and the timeline's "local-only/remote-only" counts of the copy at `root`,
// opened as a project of `fe`.
std::string counts_of(FrontEnd& fe, const fs::path& root) {
  auto service = open_copy(fe, root);
  const auto pull = fe.call("get_pull_state", {{"projectId", kIdText}});
  EXPECT_TRUE(pull.ok) << pull.value.dump();
  const auto timeline = fe.call("get_timeline_commits", {{"projectId", kIdText}});
  EXPECT_TRUE(timeline.ok) << timeline.value.dump();
  std::size_t local_only = 0, remote_only = 0;
  for (const auto& item : timeline.value) {
    if (item.value("is_local_only", false)) ++local_only;
    if (item.value("is_remote_only", false)) ++remote_only;
  }
  std::ostringstream out;
  out << pull.value.value("commits_to_pull", -1) << "/" << pull.value.value("commits_to_push", -1)
      << " timeline " << remote_only << "/" << local_only;
  return out.str();
}

TEST(VornPullStateChild, PrintsTheCounts) {
  const char* root = std::getenv(kChildRoot);
  if (!root) GTEST_SKIP() << "runs as a child";
  FrontEnd fe;
  std::printf("counts: %s\n", counts_of(fe, root).c_str());
}

// The same counts read by a new process that opens the copy.
std::string counts_in_new_process(const fs::path& root) {
  facilities::process::Command cmd(fs::read_symlink("/proc/self/exe"));
  cmd.arg("--gtest_filter=VornPullStateChild.PrintsTheCounts");
  cmd.set_env(kChildRoot, root.string());
  cmd.unset_env("VORN_USE_SERVICE");
  auto run = facilities::process::run(cmd);
  if (!run) return run.error().message;
  std::istringstream lines(run->out);
  std::string line;
  while (std::getline(lines, line))
    if (line.starts_with("counts: ")) return line.substr(8);
  return run->out + run->err;
}

// A revision that came from the server counts as the server's, also in a copy that never
// made one of its own: nothing to pull or push after the clone, one to pull once the other
// copy pushed again, and one to push beside it after a local commit; a new process counts
// the same, and the timeline's marks agree with the counts.
TEST(VornPullState, ACloneCountsWhatCameFromTheServerAsTheServers) {
  vorn::testing::LoopbackRemote remote;
  const std::string url = remote.address() + "/team/project";
  VornRepo theirs(url, "4d4d4d4d4d4d4d4d4d4d4d4d4d4d4d4d", true);
  for (int i = 1; i <= 3; ++i) {
    theirs.write("a.txt", "version " + std::to_string(i));
    theirs.stage({"a.txt"});
    theirs.commit("revision " + std::to_string(i));
    theirs.push();
  }

  FrontEnd fe;
  const fs::path mine = fe.data.path() / "mine";
  const auto cloned = fe.call("vorn_clone_repo", {{"url", url}, {"dest", mine.string()}});
  ASSERT_TRUE(cloned.ok) << cloned.value.dump();
  EXPECT_EQ(counts_of(fe, mine), "0/0 timeline 0/0");
  EXPECT_EQ(counts_in_new_process(mine), "0/0 timeline 0/0");

  theirs.write("a.txt", "version 4");
  theirs.stage({"a.txt"});
  theirs.commit("revision 4");
  theirs.push();
  {
    FrontEnd again;
    EXPECT_EQ(counts_of(again, mine), "1/0 timeline 1/0");
  }
  EXPECT_EQ(counts_in_new_process(mine), "1/0 timeline 1/0");

  { std::ofstream(mine / "b.txt") << "mine"; }
  FrontEnd local;
  open_copy(local, mine);
  const auto committed =
      local.call("commit", {{"projectId", kIdText},
                            {"message", "mine"},
                            {"selection", {{"mode", "paths"}, {"paths", {"b.txt"}}}}});
  ASSERT_TRUE(committed.ok) << committed.value.dump();
  const auto pull = local.call("get_pull_state", {{"projectId", kIdText}});
  ASSERT_TRUE(pull.ok) << pull.value.dump();
  EXPECT_EQ(pull.value["commits_to_pull"], 1) << pull.value.dump();
  EXPECT_EQ(pull.value["commits_to_push"], 1) << pull.value.dump();
  EXPECT_EQ(counts_in_new_process(mine), "1/1 timeline 1/1");
}

// A refresh of the branch list fetches the server's heads: the pull state read right after its
// answer counts the revision another copy pushed since the counts were last read.
TEST(VornPullState, ARefreshOfTheBranchesCountsTheHeadsItFetched) {
  vorn::testing::LoopbackRemote remote;
  const std::string url = remote.address() + "/team/project";
  VornRepo theirs(url, "4e4e4e4e4e4e4e4e4e4e4e4e4e4e4e4e", true);
  theirs.write("a.txt", "version 1");
  theirs.stage({"a.txt"});
  theirs.commit("revision 1");
  theirs.push();

  FrontEnd fe;
  const fs::path mine = fe.data.path() / "mine";
  const auto cloned = fe.call("vorn_clone_repo", {{"url", url}, {"dest", mine.string()}});
  ASSERT_TRUE(cloned.ok) << cloned.value.dump();
  open_copy(fe, mine);
  const auto before = fe.call("get_pull_state", {{"projectId", kIdText}});
  ASSERT_TRUE(before.ok) << before.value.dump();
  EXPECT_EQ(before.value["commits_to_pull"], 0) << before.value.dump();

  theirs.write("a.txt", "version 2");
  theirs.stage({"a.txt"});
  theirs.commit("revision 2");
  theirs.push();
  const auto refreshed = fe.call("refresh_branches", {{"projectId", kIdText}});
  ASSERT_TRUE(refreshed.ok) << refreshed.value.dump();
  const auto after = fe.call("get_pull_state", {{"projectId", kIdText}});
  ASSERT_TRUE(after.ok) << after.value.dump();
  EXPECT_EQ(after.value["commits_to_pull"], 1) << after.value.dump();
  EXPECT_EQ(after.value["commits_to_push"], 0) << after.value.dump();
  EXPECT_EQ(counts_in_new_process(mine), "1/0 timeline 1/0");
}

}  // namespace
}  // namespace desktop::test
