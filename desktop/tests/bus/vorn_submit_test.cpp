// The submit and the Vorn commit and push as the page calls them: a library-made repository on
// the stateful loopback remote, in this process and through the real vorn-service process.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>

#include <facilities/text/hex.hpp>
#include <qm2-vorn-service/hooks.hpp>
#include <qm2-vorn/backend/call_globals.hpp>
#include <qm2-vorn/ops/branch_info.hpp>
#include <qm2-vorn/ops/revision_queries.hpp>
#include <qm2-vorn/ops/sync.hpp>

#include "desktop/vorn_thumbnail_promotion.hpp"
#include "quic_test_server/server.hpp"
#include "thumbnail_cache_file.hpp"
#include "vorn-grpc-server/loopback_remote.hpp"
#include "vorn/revision/v1/revision.pb.h"
#include "vorn_bus_project.hpp"
#include "vorn_service_process.hpp"

namespace desktop::test {
namespace {

namespace fm = qm2::file_metadata;
using nlohmann::json;
using qm2::vorn_backend::test::VornRepo;

const std::string kSubmitProject = "77777777-7777-4777-8777-777777777777";

std::shared_ptr<qm2::vorn_service::VornProjectService> open_submit_project(FrontEnd& fe,
                                                                           const VornRepo& repo) {
  return open_bus_vorn_project(fe, repo, kSubmitProject);
}

json paths_selection(std::vector<std::string> paths) {
  return {{"mode", "paths"}, {"paths", std::move(paths)}};
}

std::string revision_of(const VornRepo& repo) {
  auto status =
      qm2::vorn_backend::branch_info(repo.root(), "", qm2::vorn_backend::fresh_op_context(), false);
  return status ? status->revision : "";
}

// The cache with a trigger that keeps a copy of every row written to "pending_promotions".
struct ThumbnailCache : ThumbnailCacheFile {
  std::shared_ptr<fm::MetadataProvider> cache = open_cache();
  ThumbnailCache() {
    sql("CREATE TABLE seen_promotions (commit_id TEXT, staged_paths TEXT); "
        "CREATE TRIGGER keep_promotion AFTER INSERT ON pending_promotions BEGIN "
        "INSERT INTO seen_promotions VALUES (NEW.commit_id, NEW.staged_paths); END;");
  }
};

using Seen = SeenEvents;
Seen seen(const FrontEnd& fe) { return seen_events(fe); }

using VornSubmitCommand = qm2::vorn_backend::test::BothPaths;

// The road of one submit with the remote's fragments served over QUIC (the environment names
// the QUIC server as storage; revisions stay on gRPC). The server is up before the delegated
// path's service process starts, so that process trusts its certificates too.
class VornSubmitRoad : public qm2::vorn_backend::test::BothPaths {
 protected:
  void SetUp() override {
    quic = quic_test_server::serve_store(remote.shared_store());
    remote.set_storage_url(quic->url());
    BothPaths::SetUp();
  }
  void TearDown() override { ::unsetenv("SSL_CERT_FILE"); }
  std::size_t quic_puts() const {
    const auto received = quic->received();
    return static_cast<std::size_t>(std::count_if(
        received.begin(), received.end(), [](const quic_test_server::ReceivedCommand& c) {
          return c.header.cmd ==
                 static_cast<std::uint8_t>(vorn::transport::quic::StorageCommand::Put);
        }));
  }

