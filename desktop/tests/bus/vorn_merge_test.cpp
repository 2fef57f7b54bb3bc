// Vorn merges as the page handles them, on library-made repositories opened as the desktop
// opens a Vorn project and forked and merged through the command table: a merge concluded once
// its conflicts are settled (finalize_if_resolved), and what a merge brought in
// (get_merge_commits), its walks refused once as a server refuses a stale sign-in; a merge's
// preview, a resolution taken back, and a branch archived in place of its deletion.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <mutex>

#include <facilities/text/hex.hpp>
#include <qm2-vorn-service/service.hpp>
#include <qm2-vorn/backend/op_frame.hpp>
#include <qm2-vorn/ops/branch_info.hpp>
#include <qm2-vorn/ops/branch_list.hpp>
#include <qm2-vorn/ops/revision_queries.hpp>
#include <vorn-io/io_seam.hpp>
#include <vorn/branch_archive.hpp>
#include <vorn/call_delegation.hpp>
#include <vorn/revision_queries.hpp>

#include "front_end.hpp"
#include "vorn-grpc-server/loopback_remote.hpp"
#include "vorn_repo.hpp"
#include "vorn_service_process.hpp"

namespace desktop::test {
namespace {

namespace vb = qm2::vorn_backend;
namespace vs = qm2::vorn_service;
using nlohmann::json;
using vb::test::VornRepo;

const std::string kProject = "48484848-4848-4848-8848-484848484848";

// A repository open as the Vorn project kProject, its commands called through the table.
struct VornProject {
  VornRepo repo;
  FrontEnd fe;
  std::shared_ptr<vs::VornProjectService> service;

  // `url`, `id` and `on_server` as VornRepo takes them: a server's repository, or a name alone.
  explicit VornProject(std::shared_ptr<vb::VornEnvironment> environment = nullptr,
                       const std::string& url = "project", const std::string& id = "",
                       bool on_server = false)
      : repo(url, id, on_server) {
    commit("base.txt", "base\n", "base");
    VornProjectOpening opening;
    opening.root = repo.root();
    opening.project = *facilities::text::parse_uuid(kProject);
    opening.environment = std::move(environment);
    service = open_vorn_project(fe, opening);
  }
  void commit(const std::string& rel, const std::string& content, const std::string& message) {
    repo.write(rel, content);
    repo.stage({rel});
    repo.commit(message);
  }
  std::string head() const {
    auto status = vb::branch_info(repo.root(), "", vb::fresh_op_context(), false);
    return status ? status->revision : "";
  }
  Outcome call(const std::string& name, json extra = json::object()) {
    extra["projectId"] = kProject;
    return fe.call(name, std::move(extra));
  }
  json ok(const std::string& name, json extra = json::object()) {
    const auto out = call(name, std::move(extra));
    EXPECT_TRUE(out.ok) << name << ": " << out.value.dump();
    return out.value;
  }
  // "feature" from the base with `on_feature`, then main with `on_main`; left on main.
  void fork(const std::function<void()>& on_feature, const std::function<void()>& on_main) {
    ok("create_branch", {{"name", "feature"}, {"checkout", true}});
    on_feature();
    ok("checkout_branch", {{"name", "main"}});
    on_main();
  }
  std::vector<std::string> events_since(std::size_t first) const {
    std::vector<std::string> out;
    const auto all = fe.events->events();
    for (std::size_t i = first; i < all.size(); ++i)
      if (all[i].name != "op:progress") out.push_back(all[i].name);
    return out;
  }
};

// The backend runs of `cmd` since `mark`, as "start" and "end:<outcome>".
std::vector<std::string> runs_of(std::uint64_t mark, const std::string& cmd) {
  std::vector<std::string> out;
  for (const auto& r : records_since(mark, "vorn")) {
    if (!r.fields.contains("cmd") || r.fields.at("cmd") != cmd) continue;
    std::string ev = r.fields.at("ev");
    if (r.fields.contains("outcome")) ev += ":" + r.fields.at("outcome");
    out.push_back(std::move(ev));
  }
  return out;
}

// A hook after the revision that fails, or that counts its calls.
struct Hook final : vs::OperationHook {
  bool fails = false;
  int calls = 0;
  explicit Hook(bool fail) : fails(fail) {}
  std::expected<void, std::string> after(const std::filesystem::path&, const std::string&,
                                         const std::vector<std::string>&) override {
    ++calls;
    if (fails) return std::unexpected(std::string("promotion refused"));
    return {};
  }
};

// "feature" and main both change a.txt from the same base; the working copy is on feature
// with main merged in and a.txt in conflict (its user "ann", signed in as " Ann Lee ").
struct ConflictedMerge : VornProject {
  std::string feature_head, main_head;

