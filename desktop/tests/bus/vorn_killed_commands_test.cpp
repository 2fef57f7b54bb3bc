// A program killed -9 in the middle of a Vorn sync or branch switch that the page started
// (vorn_sync_working_copy, checkout_branch): a new process finds the working copy whole, at
// the revision before or after and with no change of its own, and the command run again
// reaches its target.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <thread>
#include <tuple>

#include <facilities/process/child.hpp>

#include "testing/temp_dir.hpp"
#include "vorn-grpc-server/loopback_remote.hpp"
#include "vorn_bus_project.hpp"

namespace desktop::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using qm2::vorn_backend::test::VornRepo;
using namespace std::chrono_literals;

const std::string kKilledProject = "9b9b9b9b-9b9b-4b9b-8b9b-9b9b9b9b9b9b";
constexpr int kFiles = 160;
constexpr int kRounds = 3;
// A switch of 160 small files can be over between two looks at the tree, so rounds go on past
// kRounds until one has been killed while files were written, up to this many.
constexpr int kMaxRounds = 12;

// The child: opens the working copy at QM_KILLED_ROOT as the page's project and runs the
// command QM_KILLED_COMMAND (with QM_KILLED_BRANCH as the name of a switch) through the table.
constexpr const char* kChildRoot = "QM_KILLED_ROOT";

TEST(VornKilledCommandChild, RunsTheCommand) {
  const char* root = std::getenv(kChildRoot);
  if (!root) GTEST_SKIP() << "runs as a child";
  vorn::start_library();
  FrontEnd fe;
  open_bus_vorn_project(fe, fs::path(root), kKilledProject);
  json args = {{"projectId", kKilledProject}};
  if (const char* branch = std::getenv("QM_KILLED_BRANCH")) args["name"] = branch;
  const auto out = fe.call(std::getenv("QM_KILLED_COMMAND"), args);
  ASSERT_TRUE(out.ok) << out.value.dump();
}

// Version `version` of the tree: kFiles files in eight folders, every one of them changed from
// one version to the next.
std::map<std::string, std::string> version_files(int version) {
  std::map<std::string, std::string> out;
  for (int i = 0; i < kFiles; ++i)
    out["w" + std::to_string(i % 8) + "/f" + std::to_string(i) + ".txt"] =
        "file " + std::to_string(i) + " version " + std::to_string(version) + " " +
        std::string(1024 + (i * 131) % 3072, static_cast<char>('a' + version % 26));
  return out;
}

void write_version(const VornRepo& repo, int version) {
  for (const auto& [rel, content] : version_files(version)) repo.write(rel, content);
  std::vector<std::string> folders;
  for (int f = 0; f < 8; ++f) folders.push_back("w" + std::to_string(f));
  repo.stage(folders);
  repo.commit("version " + std::to_string(version));
}

// How many of `version`'s files the tree holds as that version has them (0 while a file goes
// away under the walk: the child is still writing).
int files_of(const fs::path& root, int version) {
  std::map<std::string, std::string> found;
  try {
    found = testing_support::tree_contents(root);
  } catch (const fs::filesystem_error&) {
    return 0;
  }
  int same = 0;
  for (const auto& [rel, content] : version_files(version)) {
    auto at = found.find(rel);
    if (at != found.end() && at->second == content) ++same;
  }
  return same;
}

// What tells one file from another at a path without reading it: the command replaces each
// file whole, so its identity or time changes.
using Identity = std::tuple<ino_t, long, long>;

