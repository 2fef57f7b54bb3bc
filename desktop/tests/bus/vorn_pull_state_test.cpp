// The pull state of a Vorn copy that has never submitted, as the page reads it: a clone of a
// branch on the stateful loopback remote, another copy pushing to it, and the clone's counts
// read in this process and in a new one.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <set>
#include <sstream>

#include <facilities/process/run.hpp>
#include <qm2-core/projects.hpp>
#include <qm2-vorn-service/service.hpp>
#include <vorn-io/io_seam.hpp>
#include <vorn/library_start.hpp>

#include "front_end.hpp"
#include "testing/small_filesystem.hpp"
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
constexpr const char* kChildData = "QM_PULL_STATE_CHILD_DATA";

// The copy at `root` opened as the project kIdText of `fe`.
std::shared_ptr<qm2::vorn_service::VornProjectService> open_copy(FrontEnd& fe,
                                                                 const fs::path& root) {
  VornProjectOpening opening;
  opening.root = root;
  opening.project = *facilities::text::parse_uuid(kIdText);
  return open_vorn_project(fe, opening);
}

// "pull/push" and the timeline's "local-only/remote-only" counts of the project kIdText open
// in `fe`, the pull state asked first, as the page does when it shows the project.
std::string counts(FrontEnd& fe) {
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

// The same counts of the copy at `root`, opened as a project of `fe`.
std::string counts_of(FrontEnd& fe, const fs::path& root) {
  auto service = open_copy(fe, root);
  return counts(fe);
}

// With a data folder: the copy opened as the desktop opens a project, from the snapshot that
// folder holds, and read before the opening's background load would replace what it restored.
TEST(VornPullStateChild, PrintsTheCounts) {
  const char* root = std::getenv(kChildRoot);
  if (!root) GTEST_SKIP() << "runs as a child";
  FrontEnd fe;
  const char* data = std::getenv(kChildData);
  if (!data) {
    std::printf("counts: %s\n", counts_of(fe, root).c_str());
    return;
  }
  fe.state->data_dir = data;
  VornOpenRequest request;
  request.id = *facilities::text::parse_uuid(kIdText);
  request.project.id = request.id;
  request.project.name = "mine";
  request.project.path = root;
  request.project.vcs_type = qm2::core::VcsType::Vorn;
  request.state = fe.state;
  request.app = fe.events;
  auto opened = start_vorn_project(request);
  ASSERT_TRUE(opened) << opened.error();
  ASSERT_TRUE(opened->service->vorn->snapshot_loaded());
  fe.state->open_projects.write()->insert_or_assign(request.id, opened->service);
  std::printf("counts: %s\n", counts(fe).c_str());
}

// The same counts read by a new process that opens the copy (from the snapshot in `data`,
// when given).
std::string counts_in_new_process(const fs::path& root, const fs::path& data = {}) {
  facilities::process::Command cmd(fs::read_symlink("/proc/self/exe"));
  cmd.arg("--gtest_filter=VornPullStateChild.PrintsTheCounts");
  cmd.set_env(kChildRoot, root.string());
  if (!data.empty()) cmd.set_env(kChildData, data.string());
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

// The other copy's revision of one file, pushed.
void publish(const VornRepo& repo, const std::string& rel, const std::string& content,
             const std::string& message) {
  repo.write(rel, content);
  repo.stage({rel});
  repo.commit(message);
  repo.push();
}

// Bytes that do not compress, so that the store holds as many as the file.
std::string incompressible(std::size_t size) {
  std::string out(size, '\0');
  std::uint64_t x = 88172645463325252ull;
  for (auto& c : out) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x);
  }
  return out;
}

// A sync that fails for lack of room after it fetched the server's revision: the lists it
// leaves count that revision as the server's, in this process right after the failed sync and
// in a new one opened from the snapshot this one saved (the pull state was answered from the
// snapshot while the timeline was read again: 0/0 beside a remote-only revision). On a small
// filesystem where one can be mounted, else with every write of the sync failing.
TEST(VornPullState, AFailedSyncOnAFullDiskCountsWhatItsTimelineShows) {
  vorn::testing::LoopbackRemote remote;
  const std::string url = remote.address() + "/team/project";
  VornRepo theirs(url, "4f4f4f4f4f4f4f4f4f4f4f4f4f4f4f4f", true);
  publish(theirs, "a.txt", "version 1", "revision 1");

  FrontEnd fe;
  testing_support::SmallFilesystem disk(fe.data.path() / "disk", 64u << 20);
  const fs::path mine = (disk.mounted() ? disk.path() : fe.data.path()) / "mine";
  const auto cloned = fe.call("vorn_clone_repo", {{"url", url}, {"dest", mine.string()}});
  ASSERT_TRUE(cloned.ok) << cloned.value.dump();
  auto service = open_copy(fe, mine);
  EXPECT_EQ(counts(fe), "0/0 timeline 0/0");
  ASSERT_TRUE(fe.call("save_project_snapshot", {{"projectId", kIdText}}).ok);
  const fs::path snapshot = qm2::core::vcs_cache_path(
      fe.data.path(), *facilities::text::parse_uuid(kIdText), qm2::core::VcsType::Vorn);
  const fs::path early = fe.data.path() / "early-snapshot";
  fs::copy_file(snapshot, early);

  publish(theirs, "big.bin", incompressible(4u << 20), "revision 2");
  // Room for the fetched revision in the store, not for its file beside it.
  std::optional<vorn::io::IoSeam> seam;
  if (disk.mounted()) {
    ASSERT_TRUE(disk.leave_free(6u << 20));
  } else {
    seam.emplace();
    service->set_operation_hold([&]() -> std::shared_ptr<void> {
      seam->fail(vorn::io::IoFault{vorn::io::IoOp::Write, {}, ENOSPC});
      return std::shared_ptr<void>(nullptr, [&](void*) { seam->clear_faults(); });
    });
  }
  const std::size_t before = fe.events->events().size();
  const auto synced = fe.call("vorn_sync_working_copy", {{"projectId", kIdText}});
  ASSERT_FALSE(synced.ok) << synced.value.dump();
  EXPECT_NE(synced.value.dump().find("No space left on device"), std::string::npos)
      << synced.value.dump();
  std::set<std::string> announced;
  for (std::size_t i = before; i < fe.events->events().size(); ++i)
    announced.insert(fe.events->events()[i].name);
  for (const char* section : {"vcs://state/history", "vcs://state/pull_state"})
    EXPECT_TRUE(announced.contains(section)) << section;
  service->set_operation_hold(nullptr);
  EXPECT_EQ(counts(fe), "1/0 timeline 1/0");
  ASSERT_TRUE(fe.call("save_project_snapshot", {{"projectId", kIdText}}).ok);
  EXPECT_EQ(counts_in_new_process(mine, fe.data.path()), "1/0 timeline 1/0");
  EXPECT_EQ(counts_in_new_process(mine), "1/0 timeline 1/0");

  // A snapshot saved before the sync (a process that ended without saving again): what the
  // opening restores is read again before it is counted.
  fs::copy_file(early, snapshot, fs::copy_options::overwrite_existing);
  EXPECT_EQ(counts_in_new_process(mine, fe.data.path()), "1/0 timeline 1/0");
}

}  // namespace
}  // namespace desktop::test