  ConflictedMerge() : VornProject(signed_in()) {
    commit("a.txt", "base\n", "a");
    fork(
        [&] {
          commit("a.txt", "feature side\n", "on feature");
          feature_head = head();
        },
        [&] {
          commit("a.txt", "main side\n", "on main");
          main_head = head();
        });
    ok("checkout_branch", {{"name", "feature"}});
    EXPECT_EQ(ok("merge_branch", {{"source", "main"}, {"strategy", "merge"}})["hasConflicts"],
              true);
  }
  static std::shared_ptr<vb::VornEnvironment> signed_in() {
    auto environment = vb::new_vorn_environment();
    environment->set_identity(vb::VornUser{"ann", std::string(" Ann Lee ")}, false);
    return environment;
  }
  Outcome finalize() { return call("finalize_if_resolved"); }
  void take_ours() { ok("take_side", {{"paths", {"a.txt"}}, {"side", "Current"}}); }
};

// The reloaded history announces itself (with the pull state it counts); then the command
// announces the changes and the tree.
const std::vector<std::string> kAfterCommit = {"vcs://state/history", "vcs://state/pull_state",
                                               "vcs://state/changes", "vcs://state/tree",
                                               "vcs://state/branches"};

using VornFinalize = vb::test::BothPaths;

TEST_P(VornFinalize, AResolvedMergeIsCommittedWithItsMessageAndMetadata) {
  ConflictedMerge m;
  const vs::ActiveOp merging{vs::ActiveOp::Kind::Merge, "main", "feature"};
  ASSERT_EQ(m.service->active_op(), merging);
  // The status shows the merge, its conflict and its sides: this branch and what came in.
  const auto status = m.call("working_copy_status");
  ASSERT_TRUE(status.ok) << status.value.dump();
  EXPECT_EQ(status.value["in_progress"],
            nlohmann::ordered_json({{"type", "Merge"},
                                    {"source_branch", "main"},
                                    {"target_branch", "feature"},
                                    {"conflict_paths", json::array({"a.txt"})}}));
  EXPECT_EQ(status.value["conflict_side_revs"],
            nlohmann::ordered_json({{"ours_rev", "HEAD"}, {"theirs_rev", m.main_head}}));
  EXPECT_EQ(status.value["entries"][0]["worktree_status"], "Conflicted");

  // Still in conflict: false, nothing committed, the merge stays.
  auto mark = next_record_id();
  auto still = m.finalize();
  ASSERT_TRUE(still.ok) << still.value.dump();
  EXPECT_EQ(still.value, false);
  EXPECT_TRUE(runs_of(mark, "commit").empty());
  EXPECT_EQ(m.service->active_op(), merging);
  EXPECT_EQ(m.head(), m.feature_head);

  m.take_ours();
  const std::size_t before = m.fe.events->events().size();
  mark = next_record_id();
  auto done = m.finalize();
  ASSERT_TRUE(done.ok) << done.value.dump();
  EXPECT_EQ(done.value, true);
  EXPECT_EQ(runs_of(mark, "commit"), (std::vector<std::string>{"start", "end:ok"}));
  EXPECT_FALSE(m.service->active_op());
  EXPECT_EQ(m.events_since(before), kAfterCommit);

  // Read back from the repository: the merge revision on feature with both parents.
  const std::string merge = m.head();
  ASSERT_NE(merge, m.feature_head);
  auto info = vb::revision_info(m.repo.root(), "", merge, vb::fresh_op_context());
  ASSERT_TRUE(info) << qm2::vcs::display_vcs_error(info.error());
  EXPECT_EQ(info->parent, m.feature_head);
  EXPECT_EQ(info->merge_parent, m.main_head);
  auto meta = vb::revision_metadata(m.repo.root(), "", merge, vb::fresh_op_context());
  ASSERT_TRUE(meta) << qm2::vcs::display_vcs_error(meta.error());
  EXPECT_EQ(meta->message, "Merge main");
  EXPECT_EQ(meta->created_by, "ann");
  auto history = vs::open_vorn_service(m.repo.root())
                     ->provider()
                     .fetch_history(1, m.repo.root(), {}, std::nullopt, std::nullopt);
  ASSERT_TRUE(history && !history->empty());
  EXPECT_EQ(history->front().id, merge);
  EXPECT_EQ(history->front().committed_by, "ann");
  EXPECT_EQ(history->front().user, "Ann Lee");
  EXPECT_EQ(vb::test::read_file(m.repo.root() / "a.txt"), "feature side\n");

  // Concluded: nothing is active any more, so nothing more is asked of the backend, also while
  // the head state reports an incoming merge (which the status shows).
  m.service->state()->summary.modify([](auto& s) {
    s.merge_recorded = true;
    return true;
  });
  const auto incoming = m.call("working_copy_status");
  ASSERT_TRUE(incoming.ok) << incoming.value.dump();
  EXPECT_EQ(incoming.value["in_progress"]["source_branch"], "incoming");
  mark = next_record_id();
  auto again = m.finalize();
  ASSERT_TRUE(again.ok) << again.value.dump();
  EXPECT_EQ(again.value, false);
  EXPECT_TRUE(records_since(mark, "vorn").empty());
}

INSTANTIATE_TEST_SUITE_P(InProcessAndDelegated, VornFinalize, ::testing::Bool(),
                         vb::test::path_name);

// The disk fills while the revision is written: the store is still flushed, the run is logged
// as failed and the merge stays to be concluded again.
TEST(VornFinalizeFailures, AFailedCommitKeepsTheMergeAndTheStoreIsFlushed) {
  ConflictedMerge m;
  m.take_ours();
  vorn::io::IoSeam seam;
  m.service->set_operation_hold([&]() -> std::shared_ptr<void> {
    seam.fail(vorn::io::IoFault{vorn::io::IoOp::Write, {}, ENOSPC});
    return std::shared_ptr<void>(nullptr, [&](void*) { seam.clear_faults(); });
  });
  const auto mark = next_record_id();
  auto failed = m.finalize();
  EXPECT_FALSE(failed.ok);
  ASSERT_TRUE(failed.value.is_string()) << failed.value.dump();
  EXPECT_FALSE(failed.value.get<std::string>().empty());
  const auto commit = runs_of(mark, "commit");
  ASSERT_EQ(commit.size(), 2u);
  EXPECT_TRUE(commit[1].starts_with("end:") && commit[1] != "end:ok") << commit[1];
  EXPECT_EQ(runs_of(mark, "storage-flush").front(), "start");
  EXPECT_EQ(m.service->active_op(), (vs::ActiveOp{vs::ActiveOp::Kind::Merge, "main", "feature"}));
  EXPECT_EQ(m.head(), m.feature_head);

  // With room again the same merge concludes.
  m.service->set_operation_hold(nullptr);
  auto done = m.finalize();
  ASSERT_TRUE(done.ok) << done.value.dump();
  EXPECT_EQ(done.value, true);
  EXPECT_NE(m.head(), m.feature_head);
}

// A merge started while the revision is written is not the one concluded: it stays active,
// and the revision carries the message of the merge read before it.
TEST(VornFinalizeFailures, AMergeStartedMeanwhileStaysActive) {
  ConflictedMerge m;
  m.take_ours();
  const vs::ActiveOp started{vs::ActiveOp::Kind::Merge, "other", "feature"};
  m.service->set_operation_hold([&]() -> std::shared_ptr<void> {
    m.service->set_active_op(started);
    return nullptr;
  });
  auto done = m.finalize();
  m.service->set_operation_hold(nullptr);
  ASSERT_TRUE(done.ok) << done.value.dump();
  EXPECT_EQ(done.value, true);
  EXPECT_EQ(m.service->active_op(), started);
  const std::string merge = m.head();
  ASSERT_NE(merge, m.feature_head);
  auto meta = vb::revision_metadata(m.repo.root(), "", merge, vb::fresh_op_context());
  ASSERT_TRUE(meta) << qm2::vcs::display_vcs_error(meta.error());
  EXPECT_EQ(meta->message, "Merge main");
}

// A hook that fails after the revision skips the hooks after it; the caches are reloaded and
// the page told all the same.
TEST(VornFinalizeFailures, AFailingHookStopsNeitherTheReloadNorTheEvents) {
  ConflictedMerge m;
  m.take_ours();
  auto failing = std::make_shared<Hook>(true);
  auto later = std::make_shared<Hook>(false);
  m.service->register_operation_hook(failing);
  m.service->register_operation_hook(later);
  const std::size_t before = m.fe.events->events().size();
  auto done = m.finalize();
  ASSERT_TRUE(done.ok) << done.value.dump();
  EXPECT_EQ(done.value, true);
  EXPECT_EQ(failing->calls, 1);
  EXPECT_EQ(later->calls, 0);
  EXPECT_EQ(m.events_since(before), kAfterCommit);
  // The reloaded status: nothing in conflict, nothing in progress.
  const auto status = m.call("working_copy_status");
  ASSERT_TRUE(status.ok) << status.value.dump();
  EXPECT_EQ(status.value["in_progress"], json({{"type", "None"}}));
  for (const auto& e : status.value["entries"]) EXPECT_NE(e["worktree_status"], "Conflicted") << e;
  auto history = m.service->state()->history.get();
  ASSERT_TRUE(history && !history->empty());
  EXPECT_EQ(history->front().commit.id, m.head());
}

std::vector<std::string> messages(const json& page) {
  std::vector<std::string> out;
  for (const auto& item : page) out.push_back(item["commit"]["message"].get<std::string>());
  return out;
}

bool logged(std::uint64_t mark, const std::string& message) {
  for (const auto& r : records_since(mark, "app"))
    if (r.message == message) return true;
  return false;
}

// main: "base", then "on main"; "feature" from base: `feature_revisions` revisions "f1",
// "f2", ...; feature merged into main through the command table. The copy is on main.
struct MergedBranch : VornProject {
  std::string merge;

