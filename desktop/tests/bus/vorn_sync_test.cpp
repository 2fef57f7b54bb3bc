// The Vorn working-copy sync and the Vorn pull as the page calls them: two library-made copies of
// one repository on the stateful loopback remote, one pushing, the other the open project, in
// this process and through the real vorn-service process.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include <qm2-vorn/backend/call_globals.hpp>
#include <qm2-vorn/ops/branch_info.hpp>
#include <qm2-vorn/ops/revision_queries.hpp>

#include "vorn-grpc-server/loopback_remote.hpp"
#include "vorn_bus_project.hpp"
#include "vorn_service_process.hpp"

namespace desktop::test {
namespace {

using SyncJson = nlohmann::ordered_json;
using qm2::vorn_backend::test::read_file;
using qm2::vorn_backend::test::VornRepo;

const std::string kSyncProject = "88888888-8888-4888-8888-888888888888";

const std::vector<std::string> kFourStateEvents = {"vcs://state/history", "vcs://state/changes",
                                                   "vcs://state/tree", "vcs://state/pull_state",
                                                   "vcs://state/branches"};

std::vector<std::string> with_operation(std::vector<std::string> inner) {
  inner.insert(inner.begin(), "op:started");
  inner.push_back("op:finished");
  return inner;
}

// path -> staged, of the working copy's changed files.
std::map<std::string, bool> sync_changed_files(const VornRepo& repo) {
  auto status =
      qm2::vorn_backend::branch_info(repo.root(), "", qm2::vorn_backend::fresh_op_context(), true);
  EXPECT_TRUE(status) << qm2::vcs::display_vcs_error(status.error());
  std::map<std::string, bool> out;
  if (status)
    for (const auto& f : status->files) out[f.path] = f.staged;
  return out;
}

struct SyncedCopies {
  vorn::testing::LoopbackRemote remote;
  std::string url = remote.address() + "/team/project";
  VornRepo theirs{url, "9a9a9a9a9a9a9a9a9a9a9a9a9a9a9a9a"};
  VornRepo mine{url, "9a9a9a9a9a9a9a9a9a9a9a9a9a9a9a9a"};
  FrontEnd fe;