  vorn::testing::LoopbackRemote remote;
  std::unique_ptr<quic_test_server::QuicTestServer> quic;
  // The revision service over gRPC at the remote's port, storage at the one it names.
  std::string url =
      "vorn" + remote.address().substr(remote.address().find("://")) + "/team/project";
};

TEST_P(VornSubmitRoad, CommitsAndPushesThroughTheTableAndTellsThePage) {
  const std::string repository_id = "3b3b3b3b3b3b3b3b3b3b3b3b3b3b3b3b";
  VornRepo repo(url, repository_id);
  repo.write("art/hero.png", "png v1");
  repo.stage({"art"});
  repo.commit("base");
  repo.push();
  repo.write("art/hero.png", "png v2");

  FrontEnd fe;
  // The loopback remote refuses every fast-forward merge request: a plain push.
  {
    std::ofstream ini(fe.data.path() / "application.ini");
    ini << "[vorn]\nserver_merge_on_push = FALSE\n";
  }
  auto service = open_bus_vorn_project(fe, repo, kSubmitProject, true);
  const std::size_t puts_before = quic_puts();
  // The program's thumbnail promotion on a real cache holding a render of the edited file; a
  // trigger keeps a copy of every row the commit writes to "pending_promotions".
  ThumbnailCache thumbs;
  ThumbnailCache::render_working_copy(*thumbs.cache, repo.root(), "art/hero.png");
  auto promotion = std::make_shared<ThumbnailPromotionHook>(
      PromotionHandles{service, thumbs.cache, nullptr, nullptr});
  service->register_operation_hook(promotion);

  const auto out = fe.call("vorn_submit", {{"projectId", kSubmitProject},
                                           {"message", "hero"},
                                           {"selection", paths_selection({"art/hero.png"})}});
  ASSERT_TRUE(out.ok) << out.value.dump();
  EXPECT_EQ(out.value["type"], "pushed") << out.value.dump();
  const std::string commit_id = out.value["commit_id"].get<std::string>();
  EXPECT_EQ(commit_id, revision_of(repo));
  auto committed = qm2::vorn_backend::ancestors_from(1, repo.root(), "", commit_id,
                                                     qm2::vorn_backend::fresh_op_context());
  ASSERT_TRUE(committed && committed->size() == 1u);
  EXPECT_EQ(committed->front().user, std::optional<std::string>("Ann Lee"));

  // The commit's row was written with the committed path and deleted once the render was
  // filed under the file's content address.
  promotion->wait_idle();
  EXPECT_EQ(thumbs.sql("SELECT commit_id || ' ' || staged_paths FROM seen_promotions"),
            commit_id + " art/hero.png");
  EXPECT_EQ(thumbs.sql("SELECT COUNT(*) FROM pending_promotions"), "0");
  const std::string hero = head_address(*service, "art/hero.png");
  ASSERT_EQ(hero.size(), 64u);
  auto found =
      thumbs.cache->has_entries({qm2::core::ContentRef::blob(hero)}, qm2::core::Resolution::low());
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, std::vector<bool>{true});
  const auto pushes = remote.pushes();
  ASSERT_EQ(pushes.size(), 2u);
  EXPECT_EQ(facilities::text::hex_encode(pushes.back().second.bytes), commit_id);
  // The new content went to the QUIC store, none over gRPC, and a fresh copy reads it back.
  EXPECT_GT(quic_puts(), puts_before);
  EXPECT_TRUE(remote.writes().empty());
  VornRepo fresh(url, repository_id);
  auto env = qm2::vorn_backend::new_vorn_environment();
  ASSERT_TRUE(qm2::vorn_backend::sync(qm2::vorn_backend::fresh_op_context(), fresh.root(), *env,
                                      std::nullopt, false, false));
  EXPECT_EQ(qm2::vorn_backend::test::read_file(fresh.root() / "art/hero.png"), "png v2");

  const Seen s = seen_events(fe, 0, kSubmitProject);
  const std::vector<std::string> expected = {
      "op:started",       "vcs://state/history",    "vcs://state/changes",
      "vcs://state/tree", "vcs://state/pull_state", "vcs://state/branches",
      "op:finished"};
  EXPECT_EQ(s.names, expected);
  // The service's own reloads announced their sections with the project id, all before the
  // five: the commit's history, then its changes, tree and branches, then the push's history.
  EXPECT_EQ(s.sections, (std::vector<std::string>{"vcs://state/history", "vcs://state/pull_state",
                                                  "vcs://state/changes", "vcs://state/tree",
                                                  "vcs://state/branches", "vcs://state/history",
                                                  "vcs://state/pull_state"}));
  const auto emitted = fe.events->events();
  const auto first_null = std::find_if(emitted.begin(), emitted.end(), [](const auto& e) {
    return e.name.starts_with("vcs://state/") && e.payload == "null";
  });
  // One past the last event of the listener.
  const auto listened_end = std::find_if(emitted.rbegin(), emitted.rend(), [](const auto& e) {
                              return e.name.starts_with("vcs://state/") && e.payload != "null";
                            }).base();
  EXPECT_LE(listened_end - emitted.begin(), first_null - emitted.begin());
  const auto reached = [&](double at) {
    return std::any_of(s.progress.begin(), s.progress.end(),
                       [at](double p) { return p >= at - 1e-6; });
  };
  EXPECT_TRUE(reached(0.05) && reached(0.80)) << ::testing::PrintToString(s.progress);