  explicit MergedBranch(int feature_revisions) {
    fork(
        [&] {
          for (int i = 1; i <= feature_revisions; ++i)
            commit("f.txt", std::to_string(i), "f" + std::to_string(i));
        },
        [&] { commit("m.txt", "m", "on main"); });
    EXPECT_EQ(ok("merge_branch", {{"source", "feature"}, {"strategy", "merge"}})["hasConflicts"],
              false);
    merge = head();
  }
  Outcome expand(json extra = json::object()) {
    extra["mergeSha"] = merge;
    return call("get_merge_commits", std::move(extra));
  }
};

// Both sides are walked back at most 500 revisions, the first parent's first; what only the
// merged side holds is paged in its walk's order.
TEST(VornMergeExpansion, BothSidesAreWalkedAndTheMergedSideIsPaged) {
  MergedBranch m(12);
  const std::string parent = m.ok("get_timeline_commits")[1]["commit"]["id"];
  std::mutex mu;
  std::vector<std::pair<std::string, std::uint32_t>> walks;
  vb::ScopedBackendCall recording([&](vorn::EventHandler handler, vorn::VornCallGlobals globals,
                                      vorn::CallRequest request,
                                      const vorn::CallRunOptions& options) -> std::uint32_t {
    if (const auto* walk = std::get_if<vorn::VornRevisionHistoryArgs>(&request)) {
      std::lock_guard lock(mu);
      walks.emplace_back(walk->revision, walk->length);
    }
    return vorn::delegate_call(std::move(handler), std::move(globals), std::move(request), options);
  });
  const auto all = m.expand();
  ASSERT_TRUE(all.ok) << all.value.dump();
  std::vector<std::string> brought;
  for (int i = 12; i >= 1; --i) brought.push_back("f" + std::to_string(i));
  EXPECT_EQ(messages(all.value), brought);
  for (const auto& item : all.value) EXPECT_EQ(item["tags"], json::array());
  ASSERT_EQ(walks.size(), 2u);
  EXPECT_EQ(walks[0], std::pair(parent, 500u));
  EXPECT_EQ(walks[1], std::pair(all.value[0]["commit"]["id"].get<std::string>(), 500u));

  const auto last = m.expand({{"skip", 10}});
  ASSERT_TRUE(last.ok) << last.value.dump();
  EXPECT_EQ(messages(last.value), (std::vector<std::string>{"f2", "f1"}));
  const auto first = m.expand({{"limit", 3}});
  ASSERT_TRUE(first.ok) << first.value.dump();
  EXPECT_EQ(messages(first.value), (std::vector<std::string>{"f12", "f11", "f10"}));
  const auto past = m.expand({{"skip", 4294967295u}});
  ASSERT_TRUE(past.ok) << past.value.dump();
  EXPECT_EQ(past.value, json::array());

  // Not a merge, or not a revision at all: nothing, the latter noted for debugging.
  auto mark = next_record_id();
  auto plain =
      m.call("get_merge_commits", {{"mergeSha", all.value[0]["commit"]["id"].get<std::string>()}});
  ASSERT_TRUE(plain.ok) << plain.value.dump();
  EXPECT_EQ(plain.value, json::array());
  EXPECT_FALSE(logged(mark, "merge expansion: revision not resolvable"));
  auto unknown = m.call("get_merge_commits", {{"mergeSha", std::string(64, 'e')}});
  ASSERT_TRUE(unknown.ok) << unknown.value.dump();
  EXPECT_EQ(unknown.value, json::array());
  EXPECT_TRUE(logged(mark, "merge expansion: revision not resolvable"));
}

// A refused walk asks the service's sign-in hook once; only a repaired sign-in walks again.
TEST(VornMergeExpansion, ARefusedWalkIsRetriedOnceAfterARepairedSignIn) {
  MergedBranch m(2);
  const auto fine = m.expand();
  ASSERT_TRUE(fine.ok) << fine.value.dump();
  ASSERT_EQ(messages(fine.value), (std::vector<std::string>{"f2", "f1"}));

  // The next `refusals` walks are refused as a server refuses a stale sign-in.
  std::atomic<int> refusals = 0;
  vb::ScopedBackendCall refusing([&](vorn::EventHandler handler, vorn::VornCallGlobals globals,
                                     vorn::CallRequest request,
                                     const vorn::CallRunOptions& options) -> std::uint32_t {
    if (std::holds_alternative<vorn::VornRevisionHistoryArgs>(request) && refusals > 0) {
      --refusals;
      return 16;
    }
    return vorn::delegate_call(std::move(handler), std::move(globals), std::move(request), options);
  });
  struct Case {
    const char* what;
    bool hook;
    qm2::vorn_service::AuthHook::result_type answer;
    int refusals;
    bool answered;
  };
  const Case cases[] = {
      {"no hook", false, {}, 1, false},
      {"repaired", true, {}, 1, true},
      {"not repaired", true, std::unexpected(std::string("no token")), 1, false},
      {"refused again", true, {}, 2, false},
  };
  for (const auto& c : cases) {
    std::vector<bool> asked;
    if (c.hook) {
      m.service->set_auth_hook(std::make_shared<const qm2::vorn_service::AuthHook>(
          [&asked, answer = c.answer](bool retry) {
            asked.push_back(retry);
            return answer;
          }));
    } else {
      m.service->set_auth_hook(nullptr);
    }
    refusals = c.refusals;
    const auto mark = next_record_id();
    const auto out = m.expand();
    EXPECT_EQ(refusals, 0) << c.what;
    EXPECT_EQ(asked, c.hook ? std::vector<bool>{true} : std::vector<bool>{}) << c.what;
    if (c.answered) {
      ASSERT_TRUE(out.ok) << c.what << ": " << out.value.dump();
      EXPECT_EQ(out.value, fine.value) << c.what;
      EXPECT_FALSE(logged(mark, "merge expansion: could not resolve a side of the merge"));
    } else {
      EXPECT_FALSE(out.ok) << c.what;
      EXPECT_EQ(out.value, "command failed (exit 16): vorn op failed (status 16)") << c.what;
      EXPECT_TRUE(logged(mark, "merge expansion: could not resolve a side of the merge")) << c.what;
    }
  }
}

// What a merge of feature into main would bring: feature added one file, removed one and changed
// two that main changed as well, a text whose sides touch other lines (to merge) and a picture
// (a likely conflict).
TEST(VornMergePreview, CountsEachSidesChangesSinceTheirBase) {
  vorn::testing::LoopbackRemote remote;
  VornProject p(nullptr, remote.address() + "/team/project", "4d4d4d4d4d4d4d4d4d4d4d4d4d4d4d4d");
  p.commit("a.txt", "a\n2\n3\n4\n5\n", "a");
  p.commit("pic.png", "png", "pic");
  p.commit("gone.txt", "gone\n", "gone");
  p.fork(
      [&] {
        p.repo.write("a.txt", "a feature\n2\n3\n4\n5\n");
        p.repo.write("pic.png", "png feature");
        p.repo.write("new.txt", "new\n");
        p.repo.remove("gone.txt");
        p.repo.stage({"a.txt", "pic.png", "new.txt", "gone.txt"});
        p.repo.commit("on feature");
      },
      [&] {
        p.repo.write("a.txt", "a\n2\n3\n4\n5 main\n");
        p.repo.write("pic.png", "png main");
        p.repo.stage({"a.txt", "pic.png"});
        p.repo.commit("on main");
      });
  const auto mark = next_record_id();
  const std::size_t before = p.fe.events->events().size();
  const auto preview = p.call("get_merge_preview", {{"source", "feature"}});
  ASSERT_TRUE(preview.ok) << preview.value.dump();
  EXPECT_EQ(preview.value.dump(), R"({"modified":2,"added":1,"deleted":1,"renamed":0,"to_merge":1,)"
                                  R"("potential_conflicts":1,"staged_paths":[]})");
  // Up to date the other way round: main's changes are feature's incoming ones.
  const auto back = p.call("get_merge_preview", {{"source", "main"}});
  ASSERT_TRUE(back.ok) << back.value.dump();
  EXPECT_EQ(back.value["modified"], 0);
  const auto unknown = p.call("get_merge_preview", {{"source", "nope"}});
  EXPECT_FALSE(unknown.ok);
  ASSERT_TRUE(unknown.value.is_string());
  EXPECT_EQ(json::parse(unknown.value.get<std::string>())["message"], "branch `nope` not found");
  // A read: no operation, no state event.
  EXPECT_TRUE(p.events_since(before).empty());
  EXPECT_TRUE(runs_of(mark, "merge-start").empty());
}

// The preview counts as likely conflicts the texts the merge then leaves conflicted: both sides
// changed line 5 of one file; the sides of another touched lines apart, which merges, and one
// file came to the same text on both sides.
TEST(VornMergePreview, ATextBothSidesChangedAlikeIsAConflictAsTheMergeFindsIt) {
  VornProject p;
  const std::string lines = "1\n2\n3\n4\n5\n6\n";
  p.commit("clash.txt", lines, "clash");
  p.commit("apart.txt", lines, "apart");
  p.commit("same.txt", lines, "same");
  const auto side = [&](const std::string& clash, const std::string& apart) {
    p.repo.write("clash.txt", clash);
    p.repo.write("apart.txt", apart);
    p.repo.write("same.txt", "1\n2\n3 both\n4\n5\n6\n");
    p.repo.stage({"clash.txt", "apart.txt", "same.txt"});
    p.repo.commit("one side");
  };
  p.fork([&] { side("1\n2\n3\n4\n5 feature\n6\n", "1 feature\n2\n3\n4\n5\n6\n"); },
         [&] { side("1\n2\n3\n4\n5 main\n6\n", "1\n2\n3\n4\n5\n6 main\n"); });
  const auto preview = p.call("get_merge_preview", {{"source", "feature"}});
  ASSERT_TRUE(preview.ok) << preview.value.dump();
  EXPECT_EQ(preview.value["potential_conflicts"], 1) << preview.value.dump();
  EXPECT_EQ(preview.value["to_merge"], 2) << preview.value.dump();

  const auto merged = p.call("merge_branch", {{"source", "feature"}, {"strategy", "merge"}});
  ASSERT_TRUE(merged.ok) << merged.value.dump();
  EXPECT_EQ(merged.value["hasConflicts"], true);
  const auto status = p.ok("working_copy_status");
  EXPECT_EQ(status["in_progress"]["conflict_paths"], json::array({"clash.txt"})) << status.dump();
}

// A settled conflict is taken back: conflicted again, so the merge cannot be concluded yet.
TEST(VornUnresolve, ASettledConflictIsConflictedAgain) {
  ConflictedMerge m;
  m.take_ours();
  const auto conflicted = [&] {
    return m.ok("working_copy_status")["in_progress"]["conflict_paths"];
  };
  EXPECT_EQ(conflicted(), json::array());
  const std::size_t before = m.fe.events->events().size();
  EXPECT_EQ(m.ok("mark_unresolved", {{"paths", {"a.txt"}}, {"blobsByPath", nullptr}}), nullptr);
  EXPECT_EQ(conflicted(), json::array({"a.txt"}));
  const auto seen = m.events_since(before);
  EXPECT_NE(std::find(seen.begin(), seen.end(), "vcs://state/changes"), seen.end());
  EXPECT_EQ(m.finalize().value, false);

  // Settled again, the merge concludes.
  m.take_ours();
  EXPECT_EQ(m.finalize().value, true);

  // Nothing in progress: the library's refusal is the answer.
  VornProject idle;
  const auto refused = idle.call("mark_unresolved", {{"paths", {"base.txt"}}});
  EXPECT_FALSE(refused.ok);
  EXPECT_TRUE(refused.value.is_string() && !refused.value.get<std::string>().empty())
      << refused.value.dump();
}

// An abort puts every file back: a change the merge did not bring refuses it, as the record
// the page tells apart from other failures, and nothing moves; without that change the merge
// goes and its views are announced.
TEST(VornAbortInProgress, AChangeOutsideTheMergeRefusesItThenTheMergeGoes) {
  // main brings a new file and an edit besides the conflict: both are the merge's own.
  VornProject m(ConflictedMerge::signed_in());
  m.commit("a.txt", "base\n", "a");
  m.commit("b.txt", "b\n", "b");
  m.fork([&] { m.commit("a.txt", "feature side\n", "on feature"); },
         [&] {
           m.commit("a.txt", "main side\n", "on main");
           m.commit("b.txt", "b from main\n", "b on main");
           m.commit("c.txt", "c\n", "c on main");
         });
  m.ok("checkout_branch", {{"name", "feature"}});
  ASSERT_EQ(m.ok("merge_branch", {{"source", "main"}, {"strategy", "merge"}})["hasConflicts"],
            true);
  ASSERT_EQ(m.repo.read("c.txt"), "c\n");
  m.repo.write("base.txt", "edited while merging\n");
  std::size_t before = m.fe.events->events().size();
  auto mark = next_record_id();
  const auto refused = m.call("abort_in_progress");
  ASSERT_FALSE(refused.ok);
  EXPECT_EQ(refused.value,
            nlohmann::ordered_json(
                {{"type", "abortBlocked"},
                 {"message",
                  "Abort blocked \u2014 working copy has changes that would be lost: Aborting "
                  "would discard uncommitted changes that are not part of this merge. Commit or "
                  "revert them first, then abort."}}));
  EXPECT_TRUE(runs_of(mark, "merge-abort").empty());
  // The command log names the refusal as such.
  std::vector<std::string> logged_errors;
  for (const auto& r : records_since(mark, "app"))
    if (r.fields.contains("cmd") && r.fields.at("cmd") == "abort_in_progress" &&
        r.fields.contains("error"))
      logged_errors.push_back(r.fields.at("error"));
  EXPECT_EQ(logged_errors, std::vector<std::string>{"abort blocked: " +
                                                    refused.value["message"].get<std::string>()});
  EXPECT_TRUE(m.events_since(before).empty());
  EXPECT_EQ(m.repo.read("base.txt"), "edited while merging\n");
  EXPECT_EQ(m.ok("working_copy_status")["in_progress"]["conflict_paths"], json::array({"a.txt"}));

  // Only the merge's own files changed: it is aborted, and the working copy is feature's.
  m.repo.write("base.txt", "base\n");
  before = m.fe.events->events().size();
  mark = next_record_id();
  const auto aborted = m.call("abort_in_progress");
  ASSERT_TRUE(aborted.ok) << aborted.value.dump();
  EXPECT_EQ(aborted.value, nullptr);
  EXPECT_EQ(runs_of(mark, "merge-abort"), (std::vector<std::string>{"start", "end:ok"}));
  EXPECT_EQ(m.repo.read("a.txt"), "feature side\n");
  EXPECT_EQ(m.repo.read("b.txt"), "b\n");
  EXPECT_FALSE(std::filesystem::exists(m.repo.root() / "c.txt"));
  const auto seen = m.events_since(before);
  for (const char* section : {"vcs://state/changes", "vcs://state/tree"})
    EXPECT_NE(std::find(seen.begin(), seen.end(), section), seen.end()) << section;

  // Nothing in progress any more: the library's refusal, as {type "other", message}.
  const auto idle = m.call("abort_in_progress");
  ASSERT_FALSE(idle.ok);
  EXPECT_EQ(idle.value["type"], "other");
  EXPECT_NE(idle.value["message"].get<std::string>().find("No merge is in progress"),
            std::string::npos)
      << idle.value.dump();
  bool logged_as_is = false;
  for (const auto& r : records_since(mark, "app"))
    logged_as_is |= r.fields.contains("error") && r.fields.at("error") == idle.value["message"];
  EXPECT_TRUE(logged_as_is);
}

// After the abort the branch list is reloaded (a list emptied beforehand comes back) and the
// page is told the changes, then the tree; a view that cannot be reloaded fails the command.
TEST(VornAbortInProgress, ReloadsTheBranchesAndAnnouncesChangesThenTree) {
  ConflictedMerge m;
  m.service->state()->branches.set({});
  const auto before = m.fe.events->events().size();
  const auto mark = next_record_id();
  const auto aborted = m.call("abort_in_progress");
  ASSERT_TRUE(aborted.ok) << aborted.value.dump();
  EXPECT_EQ(m.repo.read("a.txt"), "feature side\n");
  // The branch reload, and the history's own listing while the list was empty.
  const auto listings = runs_of(mark, "branch-list");
  EXPECT_FALSE(listings.empty());
  EXPECT_EQ(std::count(listings.begin(), listings.end(), "end:ok"), listings.size() / 2);
  const auto cached = m.service->state()->branches.get();
  ASSERT_TRUE(cached);
  std::vector<std::string> names;
  for (const auto& b : *cached) names.push_back(b.name);
  EXPECT_EQ(names, (std::vector<std::string>{"feature", "main"}));
  const auto seen = m.events_since(before);
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(seen.end() - 2, seen.end()),
            (std::vector<std::string>{"vcs://state/changes", "vcs://state/tree"}));
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "vcs://state/tree"), 1);
}