  SyncedCopies() { open_bus_vorn_project(fe, mine, kSyncProject); }
  // The other copy commits these files and pushes.
  void publish(const std::map<std::string, std::string>& files, const std::string& message) {
    std::vector<std::string> paths;
    for (const auto& [rel, content] : files) {
      theirs.write(rel, content);
      paths.push_back(rel);
    }
    theirs.stage(paths);
    theirs.commit(message);
    theirs.push();
  }
  // One call; what it answered and the events it emitted.
  std::pair<Outcome, std::vector<std::string>> sync(const std::string& command) {
    const std::size_t before = fe.events->events().size();
    auto out = fe.call(command, {{"projectId", kSyncProject}});
    return {out, seen_events(fe, before).names};
  }
};

using VornWorkingCopySync = qm2::vorn_backend::test::BothPaths;

TEST_P(VornWorkingCopySync, EachOutcomeThroughTheTable) {
  SyncedCopies c;
  c.publish({{"a.txt", "a one"}, {"b.txt", "b one"}}, "first");

  // Behind: the server's files arrive and the page reloads its four views.
  auto [first, first_events] = c.sync("vorn_sync_working_copy");
  ASSERT_TRUE(first.ok) << first.value.dump();
  EXPECT_EQ(first.value, SyncJson({{"type", "synced"}}));
  EXPECT_EQ(read_file(c.mine.root() / "a.txt"), "a one");
  EXPECT_EQ(read_file(c.mine.root() / "b.txt"), "b one");
  const std::vector<std::string> synced_events = with_operation(kFourStateEvents);
  EXPECT_EQ(first_events, synced_events);
  const auto started = SyncJson::parse(c.fe.events->events().front().payload);
  EXPECT_EQ(started["kind"], "sync_working_copy");
  EXPECT_EQ(started["title"], "Sync");
  EXPECT_EQ(started["icon"]["name"], "download");
  // cancel_operation stops it: the page shows its cancel.
  EXPECT_EQ(started["cancelable"], true);

  // On the server's head, with a local edit and a staged file: nothing changes and nothing is
  // announced.
  c.mine.write("b.txt", "b mine");
  c.mine.write("c.txt", "c new");
  c.mine.stage({"c.txt"});
  auto [current, current_events] = c.sync("vorn_sync_working_copy");
  ASSERT_TRUE(current.ok) << current.value.dump();
  EXPECT_EQ(current.value, SyncJson({{"type", "alreadyCurrent"}}));
  EXPECT_EQ(current_events, with_operation({}));
  EXPECT_EQ(read_file(c.mine.root() / "b.txt"), "b mine");
  EXPECT_EQ(sync_changed_files(c.mine),
            (std::map<std::string, bool>{{"b.txt", false}, {"c.txt", true}}));

  // The server changes another file: it arrives, the local edits stay, unstaged.
  c.publish({{"a.txt", "a two"}}, "second");
  auto [second, second_events] = c.sync("vorn_sync_working_copy");
  ASSERT_TRUE(second.ok) << second.value.dump();
  EXPECT_EQ(second.value, SyncJson({{"type", "synced"}}));
  EXPECT_EQ(second_events, synced_events);
  EXPECT_EQ(read_file(c.mine.root() / "a.txt"), "a two");
  EXPECT_EQ(read_file(c.mine.root() / "b.txt"), "b mine");
  EXPECT_EQ(sync_changed_files(c.mine),
            (std::map<std::string, bool>{{"b.txt", false}, {"c.txt", false}}));

  // The server changes the locally edited file: the sync is refused with that path, and the
  // working copy and its staging stay as they were.
  c.publish({{"b.txt", "b two"}}, "third");
  c.mine.stage({"c.txt"});
  auto [refused, refused_events] = c.sync("vorn_sync_working_copy");
  ASSERT_TRUE(refused.ok) << refused.value.dump();
  EXPECT_EQ(refused.value, SyncJson({{"type", "conflicts"}, {"paths", {"b.txt"}}}));
  EXPECT_EQ(refused_events, with_operation({}));
  EXPECT_EQ(read_file(c.mine.root() / "b.txt"), "b mine");
  EXPECT_EQ(read_file(c.mine.root() / "a.txt"), "a two");
  EXPECT_EQ(sync_changed_files(c.mine),
            (std::map<std::string, bool>{{"b.txt", false}, {"c.txt", true}}));

  // Once the edit is a revision of this copy, the two histories are merged and the file is
  // left in conflict.
  c.mine.stage({"b.txt"});
  c.mine.commit("mine");
  auto [merged, merged_events] = c.sync("vorn_sync_working_copy");
  ASSERT_TRUE(merged.ok) << merged.value.dump();
  EXPECT_EQ(merged.value, SyncJson({{"type", "syncedWithConflicts"}, {"conflicted", 1}}));
  EXPECT_EQ(merged_events, synced_events);
}

// The page's "Pull" on a Vorn project is the service's sync: not cancelable, the four views
// reloaded after it, its conflicts told as "mergeConflicts", and one usage event each time.
TEST_P(VornWorkingCopySync, ThePullOfAVornProject) {
  SyncedCopies c;
  *c.fe.telemetry = *queued_analytics();
  c.publish({{"a.txt", "a one"}}, "first");
  const auto mark = next_record_id();
  auto [pulled, pulled_events] = c.sync("merge_or_rebase");
  ASSERT_TRUE(pulled.ok) << pulled.value.dump();
  EXPECT_EQ(pulled.value, SyncJson({{"type", "success"}}));
  EXPECT_EQ(read_file(c.mine.root() / "a.txt"), "a one");
  EXPECT_EQ(pulled_events, with_operation(kFourStateEvents));
  const auto started = SyncJson::parse(c.fe.events->events().front().payload);
  EXPECT_EQ(started["kind"], "merge_or_rebase");
  EXPECT_EQ(started["title"], "Pull");
  EXPECT_EQ(started["cancelable"], false);

  c.publish({{"a.txt", "a theirs"}}, "theirs");
  c.mine.write("a.txt", "a mine");
  c.mine.stage({"a.txt"});
  c.mine.commit("mine");
  auto [merged, merged_events] = c.sync("merge_or_rebase");
  ASSERT_TRUE(merged.ok) << merged.value.dump();
  EXPECT_EQ(merged.value, SyncJson({{"type", "mergeConflicts"}}));
  EXPECT_EQ(merged_events, with_operation(kFourStateEvents));

  // The merge the sync left is still open: the next pull fails and reloads nothing.
  auto [refused, refused_events] = c.sync("merge_or_rebase");
  ASSERT_FALSE(refused.ok);
  EXPECT_NE(refused.value.get<std::string>().find("A merge is in progress"), std::string::npos)
      << refused.value.dump();
  EXPECT_EQ(refused_events, (std::vector<std::string>{"op:started", "op:failed"}));

  const auto usage = qm2::telemetry::telemetry_queued_events(*c.fe.telemetry);
  ASSERT_EQ(usage.size(), 3u);
  EXPECT_EQ(usage[0].name, "changes_pulled");
  EXPECT_TRUE(usage[0].properties.contains("duration_bucket"));
  EXPECT_EQ(usage[1].name, "changes_pulled");
  EXPECT_EQ(usage[2].name, "operation_failed");
  EXPECT_EQ(usage[2].properties["operation"], "pull");

  // Each pull is one command run of the command log, its failure told at its end.
  EXPECT_EQ(command_log(mark, "merge_or_rebase"),
            (std::vector<std::string>{"start", "end:ok", "start", "end:ok", "start", "end:fail"}));
}

// A commit of one path and a sync at once, round after round: the sync's unstaging never
// empties the commit's selection, so each revision holds exactly the path its commit chose,
// and the sync still brings the other copy's file.
TEST(VornWorkingCopySyncBesideCommit, EachRevisionHoldsExactlyItsPath) {
  SyncedCopies c;
  c.publish({{"base.txt", "base"}}, "base");
  auto [first, first_events] = c.sync("vorn_sync_working_copy");
  ASSERT_TRUE(first.ok) << first.value.dump();
  const auto ctx = qm2::vorn_backend::fresh_op_context();
  constexpr int kRounds = 12;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    const std::string theirs = "theirs" + std::to_string(round) + ".txt";
    const std::string mine = "mine" + std::to_string(round) + ".txt";
    c.publish({{theirs, "from the other copy"}}, "theirs " + std::to_string(round));
    c.mine.write(mine, "mine");
    Outcome committed, synced;
    {
      std::thread commit([&] {
        committed = c.fe.call("commit", {{"projectId", kSyncProject},
                                         {"message", "mine " + std::to_string(round)},
                                         {"selection", {{"mode", "paths"}, {"paths", {mine}}}}});
      });
      std::thread sync([&] {
        synced = c.fe.call("vorn_sync_working_copy", {{"projectId", kSyncProject}});
      });
      commit.join();
      sync.join();
    }
    ASSERT_TRUE(committed.ok) << committed.value.dump();
    ASSERT_TRUE(synced.ok) << synced.value.dump();
    EXPECT_EQ(read_file(c.mine.root() / theirs), "from the other copy");

    auto status = qm2::vorn_backend::branch_info(c.mine.root(), "", ctx, false);
    ASSERT_TRUE(status) << qm2::vcs::display_vcs_error(status.error());
    auto history = qm2::vorn_backend::ancestors_from(8, c.mine.root(), "", status->revision, ctx);
    ASSERT_TRUE(history) << qm2::vcs::display_vcs_error(history.error());
    // The commit is on the first-parent line, or the side a sync after it merged in.
    std::optional<qm2::vorn_backend::RevisionInfo> own;
    for (const auto& r : *history)
      for (const auto& id : {std::optional(r.id), r.merge_parent}) {
        if (!id || own) continue;
        auto meta = qm2::vorn_backend::revision_metadata(c.mine.root(), "", *id, ctx);
        ASSERT_TRUE(meta) << qm2::vcs::display_vcs_error(meta.error());
        if (meta->message != "mine " + std::to_string(round)) continue;
        auto info = qm2::vorn_backend::revision_info(c.mine.root(), "", *id, ctx);
        ASSERT_TRUE(info) << qm2::vcs::display_vcs_error(info.error());
        own = *info;
      }
    ASSERT_TRUE(own);
    auto changed = qm2::vorn_backend::diff(qm2::vorn_backend::new_call_globals(c.mine.root(), ""),
                                           ctx, own->parent, own->revision);
    ASSERT_TRUE(changed) << qm2::vcs::display_vcs_error(changed.error());
    std::vector<std::string> paths;
    for (const auto& change : *changed) paths.push_back(change.path);
    EXPECT_EQ(paths, std::vector<std::string>{mine});
  }
  EXPECT_EQ(sync_changed_files(c.mine), (std::map<std::string, bool>{}));
}

// A merge with one conflict pending while the server moved on: the sync, asked in a copy opened
// afresh, is refused before it changes anything, so a new process still reads the merge's
// files as they were and the merge still waits on its conflict.
TEST(VornWorkingCopySyncBesideMerge, ThePendingMergeIsLeftAsItWas) {
  SyncedCopies c;
  c.publish({{"notes.txt", "base\n"}, {"other.txt", "other\n"}}, "base");
  auto [first, first_events] = c.sync("vorn_sync_working_copy");
  ASSERT_TRUE(first.ok) << first.value.dump();
  auto ok = [&](FrontEnd& fe, const std::string& name, nlohmann::json extra) {
    extra["projectId"] = kSyncProject;
    const auto out = fe.call(name, std::move(extra));
    EXPECT_TRUE(out.ok) << name << ": " << out.value.dump();
    return out.value;
  };
  ok(c.fe, "create_branch", {{"name", "feature"}, {"checkout", true}});
  c.mine.write("notes.txt", "feature side\n");
  c.mine.write("other.txt", "other from feature\n");
  c.mine.write("incoming.txt", "incoming\n");
  c.mine.write("feat/a.txt", "a\n");
  c.mine.stage({"notes.txt", "other.txt", "incoming.txt", "feat"});
  c.mine.commit("on feature");
  ok(c.fe, "checkout_branch", {{"name", "main"}});
  c.publish({{"notes.txt", "main side\n"}}, "on main");
  auto [second, second_events] = c.sync("vorn_sync_working_copy");
  ASSERT_TRUE(second.ok) << second.value.dump();
  EXPECT_EQ(
      ok(c.fe, "merge_branch", {{"source", "feature"}, {"strategy", "merge"}})["hasConflicts"],
      true);
  c.publish({{"theirs.txt", "from the other copy\n"}}, "theirs");

  const std::string pending = vorn_changes_in_new_process(c.mine.root());
  ASSERT_NE(pending.find("notes.txt state=8"), std::string::npos) << pending;
  ASSERT_NE(pending.find("incoming.txt state=2 staged=1"), std::string::npos) << pending;
  const std::string notes = read_file(c.mine.root() / "notes.txt");

  FrontEnd fresh;
  open_bus_vorn_project(fresh, c.mine, kSyncProject);
  const auto refused = fresh.call("vorn_sync_working_copy", {{"projectId", kSyncProject}});
  ASSERT_FALSE(refused.ok) << refused.value.dump();
  EXPECT_NE(refused.value.get<std::string>().find("A merge is in progress"), std::string::npos)
      << refused.value.dump();
  EXPECT_EQ(vorn_changes_in_new_process(c.mine.root()), pending);
  EXPECT_EQ(read_file(c.mine.root() / "notes.txt"), notes);
  EXPECT_FALSE(std::filesystem::exists(c.mine.root() / "theirs.txt"));
  EXPECT_EQ(ok(fresh, "continue_in_progress", nlohmann::json::object())["type"], "StillConflicted");
  EXPECT_EQ(vorn_changes_in_new_process(c.mine.root()), pending);
}

INSTANTIATE_TEST_SUITE_P(InProcessAndDelegated, VornWorkingCopySync, ::testing::Bool(),
                         qm2::vorn_backend::test::path_name);

}  // namespace
}  // namespace desktop::test
