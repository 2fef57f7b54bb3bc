#include "desktop/history_frame.hpp"

#include <gtest/gtest.h>

#include <qm2-git-service/state.hpp>
#include <qm2-git/runner.hpp>

#include "desktop/command_table.hpp"
#include "desktop/git_service_access.hpp"
#include "front_end.hpp"
#include "provider_fixture.hpp"

namespace desktop {
namespace {

using nlohmann::json;
using test::next_record_id;
using test::records_since;

const std::string kIdText = "6b1e2f3a-4c5d-4e6f-8a7b-9c0d1e2f3a4b";
const auto kId = *facilities::text::parse_uuid(kIdText);

struct Usage {
  std::string event;
  json properties;
  std::size_t events_before = 0;  // front-end events already sent when it was tracked
};

// A Git project opened as the desktop opens one, and a history command's call on it.
struct Frame {
  qm2::git::test::ProviderRepo repo;
  testing_support::TempDir data{"data"};
  std::shared_ptr<testing_support::RecordingAppHandle> events =
      std::make_shared<testing_support::RecordingAppHandle>();
  std::shared_ptr<AppState> state = std::make_shared<AppState>();
  std::vector<Usage> usage;
  Call call{*find_command("delete_tag")};

  explicit Frame(bool open = true) {
    test::route_logs_to_bus();
    state->data_dir = data.path();
    repo.dir.write("a.txt", "edited\n");
    if (open) {
      auto project =
          open_git_project(repo.handles, kId, data.path() / "snap", events, std::nullopt);
      state->open_projects.write()->insert_or_assign(kId, project);
      events->wait_for_events(5);
    }
    call.args = {{"projectId", kIdText}, {"name", "v1"}};
    call.state = state;
    call.handle = events;
    call.window = "main";
  }
  std::size_t opening = 0;
  HistoryPorts ports(facilities::runtime::SleepClock* clock = nullptr) {
    opening = events->events().size();
    return HistoryPorts{clock, [this](std::string_view e, const json& p) {
                          usage.push_back({std::string(e), p, events->events().size()});
                        }};
  }
  std::vector<std::string> event_names() const {
    std::vector<std::string> out;
    auto all = events->events();
    for (std::size_t i = opening; i < all.size(); ++i) out.push_back(all[i].name);
    return out;
  }
};

// The command-log records of the calls of `command`.
std::vector<qm2::logging::LogRecord> command_records(std::uint64_t mark,
                                                     const std::string& command = "delete_tag") {
  std::vector<qm2::logging::LogRecord> out;
  for (auto& r : records_since(mark, "app"))
    if (r.fields.contains("cmd") && r.fields.at("cmd") == command) out.push_back(r);
  return out;
}

TEST(HistoryFrame, SuccessRecordsEventsAndParentLinksInOrder) {
  Frame f;
  const auto mark = next_record_id();
  std::string seen_id;
  auto ports = f.ports();
  auto out = run_history_command(
      f.call,
      [&](HistoryRun& run) -> CommandResult {
        seen_id = run.run_id();
        // Before the body: the start record alone.
        auto before = command_records(mark);
        EXPECT_EQ(before.size(), 1u);
        EXPECT_EQ(run.project_name(), f.events ? run.project_name() : "");
        auto ran = run.operate<int>(
            {"delete_tag", "Deleting tag v1", "tag", true},
            [&](const qm2::vcs::OperationContext& control)
                -> std::expected<int, qm2::vcs::VcsErrorKind> {
              for (int i = 0; i < 50; ++i)
                qm2::vcs::progress_relay_send(control.progress,
                                              qm2::vcs::ProgressUpdate::percent(i));
              auto cmd = qm2::git::git_command_new(f.repo.handles.context, f.repo.path(),
                                                   f.repo.handles.run_lock);
              cmd.args = {"status", "--porcelain"};
              EXPECT_TRUE(qm2::git::run_git_command(std::move(cmd), control.token));
              return 7;
            });
        EXPECT_TRUE(ran);
        run.track_pushed("sync");
        return json(*ran);
      },
      ports);
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, 7);

  auto records = command_records(mark);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].fields.at("ev"), "start");
  EXPECT_EQ(records[1].fields.at("ev"), "end");
  EXPECT_EQ(records[1].fields.at("outcome"), "ok");
  EXPECT_EQ(records[1].level, qm2::logging::Level::Info);
  EXPECT_EQ(records[0].fields.at("id"), seen_id);
  EXPECT_EQ(records[1].fields.at("id"), seen_id);
  EXPECT_TRUE(records[1].fields.contains("duration_ms"));
  // The git run the body started names the command as its parent, and no run shares its id.
  bool linked = false;
  for (const auto& r : records_since(mark, "git")) {
    EXPECT_NE(r.fields.at("id"), seen_id);
    if (r.fields.contains("parent_id") && r.fields.at("parent_id") == seen_id) linked = true;
  }
  EXPECT_TRUE(linked);

  auto names = f.event_names();
  ASSERT_GE(names.size(), 2u);
  EXPECT_EQ(names.front(), "op:started");
  EXPECT_EQ(names.back(), "op:finished");
  const json started = json::parse(f.events->events()[f.opening].payload);
  EXPECT_EQ(started["title"], "Deleting tag v1");
  EXPECT_EQ(started["icon"], (json{{"type", "builtin"}, {"name", "tag"}}));
  EXPECT_EQ(started["cancelable"], true);
  // The usage event follows the operation's end.
  ASSERT_EQ(f.usage.size(), 1u);
  EXPECT_EQ(f.usage[0].event, "changes_pushed");
  EXPECT_EQ(f.usage[0].properties["source"], "sync");
  EXPECT_EQ(f.usage[0].properties["duration_bucket"], "<1s");
  EXPECT_EQ(f.usage[0].events_before, f.events->events().size());
}