// What the merge brought leaves the tree the page lists; the branch list is read again after the
// three views, and when it cannot be read the abort still answers done.
TEST(VornAbortInProgress, TheTreeLosesWhatTheMergeAddedAndABranchListFailureFailsNothing) {
  VornProject m(ConflictedMerge::signed_in());
  m.commit("a.txt", "base\n", "a");
  m.fork([&] { m.commit("a.txt", "feature side\n", "on feature"); },
         [&] {
           m.commit("a.txt", "main side\n", "on main");
           m.commit("c.txt", "c\n", "c on main");
         });
  m.ok("checkout_branch", {{"name", "feature"}});
  ASSERT_EQ(m.ok("merge_branch", {{"source", "main"}, {"strategy", "merge"}})["hasConflicts"],
            true);
  auto listed = [&] {
    std::vector<std::string> names;
    for (const auto& node : m.ok("get_folder_children", {{"path", ""}}))
      names.push_back(node["name"]);
    std::sort(names.begin(), names.end());
    return names;
  };
  ASSERT_EQ(listed(), (std::vector<std::string>{"a.txt", "base.txt", "c.txt"}));
  const auto root = m.repo.root();
  const auto mark = next_record_id();
  vorn::io::IoSeam seam;
  // Once the branch list has begun (after the abort and the three views, the history's own
  // look at the local heads among them), its records cannot be read.
  std::atomic<bool> listing{false};
  seam.fail_when([&](const vorn::io::IoCall& c) -> std::optional<int> {
    if (c.op != vorn::io::IoOp::OpenRead ||
        c.path.string().find("/mutable/index/") == std::string::npos)
      return std::nullopt;
    if (!listing) {
      const auto runs = runs_of(mark, "branch-list");
      listing = std::count(runs.begin(), runs.end(), "start") >= 2;
    }
    return listing ? std::optional<int>(EIO) : std::nullopt;
  });
  const auto aborted = m.call("abort_in_progress");
  seam.clear_faults();
  ASSERT_TRUE(aborted.ok) << aborted.value.dump();
  EXPECT_EQ(runs_of(mark, "merge-abort"), (std::vector<std::string>{"start", "end:ok"}));
  const auto listings = runs_of(mark, "branch-list");
  EXPECT_EQ(listings, (std::vector<std::string>{"start", "end:ok", "start", "end:error"}));
  EXPECT_FALSE(std::filesystem::exists(root / "c.txt"));
  EXPECT_EQ(listed(), (std::vector<std::string>{"a.txt", "base.txt"}));
}

