/*
 * Dispatches the read commands of an opened Vorn project by name and compares their JSON answers
 * with what a small repository, built on disk for each test, should give. Most tests start with
 * changes, tree and history already loaded into the project's service, so a command can answer
 * from that state or turn to the backend. To tell the two apart, some tests write into the
 * service's state directly, and others put a lambda in the backend's place that counts, alters or
 * refuses requests and hands the rest to vorn::delegate_call. The later tests swap in a service
 * with its own server branch list, or fill its cached parent revisions by hand.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

#include <qm2-vorn-service/service.hpp>
#include <qm2-vorn/backend/op_frame.hpp>
#include <vorn/call_delegation.hpp>

#include "desktop/read_commands.hpp"
#include "opened_vorn_project.hpp"
#include "vorn_repo.hpp"

namespace {

// Three revisions made through the library, then two files edited and not staged, opened as
// the desktop opens a Vorn project with its sections loaded.
struct EditedVornProject {
  // Declared first so that it is destroyed last, after the service and the opened project that
  // work on its folder.
  qm2::vorn_backend::test::VornRepo repo;
  OpenedProject o;
  std::shared_ptr<qm2::vorn_service::VornProjectService> service;

  // Leaves a.txt committed as a2 with a3 on disk, and b.txt committed as b with b3 on disk, so
  // both files differ from HEAD. Each commit touches one file, which makes the history a straight
  // line of three revisions on one branch.
  EditedVornProject() {
    repo.write("a.txt", "a\n");
    repo.stage({"a.txt"});
    repo.commit("first");
    repo.write("b.txt", "b\n");
    repo.stage({"b.txt"});
    repo.commit("second");
    repo.write("a.txt", "a2\n");
    repo.stage({"a.txt"});
    repo.commit("third");
    repo.write("a.txt", "a3\n");
    repo.write("b.txt", "b3\n");
    // This is the service inside the opened project, not a second one, so a test that changes its
    // state changes what the dispatched commands read.
    service = open_vorn_project(o, repo.root())->vorn->vorn_service();
    // The checks are EXPECT because gtest's ASSERT macros return from a void function and cannot
    // be used in a constructor; a failed load is reported and the test body still runs.
    EXPECT_TRUE(service->load_changes(true));
    EXPECT_TRUE(service->load_tree());
    EXPECT_TRUE(service->load_history());
  }
};

// Keeps the order of the page, so comparing the result also checks the sorting and paging. An
// empty page gives an empty vector.
std::vector<std::string> messages(const json& page) {
  std::vector<std::string> out;
  for (const auto& item : page) out.push_back(item["commit"]["message"].get<std::string>());
  return out;
}

// Entries whose worktree status is Unchanged are skipped. The rest keep the order of the status,
// so a caller that compares them with a fixed list sorts them first.
std::vector<std::string> changed_paths(const json& status) {
  std::vector<std::string> out;
  for (const auto& e : status["entries"])
    if (e["worktree_status"] != "Unchanged") out.push_back(e["path"]);
  return out;
}

// Before anything is loaded the status reads the repository (its branch, no changes), and a
// revert names no sides when the backend cannot report the reverted revision.
TEST(VornReadCommands, StatusBeforeLoadingAndAnUnknownRevert) {
  // Built by hand instead of through EditedVornProject, whose constructor would already have
  // loaded the sections.
  qm2::vorn_backend::test::VornRepo repo;
  repo.write("a.txt", "a\n");
  repo.stage({"a.txt"});
  repo.commit("first");
  OpenedProject o;
  auto project = open_vorn_project(o, repo.root());
  auto status = o.dispatch("working_copy_status", project_args());
  ASSERT_TRUE(status) << status.error();
  // Comparing the serialized reply checks the order of the keys as well, and tells a null value
  // from a missing key.
  EXPECT_EQ(o.last_reply.dump(),
            R"({"entries":[],"branch":"main","is_detached":false,"is_unborn":false,)"
            R"("in_progress":{"type":"None"},"is_merging":false,"is_rebasing":false,)"
            R"("conflict_metadata":{},"conflict_side_revs":null,"needs_sync":false})");
  // No commit here has an id of 64 letters e, so no parent can be found to stand as the other
  // side. The status must still succeed and report the revert, with conflict_side_revs null.
  project->vorn->vorn_service()->set_active_op(
      {qm2::vorn_service::ActiveOp::Kind::Revert, std::string(64, 'e'), "Fix"});
  auto revert = o.dispatch("working_copy_status", project_args());
  ASSERT_TRUE(revert) << revert.error();
  EXPECT_EQ((*revert)["in_progress"]["type"], "Revert");
  EXPECT_EQ((*revert)["conflict_side_revs"], nullptr);
}

TEST(VornReadCommands, StatusTimelineAndSummary) {
  EditedVornProject p;
  auto status = p.o.dispatch("working_copy_status", project_args());
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ((*status)["branch"], "main");
  // Sorted before the comparison, so the test fixes which files count as changed and not the order
  // in which the status lists them.
  auto changed = changed_paths(*status);
  std::sort(changed.begin(), changed.end());
  EXPECT_EQ(changed, (std::vector<std::string>{"a.txt", "b.txt"}));
  EXPECT_EQ((*status)["in_progress"], json({{"type", "None"}}));
  EXPECT_EQ((*status)["conflict_side_revs"], nullptr);
  EXPECT_EQ((*status)["is_detached"], false);

  auto page = p.o.dispatch("get_timeline_commits", project_args());
  ASSERT_TRUE(page) << page.error();
  ASSERT_EQ(page->size(), 3u);
  // The newest revision comes first: index 0 is third and names index 1 as its one parent, while
  // index 2 is first, the root, whose parents are an empty array and not null.
  EXPECT_EQ((*page)[0]["commit"]["message"], "third");
  EXPECT_EQ((*page)[2]["commit"]["message"], "first");
  EXPECT_EQ((*page)[2]["commit"]["parents"], json::array());
  EXPECT_EQ((*page)[0]["commit"]["parents"], json::array({(*page)[1]["commit"]["id"]}));
  // Past the cached page: the backend's history, paged after the skip.
  auto second = p.o.dispatch("get_timeline_commits", project_args({{"skip", 1}}));
  ASSERT_TRUE(second) << second.error();
  ASSERT_EQ(second->size(), 2u);
  EXPECT_EQ((*second)[0]["commit"]["id"], (*page)[1]["commit"]["id"]);
  // 4294967295 is the largest unsigned 32-bit value, so adding a page size to it in 32 bits would
  // wrap round to a small offset. The expected answer is an empty page, not an error and not the
  // first revisions again.
  auto far = p.o.dispatch("get_timeline_commits", project_args({{"skip", 4294967295ull}}));
  ASSERT_TRUE(far) << far.error();
  EXPECT_EQ(*far, json::array());

  auto info = p.o.dispatch("get_commit_info", project_args({{"rev", "HEAD"}}));
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ((*info)["sha"], (*page)[0]["commit"]["id"]);
  EXPECT_EQ((*info)["message"], "third");
  EXPECT_EQ((*info)["branch"], "main");
  EXPECT_TRUE((*info)["date"].get<std::string>().ends_with("+00:00")) << *info;
  // A revision that cannot be found fails the command instead of giving empty fields. Only the
  // start of the text is compared, which leaves the exit code open.
  auto unknown = p.o.dispatch("get_commit_info", project_args({{"rev", std::string(64, 'e')}}));
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().starts_with("command failed (exit ")) << unknown.error();
}

// The summary takes the last metadata entry of each key (an empty author is none), dates the
// millisecond before 1970 in 1969, and asks for no branch name when no branch is recorded.
TEST(VornReadCommands, SummaryOfWhatTheRevisionRecords) {
  EditedVornProject p;
  // Fetched before the altered backend call is installed, so the id comes from the real history.
  const std::string head =
      (*p.o.dispatch("get_timeline_commits", project_args()))[0]["commit"]["id"];
  // The data argument is pasted into the JSON as it stands, so a string has to bring its own
  // quotes: R"("one")" gives "data":"one", while 3 or -1 becomes a bare number.
  auto meta = [](std::string key, std::string tag, std::string data) {
    return qm2::vorn_backend::CollectedEvent{
        "metadata",
        R"({"key":")" + key + R"(","value":{"tagName":")" + tag + R"(","data":)" + data + "}}",
        nullptr};
  };
  // The expected answer follows from the order of this list. The author stays bob although one
  // more created-by entry comes after it. The message goes from one to two, and the numeric 3 is
  // not taken as text, so two stays. The last timestamp, -1, lies one millisecond before 1970 and
  // must round down to 23:59:59 of 1969; cutting toward zero would give midnight of 1970. No entry
  // records a branch.
  const std::vector<qm2::vorn_backend::CollectedEvent> recorded = {
      meta("created-by", "string", R"("ann")"),
      meta("message", "string", R"("one")"),
      meta("timestamp", "numeric", "1700000000123"),
      meta("created-by", "string", R"("bob")"),
      meta("created-by", "string", R"("")"),
      meta("message", "string", R"("two")"),
      meta("message", "numeric", "3"),
      meta("timestamp", "numeric", "-1"),
  };
  // Atomic, so that the test body and the lambda agree on the values whichever thread the backend
  // call runs on.
  std::atomic<int> branch_lookups = 0;
  std::atomic<bool> replace = true;
  qm2::vorn_backend::ScopedBackendCall altered(
      [&](vorn::EventHandler handler, vorn::VornCallGlobals globals, vorn::CallRequest request,
          const vorn::CallRunOptions& options) -> std::uint32_t {
        // Counted before the request is passed on, so a lookup that fails counts too.
        if (std::holds_alternative<vorn::VornBranchInfoArgs>(request)) ++branch_lookups;
        if (replace && std::holds_alternative<vorn::VornRevisionInfoArgs>(request)) {
          // The listed entries go out before the handler is moved into the wrapper, because it
          // cannot be relied on after the move. The wrapper then drops the metadata that the
          // library really recorded and lets other events through, so the summary sees the listed
          // metadata alone.
          for (const auto& e : recorded) handler(e);
          handler = [through = std::move(handler)](const qm2::vorn_backend::CollectedEvent& e) {
            if (e.name != "metadata") through(e);
          };
        }
        return vorn::delegate_call(std::move(handler), std::move(globals), std::move(request),
                                   options);
      });
  auto info = p.o.dispatch("get_commit_info", project_args({{"rev", head}}));
  ASSERT_TRUE(info) << info.error();
  // The ordered JSON type keeps the keys as written here, so the order of the reply's keys is
  // checked along with the values.
  EXPECT_EQ(p.o.last_reply.dump(), nlohmann::ordered_json({{"sha", head},
                                                           {"author", "bob"},
                                                           {"date", "1969-12-31T23:59:59+00:00"},
                                                           {"message", "two"},
                                                           {"branch", ""}})
                                       .dump());
  EXPECT_EQ(branch_lookups, 0);

  // What the library recorded names its branch, which is looked up once.
  replace = false;
  auto recorded_branch = p.o.dispatch("get_commit_info", project_args({{"rev", head}}));
  ASSERT_TRUE(recorded_branch) << recorded_branch.error();
  EXPECT_EQ((*recorded_branch)["branch"], "main");
  EXPECT_EQ((*recorded_branch)["message"], "third");
  // The count was still 0 after the altered run, so 1 is the lookup made by this second summary.
  EXPECT_EQ(branch_lookups, 1);
}

TEST(VornReadCommands, RefsLanesPullAndMerges) {
  EditedVornProject p;
  // Returns the whole result, so that the checks below can look at either the value or the
  // failure.
  auto resolve = [&](const std::string& rev) {
    return p.o.dispatch("resolve_ref", project_args({{"rev", rev}}));
  };
  EXPECT_EQ(*resolve(""), "");
  EXPECT_EQ(*resolve("any text"), "any text");
  // A revision and path joined by a colon become an address of the file's content. HEAD holds a2
  // in a.txt and b in b.txt, so the two addresses must differ, and a path that HEAD does not have
  // is a failure and is not echoed back like plain text.
  auto address = resolve("HEAD:a.txt");
  ASSERT_TRUE(address) << address.error();
  EXPECT_FALSE(address->get<std::string>().empty());
  EXPECT_NE(*address, *resolve("HEAD:b.txt"));
  EXPECT_FALSE(resolve("HEAD:nope.txt"));

  auto lanes = p.o.dispatch("get_lane_sets", project_args());
  ASSERT_TRUE(lanes) << lanes.error();
  EXPECT_EQ(*lanes, nullptr);  // one branch: no parent to pair with
  auto pull = p.o.dispatch("get_pull_state", project_args());
  ASSERT_TRUE(pull) << pull.error();
  EXPECT_EQ((*pull)["commits_to_pull"], 0);

  // A revision that is no merge brings nothing in and names no source.
  auto page = p.o.dispatch("get_timeline_commits", project_args());
  const std::string head = (*page)[0]["commit"]["id"];
  auto merged = p.o.dispatch("get_merge_commits", project_args({{"mergeSha", head}}));
  ASSERT_TRUE(merged) << merged.error();
  EXPECT_EQ(*merged, json::array());
  // The two merge commands treat an id that names no revision differently: this one answers with
  // an empty list, while get_merge_source_branch below fails.
  auto unknown = p.o.dispatch("get_merge_commits", project_args({{"mergeSha", "nope"}}));
  ASSERT_TRUE(unknown) << unknown.error();
  EXPECT_EQ(*unknown, json::array());
  auto source = p.o.dispatch("get_merge_source_branch", project_args({{"commitSha", head}}));
  ASSERT_TRUE(source) << source.error();
  EXPECT_EQ(*source, nullptr);
  EXPECT_FALSE(p.o.dispatch("get_merge_source_branch", project_args({{"commitSha", "nope"}})));
}

}  // namespace

namespace {

using qm2::vorn_service::ActiveOp;

// Each active operation, and the head state's incoming merge, as the status shows them.
TEST(VornReadCommands, StatusOfEachActiveOperation) {
  EditedVornProject p;
  auto page = p.o.dispatch("get_timeline_commits", project_args());
  const std::string head = (*page)[0]["commit"]["id"];
  const std::string parent = (*page)[1]["commit"]["id"];
  // With op empty the active operation is cleared, and incoming goes into the summary's
  // merge_recorded. The other two fields are the complete JSON values expected in the status.
  struct Case {
    std::optional<ActiveOp> op;
    bool incoming;
    json in_progress;
    json sides;
  };
  // Shared by all the cases, since none of them marks a file as conflicted.
  const json paths = json::array();
  // The two strings of an ActiveOp are read by its kind. A merge gives source and target branch; a
  // revert gives the reverted revision and its subject, and its sides are HEAD against the parent
  // of that revision. A sync is shown as a merge of origin/main into main, and a recorded merge
  // without any operation is shown as a merge from "incoming". Only the revert has sides.
  const std::vector<Case> cases = {
      {ActiveOp{ActiveOp::Kind::Merge, "feature", "main"},
       false,
       {{"type", "Merge"},
        {"source_branch", "feature"},
        {"target_branch", "main"},
        {"conflict_paths", paths}},
       nullptr},
      {ActiveOp{ActiveOp::Kind::Revert, head, "Fix"},
       false,
       {{"type", "Revert"},
        {"commit_sha", head},
        {"commit_subject", "Fix"},
        {"current_step", 1},
        {"total_steps", 1},
        {"conflict_paths", paths}},
       {{"ours_rev", "HEAD"}, {"theirs_rev", parent}}},
      {ActiveOp{ActiveOp::Kind::Sync, "", ""},
       false,
       {{"type", "Merge"},
        {"source_branch", "origin/main"},
        {"target_branch", "main"},
        {"conflict_paths", paths}},
       nullptr},
      {std::nullopt,
       true,
       {{"type", "Merge"},
        {"source_branch", "incoming"},
        {"target_branch", "main"},
        {"conflict_paths", paths}},
       nullptr},
  };
  for (const auto& c : cases) {
    if (c.op)
      p.service->set_active_op(*c.op);
    else
      p.service->clear_active_op();
    // Written on every pass, false as well as true, because the cases share one service and a
    // value left behind would show in the next status.
    p.service->state()->summary.modify([&](auto& s) {
      s.merge_recorded = c.incoming;
      return true;
    });
    auto status = p.o.dispatch("working_copy_status", project_args());
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ((*status)["in_progress"], c.in_progress);
    // is_merging follows the type that is reported and not the kind of the operation, so a sync
    // and a recorded merge count as merging and a revert does not.
    EXPECT_EQ((*status)["is_merging"], c.in_progress["type"] == "Merge");
    EXPECT_EQ((*status)["conflict_side_revs"], c.sides) << c.in_progress;
  }

  // With nothing active, a conflicted file alone is a stale conflict with its metadata.
  p.service->clear_active_op();
  // The last case left merge_recorded true, and the status would then report a merge instead of
  // the stale conflict.
  p.service->state()->summary.modify([](auto& s) {
    s.merge_recorded = false;
    return true;
  });
  // Changes the loaded node in place, with no conflict in the repository itself, so the stale
  // state below can come only from the service's loaded changes.
  p.service->state()->changes.modify([](auto& changes) {
    for (auto& node : changes.tree.nodes)
      if (node.path == "a.txt") {
        node.status = qm2::vcs::TreeFileStatus::conflicted;
        node.display_name = "A";
      }
    return true;
  });
  auto stale = p.o.dispatch("working_copy_status", project_args());
  ASSERT_TRUE(stale) << stale.error();
  EXPECT_EQ((*stale)["in_progress"],
            json({{"type", "Stale"}, {"conflict_paths", json::array({"a.txt"})}}));
  // The metadata is keyed by the path of the file. The display name is the one set on the node
  // above, and the object class has to be present as null, since reading a missing key of a
  // constant JSON object is not allowed.
  const json& meta = (*stale)["conflict_metadata"]["a.txt"];
  EXPECT_EQ(meta["display_name"], "A");
  EXPECT_EQ(meta["object_class"], nullptr);
  EXPECT_TRUE(meta["thumbnail_key"].is_string());
  EXPECT_EQ((*stale)["is_merging"], false);
}

// The backend is asked only while an operation is in progress; a branch status it cannot give
// leaves the sides out and fails nothing.
TEST(VornReadCommands, StatusAsksTheBackendOnlyForTheSides) {
  EditedVornProject p;
  // Both ids are read before the counting call is installed, and theirs_rev of the revert case is
  // expected to be the second one.
  auto page = p.o.dispatch("get_timeline_commits", project_args());
  const std::string head = (*page)[0]["commit"]["id"];
  const std::string parent = (*page)[1]["commit"]["id"];
  std::atomic<int> calls = 0;
  std::atomic<bool> refuse_status = false;
  qm2::vorn_backend::ScopedBackendCall counting(
      [&](vorn::EventHandler handler, vorn::VornCallGlobals globals, vorn::CallRequest request,
          const vorn::CallRunOptions& options) -> std::uint32_t {
        // Counts requests of every kind, including those refused below.
        ++calls;
        // A non-zero result without any event stands for a backend that cannot give the branch
        // status. Other requests still go through.
        if (refuse_status && std::holds_alternative<vorn::VornRepositoryStatusArgs>(request))
          return 5;
        return vorn::delegate_call(std::move(handler), std::move(globals), std::move(request),
                                   options);
      });
  struct Case {
    const char* what;
    bool reverting;
    bool refused;
    json in_progress_type;
    json sides;
    int calls;
  };
  // With nothing active the status is answered with no request at all. During a revert the branch
  // status is asked first: if that is refused, the lookup ends after one request and the sides
  // stay null. If it is given, a second request follows and the sides are filled in.
  const std::vector<Case> cases = {
      {"nothing active", false, false, "None", nullptr, 0},
      {"branch status refused", true, true, "Revert", nullptr, 1},
      {"revert", true, false, "Revert", {{"ours_rev", "HEAD"}, {"theirs_rev", parent}}, 2},
  };
  for (const auto& c : cases) {
    if (c.reverting)
      p.service->set_active_op({ActiveOp::Kind::Revert, head, "Fix"});
    else
      p.service->clear_active_op();
    refuse_status = c.refused;
    // Reset last, right before the dispatch, so that only the requests of this one status command
    // are counted.
    calls = 0;
    auto status = p.o.dispatch("working_copy_status", project_args());
    ASSERT_TRUE(status) << c.what << ": " << status.error();
    EXPECT_EQ((*status)["in_progress"]["type"], c.in_progress_type) << c.what;
    EXPECT_EQ((*status)["conflict_side_revs"], c.sides) << c.what;
    EXPECT_EQ(calls, c.calls) << c.what;
    // The branch name is expected even where no request was made or the branch status was refused,
    // so it has to come from the loaded state.
    EXPECT_EQ((*status)["branch"], "main") << c.what;
  }
}

}  // namespace

namespace {

// The viewed branch of a Vorn project resolves from the cache, the local list, then the server's
// list (given through the service's seam here), and announces the five sections.
TEST(VornViewedBranch, ResolutionOrderEventsAndFailures) {
  EditedVornProject p;
  // Stays empty when the summary has no branch name, and the assertion that follows then stops the
  // test before the id is used.
  const std::string head =
      p.service->state()->summary.get()->branch_name.empty()
          ? std::string()
          : (*p.o.dispatch("get_timeline_commits", project_args()))[0]["commit"]["id"]
                .get<std::string>();
  ASSERT_FALSE(head.empty());
  qm2::vorn_service::ServiceSeams seams;
  std::vector<qm2::vorn_backend::VornBranchEntry> server;
  // Both entries get the same id, so only the name and the latest revision tell them apart.
  auto entry = [](std::string name, std::string latest) {
    qm2::vorn_backend::VornBranchEntry e;
    e.id = std::string(32, 'a');
    e.name = std::move(name);
    e.latest = std::move(latest);
    return e;
  };
  server.push_back(entry("feature", head));
  server.push_back(entry("empty", std::string(64, '0')));
  // Answers each request with a copy of the list above and ignores the arguments, so the server's
  // list can be read without a server and never fails here.
  seams.remote_branches = [&](const std::filesystem::path&, const auto&) {
    return std::expected<std::vector<qm2::vorn_backend::VornBranchEntry>, qm2::vcs::VcsErrorKind>(
        server);
  };
  // A second service on the same repository, because the replaced branch list is handed over when
  // a service is opened. It shares the environment of the first one, but none of the first one's
  // loaded sections are passed to it.
  auto service = qm2::vorn_service::open_vorn_service(
      p.repo.root(), p.service->shared_provider()->environment(), seams);
  auto project = std::make_shared<ProjectService>();
  project->kind = ProjectKind::Vorn;
  project->vorn = std::make_shared<VornServiceAdapter>(service);
  project->root = p.repo.root();
  // From here on the dispatched commands reach the new project, so the checks look at service and
  // no longer at p.service.
  p.o.open_as(project);

  const std::vector<std::string> five = {"vcs://state/changes", "vcs://state/history",
                                         "vcs://state/tree", "vcs://state/pull_state",
                                         "vcs://state/branches"};
  // mark() comes before the dispatch so that since_opening() returns only the events of this one
  // command; otherwise the five events of an earlier choice would still be there in the checks for
  // silence.
  auto view = [&](json branch) {
    p.o.mark();
    return p.o.dispatch("set_viewed_branch", project_args({{"branch", std::move(branch)}}));
  };
  // A remote entry of the cache is passed over: the local list names main's head.
  qm2::vcs::BranchInfo remote_main;
  // The cached head is 64 letters f, unlike the real one, so the check on the viewed branch shows
  // which of the two sources was used.
  remote_main.name = "main";
  remote_main.is_remote = true;
  remote_main.head = std::string(64, 'f');
  service->state()->branches.replace(std::vector<qm2::vcs::BranchInfo>{remote_main});
  // The second call is part of the failure message, which gtest evaluates only when the assertion
  // fails, so a passing run dispatches the command once.
  ASSERT_TRUE(view("main")) << view("main").error();
  EXPECT_EQ(service->viewed_branch(), (qm2::vorn_service::ViewedBranch{"main", head}));
  EXPECT_EQ(event_names(p.o.since_opening()), five);
  // The payload is the project id as a JSON string, which is why it is compared with its quotes.
  EXPECT_EQ(p.o.since_opening()[0].payload, "\"" + kIdText + "\"");

  // One name is in the server's list without a usable revision and the other is in no list. Both
  // fail before the choice is changed, so main, chosen above, is still viewed and no event goes
  // out.
  for (const auto& [name, text] : {std::pair{"empty", "branch `empty` has no revision"},
                                   std::pair{"nope", "branch `nope` not found"}}) {
    EXPECT_EQ(view(name).error(), text);
    EXPECT_TRUE(p.o.since_opening().empty());
    EXPECT_EQ(service->viewed_branch_name(), "main");
  }
  // Found on the server only, its history cannot load here: that failure is the answer, the
  // choice stays and nothing is announced.
  auto feature = view("feature");
  ASSERT_FALSE(feature);
  EXPECT_EQ(feature.error(), "command failed (exit 34): branch not found: feature");
  EXPECT_TRUE(p.o.since_opening().empty());
  // The choice that stays is feature and not main: unlike the two failures above, this one comes
  // after the viewed branch has been set.
  EXPECT_EQ(service->viewed_branch(), (qm2::vorn_service::ViewedBranch{"feature", head}));

  // A null branch clears the choice and announces the same five sections in the same order as
  // choosing one.
  ASSERT_TRUE(view(nullptr));
  EXPECT_EQ(service->viewed_branch(), std::nullopt);
  EXPECT_EQ(event_names(p.o.since_opening()), five);
}

}  // namespace

namespace {

// The parent lane reads the service's cached parent revisions when they cover the page (or are
// shorter than a page), leaves out the branch's own revisions and filters what is left.
TEST(VornReadCommands, ParentLaneFromTheCachedRevisions) {
  EditedVornProject p;
  auto lane = [&](json extra) { return p.o.dispatch("get_parent_lane", project_args(extra)); };
  EXPECT_EQ(*lane(json::object()), json::array());  // no lane sets: no lane
  // The newest revision of the branch itself. Giving this id to one of the cached parent records
  // shows that the lane leaves it out.
  const auto own = p.service->state()->history.get()->front().commit.id;
  // Fills the cache with "parent 1" to "parent n", where the second record carries the branch's
  // own id. The other ids repeat every ten records, 1 and 11 ending in the same digit, so the
  // counts below also need records with equal ids to be kept.
  auto cache = [&](int n) {
    std::vector<qm2::vorn_backend::HistoryRecord> records;
    for (int i = 1; i <= n; ++i) {
      qm2::vorn_backend::HistoryRecord r;
      r.id = i == 2 ? own : std::string(63, 'a') + std::to_string(i % 10);
      r.message = "parent " + std::to_string(i);
      r.parent = std::string(64, '0');
      records.push_back(std::move(r));
    }
    // Stored under a key that names no branch; the lane is still expected to use these records.
    p.service->state()->store_parent_revisions("any key", std::move(records));
  };
  qm2::vcs::LaneSets sets;
  // Until the lane sets are there, the command answers with an empty lane, as checked above. The
  // repository has one branch, so main serves as its own parent here.
  sets.parent_ref = "main";
  p.service->state()->lanes.set(sets);

  // Thirty records are fewer than a page of 50, so they count as everything the parent has, and
  // skipping 40 of them leaves an empty page.
  cache(30);
  EXPECT_EQ(*lane({{"skip", 40}, {"limit", 50}}), json::array());
  auto first = lane({{"limit", 3}});
  ASSERT_TRUE(first) << first.error();
  // The branch's own revision is taken out before the limit is counted: with parent 2 gone, a
  // limit of 3 reaches as far as parent 4.
  EXPECT_EQ(messages(*first), (std::vector<std::string>{"parent 1", "parent 3", "parent 4"}));
  // The filter ignores case and the space at its start, and matches inside the message. It finds
  // parent 1 and parent 10 to 19, eleven in all, and the skip counts these matches, so ten remain.
  auto filtered = lane({{"filter", " PARENT 1"}, {"skip", 1}});
  ASSERT_TRUE(filtered) << filtered.error();
  EXPECT_EQ(messages(*filtered).front(), "parent 10");
  EXPECT_EQ(filtered->size(), 10u);  // parent 10 to 19 after parent 1
  EXPECT_EQ(*lane({{"limit", 0}}), json::array());

  // Fifty cached, a page past them: the parent branch's history is fetched (here main's own
  // revisions, all on the branch's first page, so nothing is left).
  cache(50);
  // Fifty records cover a page of 50, so the cache answers, and 49 are left once the branch's own
  // revision is out.
  EXPECT_EQ(lane({{"limit", 50}})->size(), 49u);
  // Skip 10 plus limit 50 reaches 60, past the fifty cached records. Had the cache answered, 39
  // records would have come back, so the empty page shows that the fetched history was used.
  auto fetched = lane({{"skip", 10}, {"limit", 50}});
  ASSERT_TRUE(fetched) << fetched.error();
  EXPECT_EQ(*fetched, json::array());
}

}  // namespace