  // Nothing left to commit: nothingToCommit, no push and no state event.
  const auto again = fe.call("vorn_submit", {{"projectId", kSubmitProject},
                                             {"message", "again"},
                                             {"selection", paths_selection({"art/hero.png"})}});
  ASSERT_TRUE(again.ok) << again.value.dump();
  EXPECT_EQ(again.value, json({{"type", "nothingToCommit"}}));
  EXPECT_EQ(remote.pushes().size(), 2u);
  const Seen after = seen_events(fe, emitted.size(), kSubmitProject);
  EXPECT_EQ(after.names, (std::vector<std::string>{"op:started", "op:finished"}));
  EXPECT_TRUE(after.sections.empty());
}

TEST_P(VornSubmitCommand, TheVornCommitAndPushCommands) {
  vorn::testing::LoopbackRemote remote;
  VornRepo repo(remote.address() + "/team/project", "4c4c4c4c4c4c4c4c4c4c4c4c4c4c4c4c");
  repo.write("a.txt", "one");
  repo.stage({"a.txt"});
  repo.commit("base");
  repo.push();
  repo.write("a.txt", "two");
  FrontEnd fe;
  open_submit_project(fe, repo);

  const auto committed = fe.call("commit", {{"projectId", kSubmitProject},
                                            {"message", "two"},
                                            {"selection", paths_selection({"a.txt"})}});
  ASSERT_TRUE(committed.ok) << committed.value.dump();
  const std::string revision = revision_of(repo);
  EXPECT_EQ(remote.pushes().size(), 1u);
  EXPECT_EQ(seen(fe).names,
            (std::vector<std::string>{"op:started", "vcs://state/history", "vcs://state/changes",
                                      "vcs://state/tree", "vcs://state/pull_state",
                                      "vcs://state/branches", "op:finished"}));

  const auto pushed = fe.call("push", {{"projectId", kSubmitProject}});
  ASSERT_TRUE(pushed.ok) << pushed.value.dump();
  ASSERT_EQ(remote.pushes().size(), 2u);
  EXPECT_EQ(facilities::text::hex_encode(remote.pushes().back().second.bytes), revision);
  const auto names = seen(fe).names;
  const std::vector<std::string> tail(names.end() - 6, names.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"op:started", "vcs://state/history",
                                            "vcs://state/changes", "vcs://state/pull_state",
                                            "vcs://state/branches", "op:finished"}));
}