TEST(VornAbortInProgress, AFailedReloadFailsTheCommandAfterTheAbort) {
  ConflictedMerge m;
  const auto root = m.repo.root();
  vorn::io::IoSeam seam;
  // Once the abort has put the files back, listing the working copy's top folder fails: the
  // changes cannot be reloaded.
  std::atomic<bool> restored{false};
  seam.fail_when([&](const vorn::io::IoCall& c) -> std::optional<int> {
    const bool to_a = c.path == root / "a.txt" || c.target == root / "a.txt";
    if (to_a && (c.op == vorn::io::IoOp::Write || c.op == vorn::io::IoOp::Rename ||
                 c.op == vorn::io::IoOp::OpenWrite))
      restored = true;
    if (restored && c.op == vorn::io::IoOp::ReadDir && c.path == root) return EIO;
    return std::nullopt;
  });
  const auto before = m.fe.events->events().size();
  const auto mark = next_record_id();
  const auto failed = m.call("abort_in_progress");
  seam.clear_faults();
  ASSERT_FALSE(failed.ok);
  EXPECT_EQ(runs_of(mark, "merge-abort"), (std::vector<std::string>{"start", "end:ok"}));
  EXPECT_EQ(failed.value["type"], "other") << failed.value.dump();
  EXPECT_NE(failed.value["message"].get<std::string>().find("Input/output error"),
            std::string::npos)
      << failed.value.dump();
  EXPECT_EQ(m.repo.read("a.txt"), "feature side\n");
  const auto seen = m.events_since(before);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "vcs://state/tree"), 0);
}

