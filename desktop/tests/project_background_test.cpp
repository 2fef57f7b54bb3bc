// The loads an opening leaves running, on real repositories: a Vorn working copy made with the
// library and a Git repository made with the real git.
#include "desktop/project_background.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "provider_fixture.hpp"
#include "qm2-vcs/file_stats.hpp"
#include "qm2-vcs/vcs_kind.hpp"
#include "qm2-vorn-service/actions/branches.hpp"
#include "qm2-vorn/backend/op_frame.hpp"
#include "testing/recording_app_handle.hpp"
#include "vorn/call_delegation.hpp"
#include "vorn_repo.hpp"

namespace desktop {
namespace {

namespace fs = std::filesystem;
const char* kId = "67e55044-10b1-426f-9247-bb680e5fe0c8";

std::vector<std::string> names(const testing_support::RecordingAppHandle& app) {
  std::vector<std::string> out;
  for (const auto& e : app.events()) {
    EXPECT_EQ(e.payload, std::string("\"") + kId + "\"");
    out.push_back(e.name);
  }
  return out;
}

// Every File node's size and time are what stat says, and each folder holds the sum of its files.
void expect_stats_on_disk(const qm2::vcs::ArenaTree& tree, const fs::path& root) {
  std::uint64_t files = 0, total = 0;
  for (const auto& node : tree.nodes) {
    if (node.kind != qm2::vcs::GitEntryKind::File) continue;
    struct stat st {};
    ASSERT_EQ(::stat((root / node.path).c_str(), &st), 0) << node.path;
    ASSERT_EQ(node.size, static_cast<std::uint64_t>(st.st_size)) << node.path;
    ASSERT_EQ(node.mtime,
              static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000)
        << node.path;
    ++files;
    total += *node.size;
  }
  EXPECT_GT(files, 0u);
  EXPECT_EQ(tree.nodes[tree.root].size, total) << "the root rolls up every file";
}

TEST(BackgroundVornLoad, LoadsAndAnnouncesEachSectionThenTheFileStatistics) {
  qm2::vorn_service::clear_revision_details_for_tests();
  qm2::vorn_backend::test::VornRepo repo;
  repo.write("art/hero.png", "png");
  repo.write("art/deep/map.txt", "a map");
  repo.write("readme.txt", "hello");
  repo.stage({"art", "readme.txt"});
  repo.commit("first");
  auto app = std::make_shared<testing_support::RecordingAppHandle>();
  auto service = qm2::vorn_service::open_vorn_service(repo.root());
  const auto id = *facilities::text::parse_uuid(kId);
  ::testing::internal::CaptureStderr();
  background_vorn_load(app, service, id);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  auto got = names(*app);
  ASSERT_GE(got.size(), 5u);
  const std::vector<std::string> first = {"vcs://state/tree", "vcs://state/changes",
                                          "vcs://state/pull_state", "vcs://state/history",
                                          "vcs://state/branches"};
  EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + 5), first);
  EXPECT_LE(got.size(), 6u);
  if (got.size() == 6) {
    EXPECT_EQ(got[5], "vcs://state/tree");
  }
  expect_stats_on_disk(*service->state()->tree.get(), repo.root());
  // Nothing changed on disk: a second pass changes nothing and says so.
  const auto generation = service->state()->tree.generation();
  EXPECT_FALSE(qm2::vcs::refresh_tree_file_stats(service->state()->tree, repo.root()));
  EXPECT_EQ(service->state()->tree.generation(), generation);
}

TEST(BackgroundVornLoad, AFailedChangesLoadEndsItAndNoTreeMeansNoStatistics) {
  qm2::vorn_backend::test::VornRepo repo;
  repo.write("a.txt", "a");
  fs::remove_all(qm2::vcs::vorn_state_folder(repo.root()));
  auto app = std::make_shared<testing_support::RecordingAppHandle>();
  auto service = qm2::vorn_service::open_vorn_service(repo.root());
  ::testing::internal::CaptureStderr();
  background_vorn_load(app, service, *facilities::text::parse_uuid(kId));
  const std::string err = ::testing::internal::GetCapturedStderr();
  const auto newline = err.find('\n');
  ASSERT_NE(newline, std::string::npos);
  EXPECT_TRUE(err.starts_with("background vorn load_tree failed: ")) << err;
  EXPECT_TRUE(err.substr(newline + 1).starts_with("background vorn load_changes failed: ")) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2);
  EXPECT_TRUE(app->events().empty());
  EXPECT_FALSE(service->state()->tree.is_loaded());
}

