// The push, the undo and the tag deletion of a Vorn project as the page calls them: library-made
// repositories (the push's on the stateful loopback remote), the questions answered through
// "respond_to_prompt", in this process and through the real vorn-service process.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <thread>

#include <facilities/text/hex.hpp>
#include <qm2-telemetry/telemetry.hpp>
#include <qm2-vorn/ops/branch_info.hpp>

#include "vorn-grpc-server/loopback_remote.hpp"
#include "vorn_bus_project.hpp"
#include "vorn_service_process.hpp"

namespace desktop::test {
namespace {

using nlohmann::json;
using qm2::vorn_backend::test::read_file;
using qm2::vorn_backend::test::VornRepo;
using namespace std::chrono_literals;

const std::string kHistoryProject = "99999999-9999-4999-8999-999999999999";

std::string head_revision(const VornRepo& repo) {
  auto status =
      qm2::vorn_backend::branch_info(repo.root(), "", qm2::vorn_backend::fresh_op_context(), false);
  EXPECT_TRUE(status) << qm2::vcs::display_vcs_error(status.error());
  return status ? status->revision : "";
}

// Writes the files, stages and commits them; the new revision.
std::string commit_files(const VornRepo& repo, const std::map<std::string, std::string>& files,
                         const std::string& message) {
  std::vector<std::string> paths;
  for (const auto& [rel, content] : files) {
    repo.write(rel, content);
    paths.push_back(rel);
  }
  repo.stage(paths);
  repo.commit(message);
  return head_revision(repo);
}

// The operation record of a Vorn history command: never cancelable.
void expect_vorn_operation(const json& started, const std::string& kind, const std::string& title,
                           const std::string& icon) {
  EXPECT_EQ(started["kind"], kind);
  EXPECT_EQ(started["title"], title);
  EXPECT_EQ(started["icon"], json({{"type", "builtin"}, {"name", icon}}));
  EXPECT_EQ(started["cancelable"], false);
}

bool shows(const std::vector<std::string>& texts, const std::string& text) {
  return std::find(texts.begin(), texts.end(), text) != texts.end();
}

// The command-log records of the calls of `command` since `mark`, as "start" and
// "end:<outcome>", each end's error kept apart.
struct CommandRecords {
  std::vector<std::string> kinds;
  std::vector<std::string> errors;
  std::string id;  // the run id of the last start
};
CommandRecords command_records(std::uint64_t mark, const std::string& command) {
  CommandRecords out;
  for (auto& r : records_since(mark, "app")) {
    if (!r.fields.contains("cmd") || r.fields.at("cmd") != command) continue;
    const std::string ev = r.fields.at("ev");
    if (ev == "start") {
      out.kinds.push_back("start");
      out.id = r.fields.at("id");
    } else {
      out.kinds.push_back("end:" + std::string(r.fields.at("outcome")));
      if (r.fields.contains("error")) out.errors.push_back(r.fields.at("error"));
    }
  }
  return out;
}

// The parent ids of the Vorn backend runs of `operation` since `mark`, in order.
std::vector<std::string> backend_runs(std::uint64_t mark, const std::string& operation) {
  std::vector<std::string> out;
  for (auto& r : records_since(mark, "vorn"))
    if (r.fields.contains("cmd") && r.fields.at("cmd") == operation && r.fields.at("ev") == "start")
      out.push_back(r.fields.at("parent_id"));
  return out;
}

using VornHistoryCommands = qm2::vorn_backend::test::BothPaths;

// A Vorn push: not cancelable, whatever "setUpstream" says; on success the four views reloaded
// before the operation ends and "changes_pushed" with the duration bucket alone; a push the
// server refuses fails the operation, reloads nothing and is counted as "operation_failed".
TEST_P(VornHistoryCommands, PushReloadsFourViewsAndCountsItsOutcome) {
  vorn::testing::LoopbackRemote remote;
  VornRepo repo(remote.address() + "/team/project", "6d6d6d6d6d6d6d6d6d6d6d6d6d6d6d6d");
  commit_files(repo, {{"a.txt", "one"}}, "base");
  repo.push();
  const std::string second = commit_files(repo, {{"a.txt", "two"}}, "second");
  FrontEnd fe;
  *fe.telemetry = *queued_analytics();
  open_bus_vorn_project(fe, repo, kHistoryProject);

  auto mark = next_record_id();
  auto pushed = call_answering(fe, "push", {{"projectId", kHistoryProject}, {"setUpstream", true}});
  auto records = command_records(mark, "push");
  EXPECT_EQ(records.kinds, (std::vector<std::string>{"start", "end:ok"}));
  ASSERT_TRUE(pushed.out.ok) << pushed.out.value.dump();
  EXPECT_TRUE(pushed.out.value.is_null());
  ASSERT_EQ(remote.pushes().size(), 2u);
  EXPECT_EQ(facilities::text::hex_encode(remote.pushes().back().second.bytes), second);
  EXPECT_EQ(pushed.names, (std::vector<std::string>{"op:started", "vcs://state/history",
                                                    "vcs://state/changes", "vcs://state/pull_state",
                                                    "vcs://state/branches", "op:finished"}));
  expect_vorn_operation(pushed.started, "push", "Push", "upload");
  EXPECT_TRUE(shows(pushed.descriptions, "Updating workspace\u2026"))
      << ::testing::PrintToString(pushed.descriptions);
  EXPECT_EQ(backend_runs(mark, "push"), std::vector<std::string>{records.id});
  auto usage = qm2::telemetry::telemetry_queued_events(*fe.telemetry);
  ASSERT_EQ(usage.size(), 1u);
  EXPECT_EQ(usage[0].name, "changes_pushed");
  EXPECT_TRUE(usage[0].properties.contains("duration_bucket"));
  EXPECT_FALSE(usage[0].properties.contains("source"));

  // The server refuses the next push: the revision stays local, no view is reloaded.
  const std::string third = commit_files(repo, {{"a.txt", "three"}}, "third");
  remote.fail_next("BranchPush", grpc::StatusCode::FAILED_PRECONDITION, "branch has moved on");
  mark = next_record_id();
  auto refused = call_answering(fe, "push", {{"projectId", kHistoryProject}, {"branch", "main"}});
  ASSERT_FALSE(refused.out.ok);
  ASSERT_TRUE(refused.out.value.is_string()) << refused.out.value.dump();
  const std::string error = refused.out.value.get<std::string>();
  EXPECT_EQ(refused.names, (std::vector<std::string>{"op:started", "op:failed"}));
  EXPECT_EQ(refused.started["cancelable"], false);
  EXPECT_FALSE(shows(refused.descriptions, "Updating workspace\u2026"));
  EXPECT_EQ(remote.pushes().size(), 2u);
  EXPECT_EQ(head_revision(repo), third);
  usage = qm2::telemetry::telemetry_queued_events(*fe.telemetry);
  ASSERT_EQ(usage.size(), 2u);
  EXPECT_EQ(usage[1].name, "operation_failed");
  EXPECT_EQ(usage[1].properties["operation"], "push");
  EXPECT_EQ(usage[1].properties["error_category"],
            std::string(qm2::telemetry::telemetry_error_category(error)));
  records = command_records(mark, "push");
  EXPECT_EQ(records.kinds, (std::vector<std::string>{"start", "end:fail"}));
  EXPECT_EQ(records.errors, (std::vector<std::string>{error}));
}

// The undo of Vorn revisions: the plan's refusal before any question; the question's texts with
// what the plan would overwrite (a path counted once when it is both changed since and changed
// locally); a refusal changes nothing; once confirmed every group of files goes back to its
// own earlier revision as uncommitted changes, and history, changes and tree are reloaded
// before the operation, which cannot be cancelled, ends.
TEST_P(VornHistoryCommands, UndoPlansAsksAndResetsEveryGroup) {
  VornRepo repo;
  const std::string r1 =
      commit_files(repo, {{"a.txt", "a1"}, {"b.txt", "b1"}, {"c.txt", "c1"}}, "first");
  const std::string r2 = commit_files(repo, {{"a.txt", "a2"}, {"b.txt", "b2"}}, "second");
  const std::string r3 = commit_files(repo, {{"c.txt", "c3"}}, "third");
  const std::string r4 = commit_files(repo, {{"a.txt", "a4"}, {"b.txt", "b4"}}, "fourth");
  repo.write("b.txt", "b local");
  FrontEnd fe;
  auto service = open_bus_vorn_project(fe, repo, kHistoryProject, false, true);
  // The page's first load has the working copy's changes cached.
  ASSERT_TRUE(service->load_changes(true));
  const auto undo = [&](std::vector<std::string> ids, std::vector<std::string> replies) {
    return call_answering(fe, "undo_commits", {{"projectId", kHistoryProject}, {"commitIds", ids}},
                          std::move(replies));
  };

  // The first revision has nothing before it: refused before any question or operation.
  auto mark = next_record_id();
  auto first = undo({r1}, {"continue"});
  ASSERT_FALSE(first.out.ok);
  EXPECT_EQ(first.out.value,
            "The first revision has no earlier state to restore, so it cannot be undone.");
  EXPECT_TRUE(first.questions.empty());
  EXPECT_TRUE(first.names.empty()) << ::testing::PrintToString(first.names);
  auto records = command_records(mark, "undo_commits");
  EXPECT_EQ(records.kinds, (std::vector<std::string>{"start", "end:fail"}));
  EXPECT_EQ(records.errors, (std::vector<std::string>{first.out.value.get<std::string>()}));

  // Declined questions: false, nothing registered, nothing changed.
  const std::string base = "by creating new changed files.";
  struct Declined {
    std::vector<std::string> ids;
    const char* reply;
    std::string title, description;
  };
  const Declined declined[] = {
      // c.txt is neither changed again since nor locally.
      {{r3}, "abort", "Undo Revision", "This will undo this revision " + base},
      // b.txt is changed locally; r4 is the current revision, so nothing changed since.
      {{r4},
       "bringChanges",
       "Undo Revision",
       "This will undo this revision " + base +
           "\n\n1 file has changed since and will lose that change."},
      // a.txt and b.txt changed again in r4, b.txt locally too: two files.
      {{r3, r2},
       "abort",
       "Undo Revisions",
       "This will undo 2 revisions " + base +
           "\n\n2 files have changed since and will lose those changes."},
  };
  for (const auto& c : declined) {
    SCOPED_TRACE(c.description);
    auto out = undo(c.ids, {c.reply});
    ASSERT_TRUE(out.out.ok) << out.out.value.dump();
    EXPECT_EQ(out.out.value, false);
    ASSERT_EQ(out.questions.size(), 1u);
    EXPECT_EQ(out.questions[0]["projectId"], kHistoryProject);
    EXPECT_EQ(out.questions[0]["prompt"], json({{"type", "confirm"},
                                                {"title", c.title},
                                                {"description", c.description},
                                                {"confirmLabel", "Undo"}}));
    EXPECT_TRUE(out.names.empty()) << ::testing::PrintToString(out.names);
    EXPECT_EQ(read_file(repo.root() / "b.txt"), "b local");
    EXPECT_EQ(read_file(repo.root() / "c.txt"), "c3");
  }

  // Confirmed: a.txt and b.txt go back to r1 (before r2), c.txt to r2 (before r3); the history
  // is not rewritten.
  mark = next_record_id();
  auto done = undo({r3, r2}, {"continue"});
  ASSERT_TRUE(done.out.ok) << done.out.value.dump();
  EXPECT_EQ(done.out.value, true);
  ASSERT_EQ(done.questions.size(), 1u);
  EXPECT_EQ(read_file(repo.root() / "a.txt"), "a1");
  EXPECT_EQ(read_file(repo.root() / "b.txt"), "b1");
  EXPECT_EQ(read_file(repo.root() / "c.txt"), "c1");
  EXPECT_EQ(head_revision(repo), r4);
  EXPECT_EQ(done.names,
            (std::vector<std::string>{"op:started", "vcs://state/history", "vcs://state/changes",
                                      "vcs://state/tree", "op:finished"}));
  expect_vorn_operation(done.started, "undo_commits", "Undo", "undo");
  EXPECT_TRUE(shows(done.descriptions, "Updating workspace\u2026"))
      << ::testing::PrintToString(done.descriptions);
  records = command_records(mark, "undo_commits");
  EXPECT_EQ(records.kinds, (std::vector<std::string>{"start", "end:ok"}));
  // One file reset per group, each a run of this command.
  EXPECT_EQ(backend_runs(mark, "file-reset"), (std::vector<std::string>(2, records.id)));
  // The reloaded changes hold the restored files as uncommitted changes.
  auto changes = service->state()->changes.read();
  ASSERT_TRUE(*changes);
  std::vector<std::string> changed;
  for (const auto& node : (*changes)->tree.nodes)
    if (node.kind != qm2::vcs::GitEntryKind::Directory && !node.path.empty())
      changed.push_back(node.path);
  std::sort(changed.begin(), changed.end());
  EXPECT_EQ(changed, (std::vector<std::string>{"a.txt", "b.txt", "c.txt"}));
}

// Tags are a Git matter: a Vorn project is refused before any operation, the run still recorded.
TEST_P(VornHistoryCommands, DeleteTagIsRefused) {
  VornRepo repo;
  commit_files(repo, {{"a.txt", "a"}}, "first");
  FrontEnd fe;
  open_bus_vorn_project(fe, repo, kHistoryProject);
  const auto mark = next_record_id();
  auto out = call_answering(fe, "delete_tag", {{"projectId", kHistoryProject}, {"name", "v1"}});
  ASSERT_FALSE(out.out.ok);
  EXPECT_EQ(out.out.value, "operation not yet supported on Vorn projects");
  EXPECT_TRUE(out.names.empty()) << ::testing::PrintToString(out.names);
  const auto records = command_records(mark, "delete_tag");
  EXPECT_EQ(records.kinds, (std::vector<std::string>{"start", "end:fail"}));
  EXPECT_EQ(records.errors,
            (std::vector<std::string>{"operation not yet supported on Vorn projects"}));
}

// A confirmed checkout of an earlier revision: cancelable until the checkout's refresh, the four
// views announced, and what the page reads back afterwards is that revision's: the history ends
// there, the tree holds its files only, the local edit is gone, the branch points at it.
TEST(VornCheckoutCommand, AConfirmedCheckoutAnnouncesAndReloadsEveryView) {
  VornRepo repo;
  const std::string first = commit_files(repo, {{"a.txt", "one"}}, "first");
  const std::string second = commit_files(repo, {{"a.txt", "two"}, {"b.txt", "b"}}, "second");
  repo.write("a.txt", "edited");
  FrontEnd fe;
  open_bus_vorn_project(fe, repo, kHistoryProject, false, true);
  const json project = {{"projectId", kHistoryProject}};
  auto read = [&](const std::string& command, json extra = json::object()) {
    extra.update(project);
    auto out = fe.call(command, extra);
    EXPECT_TRUE(out.ok) << command << ": " << out.value.dump();
    return out.value;
  };
  auto history = [&] {
    std::vector<std::string> ids;
    for (const auto& row : read("get_timeline_commits")) ids.push_back(row["commit"]["id"]);
    return ids;
  };
  auto tree = [&] {
    std::vector<std::string> names;
    for (const auto& node : read("get_folder_children", {{"path", ""}}))
      names.push_back(node["name"]);
    std::sort(names.begin(), names.end());
    return names;
  };
  auto changed = [&] { return read("get_changed_paths"); };
  auto branch_head = [&] {
    for (const auto& b : read("list_branches"))
      if (b["name"] == "main") return b.dump();
    return std::string();
  };
  // The page has every view loaded before it asks.
  ASSERT_EQ(history(), (std::vector<std::string>{second, first}));
  ASSERT_EQ(tree(), (std::vector<std::string>{"a.txt", "b.txt"}));
  ASSERT_EQ(changed(), json::array({"a.txt"}));
  const std::string head_before = branch_head();
  ASSERT_NE(head_before.find(second), std::string::npos) << head_before;

  auto done = call_answering(fe, "checkout_commit",
                             {{"projectId", kHistoryProject}, {"commitId", first}}, {"continue"});
  ASSERT_TRUE(done.out.ok) << done.out.value.dump();
  EXPECT_EQ(done.out.value, true);
  ASSERT_EQ(done.questions.size(), 1u);
  EXPECT_EQ(done.started["cancelable"], true);
  EXPECT_EQ(done.names,
            (std::vector<std::string>{"op:started", "vcs://state/history", "vcs://state/changes",
                                      "vcs://state/tree", "vcs://state/branches", "op:finished"}));
  EXPECT_EQ(read_file(repo.root() / "a.txt"), "one");
  EXPECT_EQ(head_revision(repo), first);
  EXPECT_EQ(history(), (std::vector<std::string>{first}));
  EXPECT_EQ(tree(), (std::vector<std::string>{"a.txt"}));
  EXPECT_EQ(changed(), json::array());
  const std::string head_after = branch_head();
  EXPECT_EQ(head_after.find(second), std::string::npos) << head_after;
  EXPECT_NE(head_after.find(first), std::string::npos) << head_after;
}

// The "local" marks follow what the server was last seen to hold: pushed through the page, the
// project closed, the server gone, the project opened again: the pushed revisions are not
// local, the revision made since is.
TEST(VornLocalMarks, OutliveAnUnreachableServer) {
  auto remote = std::make_unique<vorn::testing::LoopbackRemote>();
  VornRepo repo(remote->address() + "/team/project", "7e7e7e7e7e7e7e7e7e7e7e7e7e7e7e7e");
  const std::string base = commit_files(repo, {{"a.txt", "one"}}, "base");
  const std::string second = commit_files(repo, {{"a.txt", "two"}}, "second");
  const auto project = *facilities::text::parse_uuid(kHistoryProject);
  {
    FrontEnd fe;
    open_bus_vorn_project(fe, repo, kHistoryProject);
    auto pushed = call_answering(fe, "push", {{"projectId", kHistoryProject}});
    ASSERT_TRUE(pushed.out.ok) << pushed.out.value.dump();
    fe.state->open_projects.write()->erase(project);
  }
  const std::string third = commit_files(repo, {{"a.txt", "three"}}, "third");
  remote.reset();

  FrontEnd fe;
  open_bus_vorn_project(fe, repo, kHistoryProject);
  auto page = fe.call("get_timeline_commits", {{"projectId", kHistoryProject}});
  ASSERT_TRUE(page.ok) << page.value.dump();
  std::map<std::string, bool> local;
  for (const auto& item : page.value)
    local[item["commit"]["id"].get<std::string>()] = item["is_local_only"].get<bool>();
  EXPECT_EQ(local, (std::map<std::string, bool>{{base, false}, {second, false}, {third, true}}));
}

INSTANTIATE_TEST_SUITE_P(InProcessAndDelegated, VornHistoryCommands, ::testing::Bool(),
                         qm2::vorn_backend::test::path_name);

}  // namespace
}  // namespace desktop::test