std::vector<std::string> branch_names(VornProject& p) {
  std::vector<std::string> names;
  for (const auto& b : p.ok("list_branches")) names.push_back(b["name"]);
  return names;
}

Outcome delete_branch(VornProject& p, const std::string& name, bool local, bool remote) {
  return p.call(
      "delete_branch",
      {{"name", name}, {"deleteLocal", local}, {"deleteRemote", remote}, {"force", true}});
}

// A Vorn branch is archived, never deleted, whichever side the page asks for.
TEST(VornBranchArchive, TheBranchIsArchivedAndTheListReloaded) {
  VornProject p;
  p.ok("create_branch", {{"name", "old"}, {"checkout", false}});
  ASSERT_EQ(branch_names(p), (std::vector<std::string>{"main", "old"}));
  auto mark = next_record_id();
  EXPECT_TRUE(delete_branch(p, "old", false, false).ok);
  EXPECT_TRUE(runs_of(mark, "branch-archive").empty());

  const std::size_t before = p.fe.events->events().size();
  mark = next_record_id();
  const auto archived = delete_branch(p, "old", false, true);
  ASSERT_TRUE(archived.ok) << archived.value.dump();
  EXPECT_EQ(archived.value, nullptr);
  EXPECT_EQ(runs_of(mark, "branch-archive"), (std::vector<std::string>{"start", "end:ok"}));
  EXPECT_TRUE(runs_of(mark, "branch-archive-offline").empty());
  EXPECT_EQ(runs_of(mark, "storage-flush").size(), 2u);
  EXPECT_EQ(p.events_since(before), std::vector<std::string>{"vcs://state/branches"});
  EXPECT_EQ(branch_names(p), std::vector<std::string>{"main"});

  // The checked-out branch is refused and stays.
  const auto current = delete_branch(p, "main", true, false);
  EXPECT_FALSE(current.ok);
  EXPECT_TRUE(current.value.get<std::string>().starts_with("Cannot delete the current branch"))
      << current.value.dump();
  EXPECT_EQ(branch_names(p), std::vector<std::string>{"main"});
}