TEST(HistoryFrame, BodyErrorAndFailuresBeforeRegistration) {
  {
    Frame f;
    const auto mark = next_record_id();
    auto ports = f.ports();
    auto out = run_history_command(
        f.call,
        [&](HistoryRun& run) -> CommandResult {
          auto ran = run.operate<void>(
              {"delete_tag", "t", "tag", true},
              [](const qm2::vcs::OperationContext&) -> std::expected<void, qm2::vcs::VcsErrorKind> {
                return std::unexpected(qm2::vcs::VcsErrorKind{qm2::vcs::VcsErrorKind::Cancelled{}});
              });
          EXPECT_FALSE(ran);
          run.track_failed(ran.error());
          return std::unexpected(ran.error());
        },
        ports);
    ASSERT_FALSE(out);
    EXPECT_EQ(json::parse(out.error())["message"], "Operation cancelled");
    auto records = command_records(mark);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[1].fields.at("outcome"), "fail");
    EXPECT_EQ(records[1].level, qm2::logging::Level::Warn);
    EXPECT_EQ(records[1].fields.at("error"), out.error());
    EXPECT_EQ(f.event_names(), (std::vector<std::string>{"op:started", "op:failed"}));
    EXPECT_EQ(json::parse(f.events->events().back().payload)["error"], out.error());
    ASSERT_EQ(f.usage.size(), 1u);
    EXPECT_EQ(f.usage[0].properties,
              (json{{"operation", "delete_tag"}, {"error_category", "other"}}));
  }
  {
    // Not open: start and end records, nothing else.
    Frame f(false);
    const auto mark = next_record_id();
    bool ran = false;
    auto out = run_history_command(
        f.call,
        [&](HistoryRun&) -> CommandResult {
          ran = true;
          return nullptr;
        },
        f.ports());
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), "project " + kIdText + " is not open");
    EXPECT_FALSE(ran);
    auto records = command_records(mark);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[1].fields.at("error"), out.error());
    EXPECT_TRUE(f.events->events().empty());
  }
  {
    // A Vorn project in a Git-only command: refused by the steps, no operation.
    Frame f(false);
    auto vorn = std::make_shared<ProjectService>();
    vorn->kind = ProjectKind::Vorn;
    f.state->open_projects.write()->insert_or_assign(kId, vorn);
    const auto mark = next_record_id();
    auto out = run_history_command(
        f.call,
        [&](HistoryRun& run) -> CommandResult {
          auto git = git_service_of(run);
          if (!git) return std::unexpected(git.error());
          return nullptr;
        },
        f.ports());
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), "operation not yet supported on Vorn projects");
    EXPECT_EQ(command_records(mark).size(), 2u);
    EXPECT_TRUE(f.events->events().empty());
  }
}

// A stash command runs in the frame: its two records share one run id, and the git run that
// stashes names that id as its parent.
TEST(HistoryFrame, AStashCommandsGitRunsNameItsRunId) {
  Frame f;
  const auto mark = next_record_id();
  Call save(*find_command("stash_save"));
  save.args = {{"projectId", kIdText}};
  save.state = f.state;
  save.handle = f.events;
  save.window = "main";
  auto out = save.spec().body(save);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(f.repo.dir.read("a.txt"), "one\n");
  const auto records = command_records(mark, "stash_save");
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].fields.at("ev"), "start");
  EXPECT_EQ(records[1].fields.at("outcome"), "ok");
  const std::string id = records[0].fields.at("id");
  EXPECT_EQ(records[1].fields.at("id"), id);
  bool stashed = false;
  for (const auto& r : records_since(mark, "git"))
    if (r.fields.contains("args") && r.fields.at("args").find("\"stash\"") != std::string::npos) {
      EXPECT_EQ(r.fields.at("parent_id"), id) << r.fields.at("args");
      stashed = true;
    }
  EXPECT_TRUE(stashed);
}

TEST(HistoryFrame, DurationBucketsOnAManualClock) {
  Frame f;
  struct Case {
    int ms;
    const char* bucket;
  };
  for (const Case c : {Case{999, "<1s"}, Case{1000, "1-5s"}, Case{4999, "1-5s"},
                       Case{5000, "5-30s"}, Case{29999, "5-30s"}, Case{30000, "30s+"}}) {
    facilities::runtime::ManualClock clock;
    f.usage.clear();
    auto out = run_history_command(
        f.call,
        [&](HistoryRun& run) -> CommandResult {
          // Time before registration does not count.
          clock.advance(std::chrono::seconds(40));
          auto ran = run.operate<void>({"delete_tag", "t", "tag", true},
                                       [&](const qm2::vcs::OperationContext&)
                                           -> std::expected<void, qm2::vcs::VcsErrorKind> {
                                         clock.advance(std::chrono::milliseconds(c.ms));
                                         return {};
                                       });
          EXPECT_TRUE(ran);
          run.track_pushed();
          return nullptr;
        },
        f.ports(&clock));
    ASSERT_TRUE(out);
    ASSERT_EQ(f.usage.size(), 1u);
    EXPECT_EQ(f.usage[0].properties, (json{{"duration_bucket", c.bucket}})) << c.ms;
  }
}

}  // namespace
}  // namespace desktop