// The server-merge setting as each submit reads it: unset, or a value that is neither "true"
// nor "false" in any case, asks the server to merge; the loopback remote refuses every such
// request, so the revision stays committed and unpushed, and the operation still finishes
// with the four views announced.
TEST(VornSubmitSetting, ServerMergeUnlessTheSettingSaysFalse) {
  struct Case {
    const char* name;
    std::optional<std::string> setting;  // none: no file at all
    bool merge_asked;
  };
  const Case cases[] = {
      {"no file", std::nullopt, true},
      {"FALSE", "FALSE", false},
      {"no", "no", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vorn::testing::LoopbackRemote remote;
    VornRepo repo(remote.address() + "/team/project", "5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e");
    repo.write("a.txt", "one");
    repo.stage({"a.txt"});
    repo.commit("base");
    repo.push();
    repo.write("a.txt", "two");
    FrontEnd fe;
    if (c.setting) {
      std::ofstream ini(fe.data.path() / "application.ini");
      ini << "[vorn]\nserver_merge_on_push = " << *c.setting << "\n";
    }
    open_submit_project(fe, repo);
    const auto out = fe.call("vorn_submit", {{"projectId", kSubmitProject},
                                             {"message", "two"},
                                             {"selection", paths_selection({"a.txt"})}});
    ASSERT_TRUE(out.ok) << out.value.dump();
    const auto pushes =
        remote.server().calls(vorn::testing::LoopbackRemote::kRevision + "BranchPush");
    ASSERT_EQ(pushes.size(), 2u);  // the base's, then the submit's
    ::vorn::revision::v1::BranchPushRequest asked;
    ASSERT_TRUE(asked.ParseFromString(pushes.back().body));
    EXPECT_EQ(asked.fast_forward_merge(), c.merge_asked);
    EXPECT_EQ(out.value["commit_id"], revision_of(repo)) << out.value.dump();
    if (c.merge_asked) {
      EXPECT_EQ(out.value["type"], "committedNotPushed") << out.value.dump();
      EXPECT_FALSE(out.value["error"].get<std::string>().empty());
      EXPECT_EQ(remote.pushes().size(), 1u);
    } else {
      EXPECT_EQ(out.value["type"], "pushed") << out.value.dump();
      EXPECT_EQ(remote.pushes().size(), 2u);
    }
    EXPECT_EQ(seen(fe).names,
              (std::vector<std::string>{"op:started", "vcs://state/history", "vcs://state/changes",
                                        "vcs://state/tree", "vcs://state/pull_state",
                                        "vcs://state/branches", "op:finished"}));
  }
}

// Three submits of one project at once, each of one file: each revision holds exactly the file
// its submit selected, whatever order they ran in, and no file is lost or committed twice.
TEST(VornSubmitConcurrent, EachSubmitCommitsExactlyItsSelection) {
  vorn::testing::LoopbackRemote remote;
  VornRepo repo(remote.address() + "/team/project", "6f6f6f6f6f6f6f6f6f6f6f6f6f6f6f6f");
  const std::vector<std::string> files = {"a.txt", "b.txt", "c.txt"};
  for (const auto& f : files) repo.write(f, "one");
  repo.stage({"a.txt", "b.txt", "c.txt"});
  repo.commit("base");
  repo.push();
  for (const auto& f : files) repo.write(f, "two " + f);
  FrontEnd fe;
  {
    std::ofstream ini(fe.data.path() / "application.ini");
    ini << "[vorn]\nserver_merge_on_push = false\n";
  }
  open_submit_project(fe, repo);

  std::vector<Outcome> answers(files.size());
  {
    std::vector<std::thread> callers;
    for (std::size_t i = 0; i < files.size(); ++i)
      callers.emplace_back([&, i] {
        answers[i] = fe.call("vorn_submit", {{"projectId", kSubmitProject},
                                             {"message", "edit " + files[i]},
                                             {"selection", paths_selection({files[i]})}});
      });
    for (auto& t : callers) t.join();
  }

  const auto ctx = qm2::vorn_backend::fresh_op_context();
  std::set<std::string> revisions;
  for (std::size_t i = 0; i < files.size(); ++i) {
    SCOPED_TRACE(files[i]);
    ASSERT_TRUE(answers[i].ok) << answers[i].value.dump();
    ASSERT_TRUE(answers[i].value.contains("commit_id")) << answers[i].value.dump();
    const std::string id = answers[i].value["commit_id"].get<std::string>();
    revisions.insert(id);
    auto info = qm2::vorn_backend::revision_info(repo.root(), "", id, ctx);
    ASSERT_TRUE(info) << qm2::vcs::display_vcs_error(info.error());
    auto changed = qm2::vorn_backend::diff(qm2::vorn_backend::new_call_globals(repo.root(), ""),
                                           ctx, info->parent, id);
    ASSERT_TRUE(changed) << qm2::vcs::display_vcs_error(changed.error());
    std::vector<std::string> paths;
    for (const auto& c : *changed) paths.push_back(c.path);
    EXPECT_EQ(paths, std::vector<std::string>{files[i]});
  }
  EXPECT_EQ(revisions.size(), files.size());
  // Nothing is left staged or changed, and the head holds every edit.
  auto status = qm2::vorn_backend::branch_info(repo.root(), "", ctx, true);
  ASSERT_TRUE(status);
  EXPECT_TRUE(qm2::vorn_service::committed_paths(status->files).empty());
  EXPECT_TRUE(status->files.empty()) << status->files.size();
  auto history = qm2::vorn_backend::ancestors_from(4, repo.root(), "", status->revision, ctx);
  ASSERT_TRUE(history);
  EXPECT_EQ(history->size(), 4u);
}

INSTANTIATE_TEST_SUITE_P(InProcessAndDelegated, VornSubmitRoad, ::testing::Bool(),
                         qm2::vorn_backend::test::path_name);
INSTANTIATE_TEST_SUITE_P(InProcessAndDelegated, VornSubmitCommand, ::testing::Bool(),
                         qm2::vorn_backend::test::path_name);

}  // namespace
}  // namespace desktop::test