// A server that cannot be reached leaves a remote delete the local archive: it stands, and a
// branch that this copy does not hold counts as archived. The online archive is answered as a
// dropped connection answers it.
TEST(VornBranchArchive, WithoutTheServerTheLocalArchiveStands) {
  VornProject p;
  p.ok("create_branch", {{"name", "old"}, {"checkout", false}});
  vb::ScopedBackendCall disconnected([](vorn::EventHandler handler, vorn::VornCallGlobals globals,
                                        vorn::CallRequest request,
                                        const vorn::CallRunOptions& options) -> std::uint32_t {
    if (std::holds_alternative<vorn::VornBranchArchiveArgs>(request) && !globals.offline) return 6;
    return vorn::delegate_call(std::move(handler), std::move(globals), std::move(request), options);
  });
  const std::size_t before = p.fe.events->events().size();
  auto mark = next_record_id();
  const auto archived = delete_branch(p, "old", true, true);
  ASSERT_TRUE(archived.ok) << archived.value.dump();
  const auto online = runs_of(mark, "branch-archive");
  ASSERT_EQ(online.size(), 2u);
  EXPECT_NE(online[1], "end:ok");
  EXPECT_EQ(runs_of(mark, "branch-archive-offline"), (std::vector<std::string>{"start", "end:ok"}));
  EXPECT_EQ(runs_of(mark, "storage-flush").size(), 4u);  // two flushes, start and end each
  bool noted = false;
  for (const auto& r : records_since(mark, "app"))
    noted |=
        r.message == "vorn branch archive could not reach the server; confirming the local archive";
  EXPECT_TRUE(noted);
  EXPECT_EQ(p.events_since(before), std::vector<std::string>{"vcs://state/branches"});
  EXPECT_EQ(branch_names(p), std::vector<std::string>{"main"});

  mark = next_record_id();
  const auto unknown = delete_branch(p, "nope", false, true);
  EXPECT_TRUE(unknown.ok) << unknown.value.dump();
  const auto offline = runs_of(mark, "branch-archive-offline");
  ASSERT_EQ(offline.size(), 2u);
  EXPECT_NE(offline[1], "end:ok");
}