std::map<std::string, Identity> identities(const fs::path& root) {
  std::map<std::string, Identity> out;
  for (const auto& [rel, content] : version_files(0)) {
    struct stat st{};
    if (::stat((root / rel).c_str(), &st) == 0)
      out[rel] = {st.st_ino, st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
  }
  return out;
}

// How many files have been replaced (or removed or added) since `before`: a look of one status
// call per file, so the parent sees the command's progress at a fine grain.
int replaced_since(const fs::path& root, const std::map<std::string, Identity>& before) {
  const auto now = identities(root);
  int replaced = 0;
  for (const auto& [rel, content] : version_files(0)) {
    auto a = before.find(rel);
    auto b = now.find(rel);
    if ((a == before.end()) != (b == now.end()) || (a != before.end() && a->second != b->second))
      ++replaced;
  }
  return replaced;
}

// The tree's files and folders beside the repository folder: exactly those of `version`.
bool tree_is(const fs::path& root, int version) {
  std::map<std::string, std::string> wanted = version_files(version);
  for (int f = 0; f < 8; ++f) wanted["w" + std::to_string(f) + "/"] = "";
  return testing_support::tree_contents(root) == wanted;
}

struct Killed {
  std::mt19937 random{std::random_device{}()};
  int cut = 0;
  int rounds = 0;

  // Runs `command` in a child on `root` and kills it -9 once it has put a random number of
  // the files of version `to` in place (or when it ends first); then a new process's status
  // must find no change, and the tree must be version `from` or `to` whole. Then the command
  // runs again here, and a new process finds version `to` and no change.
  void round(const fs::path& root, const std::string& command,
             const std::optional<std::string>& branch, int from, int to) {
    ++rounds;
    const int at = std::uniform_int_distribution<int>(1, kFiles - 1)(random);
    SCOPED_TRACE(command + " from " + std::to_string(from) + " to " + std::to_string(to) +
                 ", killed at " + std::to_string(at) + " files");
    facilities::process::Command cmd(fs::read_symlink("/proc/self/exe"));
    cmd.arg("--gtest_filter=VornKilledCommandChild.RunsTheCommand");
    cmd.set_env(kChildRoot, root.string());
    cmd.set_env("QM_KILLED_COMMAND", command);
    if (branch) cmd.set_env("QM_KILLED_BRANCH", *branch);
    cmd.unset_env("VORN_USE_SERVICE");
    cmd.stdout_mode = facilities::process::Stdio::Null;
    cmd.stderr_mode = facilities::process::Stdio::Null;
    const auto before = identities(root);
    auto child = facilities::process::spawn(cmd);
    ASSERT_TRUE(child) << child.error().message;
    const auto give_up = std::chrono::steady_clock::now() + 120s;
    while (replaced_since(root, before) < at && std::chrono::steady_clock::now() < give_up) {
      if (auto ended = child->try_wait(); ended && *ended) break;
      std::this_thread::sleep_for(200us);
    }
    ::kill(child->pid(), SIGKILL);
    (void)child->wait();
    const int written = files_of(root, to);
    if (written > 0 && written < kFiles) ++cut;

    EXPECT_EQ(vorn_changes_in_new_process(root), "") << written << " files were written";
    EXPECT_TRUE(tree_is(root, from) || tree_is(root, to)) << written << " files were written";
    EXPECT_EQ(testing_support::leftover_temporaries(root), std::vector<std::string>{});

    FrontEnd fe;
    open_bus_vorn_project(fe, root, kKilledProject);
    json args = {{"projectId", kKilledProject}};
    if (branch) args["name"] = *branch;
    const auto again = fe.call(command, args);
    EXPECT_TRUE(again.ok) << again.value.dump();
    EXPECT_EQ(vorn_changes_in_new_process(root), "");
    EXPECT_TRUE(tree_is(root, to));
  }
};

TEST(VornKilledCommands, ASyncThePageStartedKilledMidwayLeavesAWholeCopy) {
  vorn::start_library();
  vorn::testing::LoopbackRemote remote;
  const std::string url = remote.address() + "/team/project";
  VornRepo theirs{url, "9b9b9b9b9b9b9b9b9b9b9b9b9b9b9b9b"};
  VornRepo mine{url, "9b9b9b9b9b9b9b9b9b9b9b9b9b9b9b9b"};
  write_version(theirs, 1);
  theirs.push();
  {
    FrontEnd fe;
    open_bus_vorn_project(fe, mine, kKilledProject);
    const auto first = fe.call("vorn_sync_working_copy", {{"projectId", kKilledProject}});
    ASSERT_TRUE(first.ok) << first.value.dump();
  }
  ASSERT_TRUE(tree_is(mine.root(), 1));
  Killed k;
  for (int r = 0; (r < kRounds || k.cut == 0) && r < kMaxRounds && !HasFailure(); ++r) {
    write_version(theirs, r + 2);
    theirs.push();
    k.round(mine.root(), "vorn_sync_working_copy", std::nullopt, r + 1, r + 2);
  }
  EXPECT_GE(k.cut, 1) << "no round was killed while files were written";
  std::printf("sync: %d of %d rounds killed while files were written\n", k.cut, k.rounds);
}

TEST(VornKilledCommands, ABranchSwitchThePageStartedKilledMidwayLeavesAWholeCopy) {
  vorn::start_library();
  VornRepo repo;
  write_version(repo, 1);
  {
    FrontEnd fe;
    open_bus_vorn_project(fe, repo, kKilledProject);
    const auto made = fe.call(
        "create_branch", {{"projectId", kKilledProject}, {"name", "feature"}, {"checkout", true}});
    ASSERT_TRUE(made.ok) << made.value.dump();
    write_version(repo, 2);
    const auto back = fe.call("checkout_branch", {{"projectId", kKilledProject}, {"name", "main"}});
    ASSERT_TRUE(back.ok) << back.value.dump();
  }
  ASSERT_TRUE(tree_is(repo.root(), 1));
  Killed k;
  for (int r = 0; (r < kRounds || k.cut == 0) && r < kMaxRounds && !HasFailure(); ++r) {
    const bool to_feature = r % 2 == 0;
    k.round(repo.root(), "checkout_branch", std::string(to_feature ? "feature" : "main"),
            to_feature ? 1 : 2, to_feature ? 2 : 1);
  }
  EXPECT_GE(k.cut, 1) << "no round was killed while files were written";
  std::printf("switch: %d of %d rounds killed while files were written\n", k.cut, k.rounds);
}

}  // namespace
}  // namespace desktop::test