// A working copy of one committed file, for loads that fail at one step only.
struct OneCommit {
  qm2::vorn_backend::test::VornRepo repo;
  std::shared_ptr<testing_support::RecordingAppHandle> app =
      std::make_shared<testing_support::RecordingAppHandle>();
  std::shared_ptr<qm2::vorn_service::VornProjectService> service;
  OneCommit() {
    qm2::vorn_service::clear_revision_details_for_tests();
    repo.write("a.txt", "a");
    repo.stage({"a.txt"});
    repo.commit("first");
    service = qm2::vorn_service::open_vorn_service(repo.root());
  }
  // Runs the load: standard error holds the one line of the failed step, and the first four
  // sections come in `first`'s order, at most the statistics' tree after them.
  void expect_load(std::string_view failure, const std::vector<std::string>& first) {
    ::testing::internal::CaptureStderr();
    background_vorn_load(app, service, *facilities::text::parse_uuid(kId));
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(err.starts_with(failure)) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    auto got = names(*app);
    ASSERT_GE(got.size(), first.size());
    EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + first.size()), first);
    EXPECT_LE(got.size(), first.size() + 1);
  }
};

TEST(BackgroundVornLoad, AFailedHistoryLoadIsPrintedAndTheLaterSectionsStillLoad) {
  OneCommit c;
  // A viewed branch the repository does not have: its history cannot be read, while the tree
  // and the changes come from the working copy.
  c.service->set_viewed_branch(qm2::vorn_service::ViewedBranch{"no-such-branch", std::nullopt});
  c.expect_load("background vorn load_history failed: ",
                {"vcs://state/tree", "vcs://state/changes", "vcs://state/pull_state",
                 "vcs://state/branches"});
}

TEST(BackgroundVornLoad, AFailedBranchListIsPrintedAndTheFileStatisticsStillLoad) {
  OneCommit c;
  // The library refuses every branch list; every other call runs as it is.
  qm2::vorn_backend::ScopedBackendCall refusing(
      [](vorn::EventHandler handler, vorn::VornCallGlobals globals, vorn::CallRequest request,
         const vorn::CallRunOptions& options) -> std::uint32_t {
        if (std::holds_alternative<vorn::VornBranchListArgs>(request)) return 5;
        return vorn::delegate_call(std::move(handler), std::move(globals), std::move(request),
                                   options);
      });
  c.expect_load(
      "background vorn load_branches failed: ",
      {"vcs://state/tree", "vcs://state/changes", "vcs://state/pull_state", "vcs://state/history"});
  expect_stats_on_disk(*c.service->state()->tree.get(), c.repo.root());
}

struct GitProject {
  qm2::git::test::ProviderRepo repo;
  std::shared_ptr<qm2::git_service::GitService> service;
  std::shared_ptr<testing_support::RecordingAppHandle> app =
      std::make_shared<testing_support::RecordingAppHandle>();
  std::shared_ptr<std::atomic<bool>> running = std::make_shared<std::atomic<bool>>(false);
  explicit GitProject(int files) {
    for (int i = 0; i < files; ++i)
      repo.dir.write("f" + std::to_string(i % 30) + "/file" + std::to_string(i) + ".txt",
                     std::string(static_cast<std::size_t>(i % 97), 'x'));
    qm2::git::test::git(repo.path(), {"add", "-A"});
    qm2::git::test::git(repo.path(), {"commit", "-q", "-m", "files"});
    auto state =
        std::make_shared<qm2::git_service::GitServiceState>(repo.handles.repo_dir.string());
    service = std::make_shared<qm2::git_service::GitService>(repo.handles, state);
  }
  std::size_t tree_events() const {
    std::size_t n = 0;
    for (const auto& e : app->events()) n += e.name == "vcs://state/tree";
    return n;
  }
};

// A project of the size the refresh is made for; the sanitizer builds, several times slower
// on every file, check the same steps on fewer files.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kRefreshedFiles = 3000;
#else
constexpr int kRefreshedFiles = 100000;
#endif

TEST(GitBackgroundRefresh, FillsEveryFilesStatisticsOnceAndASecondPassIsSilent) {
  GitProject project(kRefreshedFiles);
  const auto id = *facilities::text::parse_uuid(kId);
  git_background_refresh(project.app, project.service, project.running, id);
  EXPECT_FALSE(project.running->load());
  EXPECT_EQ(project.tree_events(), 1u) << "the pass's one event (the refresh's go to its listener)";
  expect_stats_on_disk(*project.service->state()->tree.get(), project.repo.path());

  git_background_refresh(project.app, project.service, project.running, id);
  EXPECT_EQ(project.tree_events(), 1u) << "unchanged files: no event";

  // A run that finds the flag held skips the pass and leaves the flag to its holder.
  project.repo.dir.write("f0/file0.txt", "grown");
  project.running->store(true);
  git_background_refresh(project.app, project.service, project.running, id);
  EXPECT_TRUE(project.running->load());
  EXPECT_EQ(project.tree_events(), 1u);
  project.running->store(false);
}

TEST(GitBackgroundRefresh, AFailedRefreshPrintsOneLineAndRunsNoPass) {
  GitProject project(3);
  fs::remove_all(project.repo.path() / ".git");
  ::testing::internal::CaptureStderr();
  git_background_refresh(project.app, project.service, project.running,
                         *facilities::text::parse_uuid(kId));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(err.starts_with("background refresh failed: ")) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
  EXPECT_TRUE(project.app->events().empty());
  EXPECT_FALSE(project.running->load());
}

}  // namespace
}  // namespace desktop