// The local names of the copy's branches, as a new look at the repository finds them.
std::vector<std::string> local_branch_names(const VornProject& p) {
  auto listed = vb::branch_list(p.repo.root(), "", vb::fresh_op_context());
  EXPECT_TRUE(listed) << qm2::vcs::display_vcs_error(listed.error());
  std::vector<std::string> names;
  if (listed)
    for (const auto& e : *listed) names.push_back(e.name);
  std::sort(names.begin(), names.end());
  return names;
}

constexpr const char* kServedId = "4f4f4f4f4f4f4f4f4f4f4f4f4f4f4f4f";

vorn::testing::LoopbackRemote::Id id_of_hex(const std::string& hex) {
  vorn::testing::LoopbackRemote::Id id{};
  EXPECT_TRUE(facilities::text::hex_decode_into(hex, id)) << hex;
  return id;
}

// The names of the branches the server holds and has not deleted, by the ids this copy gave.
std::vector<std::string> held_on_server(vorn::testing::LoopbackRemote& remote,
                                        const std::map<std::string, std::string>& ids) {
  const auto partition = vorn::testing::partition_of(id_of_hex(kServedId));
  std::vector<std::string> names;
  for (const auto& [name, id] : ids)
    if (auto b = remote.branch(partition, id_of_hex(id)); b && !b->deleted) names.push_back(name);
  return names;
}

// A local delete stays in this copy: it sends the server nothing, answers null and the branch
// is gone here while the server keeps it. A remote delete still archives it on the server.
TEST(VornBranchArchive, ALocalDeleteSendsTheServerNothing) {
  vorn::testing::LoopbackRemote remote;
  VornProject p(nullptr, remote.address() + "/team/project", kServedId, true);
  // Each branch pushed, so that the server holds it.
  p.repo.push();
  for (const char* name : {"here", "there"}) {
    p.ok("create_branch", {{"name", name}, {"checkout", true}});
    p.repo.push();
  }
  p.ok("checkout_branch", {{"name", "main"}});
  std::map<std::string, std::string> ids;
  auto listed = vb::branch_list(p.repo.root(), "", vb::fresh_op_context());
  ASSERT_TRUE(listed) << qm2::vcs::display_vcs_error(listed.error());
  for (const auto& e : *listed) ids[e.name] = e.id;
  ASSERT_EQ(held_on_server(remote, ids), (std::vector<std::string>{"here", "main", "there"}));

  const std::size_t before = p.fe.events->events().size();
  const std::size_t sent = remote.server().calls().size();
  const auto local = delete_branch(p, "here", true, false);
  const std::size_t asked = remote.server().calls().size() - sent;
  ASSERT_TRUE(local.ok) << local.value.dump();
  EXPECT_EQ(local.value, nullptr);
  EXPECT_EQ(asked, 0u) << "a local delete sent the server " << asked << " calls";
  EXPECT_EQ(p.events_since(before), std::vector<std::string>{"vcs://state/branches"});
  EXPECT_EQ(local_branch_names(p), (std::vector<std::string>{"main", "there"}));
  EXPECT_EQ(held_on_server(remote, ids), (std::vector<std::string>{"here", "main", "there"}));

  const std::string branch_delete = vorn::testing::LoopbackRemote::kRevision + "BranchDelete";
  const std::size_t deletes = remote.server().calls(branch_delete).size();
  const auto both = delete_branch(p, "there", true, true);
  ASSERT_TRUE(both.ok) << both.value.dump();
  EXPECT_EQ(remote.server().calls(branch_delete).size(), deletes + 1);
  EXPECT_EQ(local_branch_names(p), std::vector<std::string>{"main"});
  EXPECT_EQ(held_on_server(remote, ids), (std::vector<std::string>{"here", "main"}));
}

}  // namespace
}  // namespace desktop::test
