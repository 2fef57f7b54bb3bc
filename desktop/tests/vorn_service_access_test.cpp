// A real Vorn working copy opened as a project through the Vorn service's constructor, its
// commands dispatched through the real command table in process.
#include "desktop/vorn_service_access.hpp"

#include <gtest/gtest.h>

#include "desktop/app_state.hpp"
#include "desktop/call.hpp"
#include "desktop/command_table.hpp"
#include "qm2-vcs/vcs_kind.hpp"
#include "testing/recording_app_handle.hpp"
#include "vorn_repo.hpp"

namespace desktop {
namespace {

// Used both as the projectId argument of the commands and, in quotes, as the expected payload of
// the events.
const char* kId = "67e55044-10b1-426f-9247-bb680e5fe0c8";

TEST(VornServiceAccess, AnOpenedProjectAnswersFromItsServiceAndAnnouncesWithItsId) {
  qm2::vorn_backend::test::VornRepo repo;
  repo.write("art/hero.png", "png");
  repo.stage({"art"});
  repo.commit("first");
  // Edited after the commit and not staged, which is why the folder listing below must show the
  // file as modified.
  repo.write("art/hero.png", "edited");

  auto app = std::make_shared<testing_support::RecordingAppHandle>();
  VornProjectOpening opening;
  opening.root = repo.root();
  opening.project = *facilities::text::parse_uuid(kId);
  opening.app = app;
  auto adapter = open_vorn_service_for(opening);
  auto state = std::make_shared<AppState>();
  auto project = std::make_shared<ProjectService>();
  project->kind = ProjectKind::Vorn;
  project->vorn = adapter;
  project->root = repo.root();
  // Commands find their project by looking up the id in this map, so the entry has to exist before
  // the first run.
  state->open_projects.write()->emplace(opening.project, project);
  // Makes a new Call for each command and runs the body from its table entry directly. The name
  // must be in the table, because the lookup result is dereferenced unchecked.
  auto run = [&](const char* name) {
    Call call(*find_command(name));
    call.args = {{"projectId", kId}};
    call.state = state;
    return call.spec().body(call);
  };

  EXPECT_EQ(*run("is_snapshot_loaded"), false);
  // Set by hand to show that the command reads the flag of this very service.
  adapter->vorn_service()->state()->snapshot_loaded.store(true);
  EXPECT_EQ(*run("is_snapshot_loaded"), true);

  // The changes and the browser's folder come from the service's loaders.
  auto changes = project_changes(*project);
  ASSERT_TRUE(changes) << changes.error();
  EXPECT_NE(qm2::vcs::node_at(changes->tree, "art/hero.png"), nullptr);
  // The flag was true a moment ago, so loading the changes has put it back to false.
  EXPECT_EQ(*run("is_snapshot_loaded"), false);
  auto entries = folder_entries(*project, "art");
  ASSERT_TRUE(entries) << entries.error();
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0].status, qm2::vcs::TreeFileStatus::modified);

  ASSERT_TRUE(adapter->vorn_service()->load_history());
  std::vector<std::string> names;
  for (const auto& e : app->events()) {
    names.push_back(e.name);
    EXPECT_EQ(e.payload, std::string("\"") + kId + "\"");
  }
  // The recorder has been attached since the opening, so this list also shows that loading the
  // changes and listing the folder announced nothing; only the history load did, with the pull
  // state after it.
  EXPECT_EQ(names, (std::vector<std::string>{"vcs://state/history", "vcs://state/pull_state"}));
}

TEST(VornServiceAccess, AWatcherRefreshAnnouncesTheChangesAndAfterAHeadMoveHistoryAndBranches) {
  qm2::vorn_backend::test::VornRepo repo;
  repo.write("a.txt", "one");
  repo.stage({"a.txt"});
  repo.commit("first");
  auto app = std::make_shared<testing_support::RecordingAppHandle>();
  const auto id = *facilities::text::parse_uuid(kId);
  auto service = qm2::vorn_service::open_vorn_service(repo.root());
  // Index of the first event not yet returned, kept between calls so that each refresh is judged
  // by its own events.
  std::size_t seen = 0;
  auto names = [&] {  // the events since the last call
    std::vector<std::string> out;
    const auto events = app->events();
    for (; seen < events.size(); ++seen) {
      out.push_back(events[seen].name);
      EXPECT_EQ(events[seen].payload, std::string("\"") + kId + "\"");
    }
    return out;
  };
  const std::vector<std::string> two = {"vcs://state/changes", "vcs://state/pull_state"};
  // A commit already exists at the first refresh, but it does not count as a move of the head, so
  // only the changes and the pull state are announced.
  run_watcher_refresh(id, service, app);
  EXPECT_EQ(names(), two);
  repo.write("a.txt", "two");
  repo.stage({"a.txt"});
  repo.commit("second");
  run_watcher_refresh(id, service, app);
  // The new commit moved the head since the last refresh, which adds history and branches after
  // the usual two.
  EXPECT_EQ(names(), (std::vector<std::string>{"vcs://state/changes", "vcs://state/pull_state",
                                               "vcs://state/history", "vcs://state/branches"}));

  // A failed reload: one standard-error line and nothing announced.
  std::filesystem::remove_all(qm2::vcs::vorn_state_folder(repo.root()));
  ::testing::internal::CaptureStderr();
  run_watcher_refresh(id, service, app);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(err.starts_with("vorn watcher: refresh failed: ")) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
  EXPECT_TRUE(names().empty());
}

}  // namespace
}  // namespace desktop
