#include "desktop/git_commands.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "qm2-core/projects.hpp"
#include "testing/temp_dir.hpp"

namespace qm2::desktop {
namespace {

namespace fs = std::filesystem;
using settings::PullMergeOperation;

// Records event names in the order sent. With `fail_first` the first event is still recorded but
// reports an error, which lets a test see whether the sender carries on.
struct Events : operations::AppHandle {
  std::vector<std::string> names;
  bool fail_first = false;
  std::expected<void, std::string> emit(std::string_view name, std::string payload) override {
    EXPECT_EQ(payload, "null");
    names.emplace_back(name);
    if (fail_first && names.size() == 1) return std::unexpected(std::string("window gone"));
    return {};
  }
  std::optional<fs::path> resource_dir() const override { return std::nullopt; }
};

// Replaces any earlier file, so each call leaves a single setting. The folder is created first
// because the project's .qm folder does not exist yet, and opening the stream would fail without
// it.
void write_ini(const fs::path& p, const std::string& value) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << "[git]\npull_merge_operation = " << value << "\n";
}

TEST(PullStrategy, UserFileWinsThenProjectThenDefault) {
  testing_support::TempDir data{"data"}, project{"proj"};
  EXPECT_EQ(pull_strategy_for_project(data.path(), project.path()),
            PullMergeOperation::RebaseIfPossible);
  write_ini(project_settings_file_path(project.path()), "merge");
  EXPECT_EQ(pull_strategy_for_project(data.path(), project.path()), PullMergeOperation::Merge);
  // From here on both files exist: the user's "rebase" wins over the project's "merge".
  write_ini(data.path() / "user.ini", "rebase");
  EXPECT_EQ(pull_strategy_for_project(data.path(), project.path()), PullMergeOperation::Rebase);
  write_ini(data.path() / "user.ini", "Merge");
  EXPECT_EQ(pull_strategy_for_project(data.path(), project.path()), PullMergeOperation::Merge);
  // A value that is not recognised counts as not set. The search goes on to the project file and
  // yields its "rebase", not the default.
  write_ini(data.path() / "user.ini", "sideways");
  write_ini(project_settings_file_path(project.path()), "rebase");
  EXPECT_EQ(pull_strategy_for_project(data.path(), project.path()), PullMergeOperation::Rebase);
  EXPECT_EQ(pull_strategy_of(PullMergeOperation::RebaseIfPossible),
            vcs::PullStrategy::RebaseIfPossible);
}

TEST(ProjectFolder, MessagesAndTheSettingsPath) {
  testing_support::TempDir dir{"db"};
  auto store = core::open_project_store(dir.path());
  ASSERT_TRUE(store) << store.error();
  auto id = (*store)->insert_project("Forest", "/work/forest", std::nullopt, core::VcsType::Git);
  ASSERT_TRUE(id);
  EXPECT_EQ(project_folder(**store, *id).value(), fs::path("/work/forest"));
  auto empty = (*store)->insert_project("Blank", "", std::nullopt, core::VcsType::Git);
  ASSERT_TRUE(empty);
  EXPECT_EQ(project_folder(**store, *empty).error(), "project Blank has no folder");
  // A well-formed id that was never inserted, so the error comes from the lookup and not from
  // parsing.
  const auto unknown = *facilities::text::parse_uuid("0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b");
  EXPECT_EQ(project_folder(**store, unknown).error(),
            "project 0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b not found");
  EXPECT_EQ(project_settings_file_path("/p/x"), fs::path("/p/x/.qm/project.ini"));
  // A trailing slash on the folder must not change the resulting path.
  EXPECT_EQ(project_settings_file_path("/p/x/"), fs::path("/p/x/.qm/project.ini"));
}

TEST(VornPull, FourStateEventsOnSuccessNoneOnFailure) {
  Events app;
  // The first event fails, yet the remaining four are still sent and the pull's result of 7 is
  // returned: a failed notification does not turn a finished pull into an error.
  app.fail_first = true;
  std::function<std::expected<int, vcs::VcsErrorKind>()> ok = [] { return 7; };
  EXPECT_EQ(vorn_pull_body(ok, app).value(), 7);
  EXPECT_EQ(app.names, (std::vector<std::string>{"vcs://state/history", "vcs://state/changes",
                                                 "vcs://state/tree", "vcs://state/pull_state",
                                                 "vcs://state/branches"}));
  Events quiet;
  // A failing pull returns its error before any event is sent.
  std::function<std::expected<int, vcs::VcsErrorKind>()> bad =
      []() -> std::expected<int, vcs::VcsErrorKind> {
    return std::unexpected(vcs::VcsErrorKind{vcs::VcsErrorKind::Cancelled{}});
  };
  EXPECT_FALSE(vorn_pull_body(bad, quiet));
  EXPECT_TRUE(quiet.names.empty());
}

TEST(ResolveConflictCommand, LookupFirstThenResolutionThenOneEvent) {
  const auto id = *facilities::text::parse_uuid("0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b");
  std::vector<std::string> tracked;
  auto track = [&](std::string_view e, std::string_view label) {
    tracked.push_back(std::string(e) + ":" + std::string(label));
  };
  auto none = [](const core::Uuid&) { return std::optional<ConflictProject>(); };
  // "bogus" is no valid resolution either, but the error is about the project, which proves that
  // the lookup comes before the resolution is read.
  EXPECT_EQ(resolve_conflict(none, id, "a", "bogus", std::nullopt, track).error(),
            "project 0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b is not open");
  int vorn_calls = 0;
  bool vorn_fails = false;
  // The callback refers to the counter and the flag above, so changing `vorn_fails` later alters
  // the outcome of the next call.
  auto vorn = [&](const core::Uuid&) {
    ConflictProject p;
    p.kind = core::VcsType::Vorn;
    p.vorn = [&](std::string_view,
                 const vcs::ConflictResolution&) -> std::expected<void, vcs::VcsErrorKind> {
      ++vorn_calls;
      if (vorn_fails)
        return std::unexpected(vcs::VcsErrorKind{vcs::VcsErrorKind::Internal{"no merge"}});
      return {};
    };
    return std::optional<ConflictProject>(p);
  };
  // Names must match exactly: lower-case "ours" is refused before the callback is reached.
  EXPECT_EQ(resolve_conflict(vorn, id, "a", "ours", std::nullopt, track).error(),
            "unknown resolution: ours");
  auto ok = resolve_conflict(vorn, id, "a", "Resolved", std::string(""), track);
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, git::FrontendBlobs{});
  vorn_fails = true;
  EXPECT_EQ(resolve_conflict(vorn, id, "a", "Theirs", std::nullopt, track).error(), "no merge");
  // The two calls are the successful "Resolved" and the failing "Theirs"; the rejected name added
  // none.
  EXPECT_EQ(vorn_calls, 2);
  // Tracking follows success alone, so the failed call leaves no entry, and "Resolved" is recorded
  // under the label "manual".
  EXPECT_EQ(tracked, std::vector<std::string>{"conflict_resolved:manual"});
}

}  // namespace
}  // namespace qm2::desktop
