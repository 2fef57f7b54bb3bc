// The submit and the Vorn commit and push as the page calls them: a library-made repository on
// the stateful loopback remote, in this process and through the real vorn-service process.
#include <gtest/gtest.h>

#include <algorithm>

#include <facilities/text/hex.hpp>
#include <qm2-vorn/ops/branch_info.hpp>
#include <qm2-vorn/ops/revision_queries.hpp>

#include "desktop/vorn_thumbnail_promotion.hpp"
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

TEST_P(VornSubmitCommand, CommitsAndPushesThroughTheTableAndTellsThePage) {
  vorn::testing::LoopbackRemote remote;
  VornRepo repo(remote.address() + "/team/project", "3b3b3b3b3b3b3b3b3b3b3b3b3b3b3b3b");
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
  auto service = open_submit_project(fe, repo);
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

  const Seen s = seen(fe);
  const std::vector<std::string> expected = {
      "op:started",       "vcs://state/history",    "vcs://state/changes",
      "vcs://state/tree", "vcs://state/pull_state", "op:finished"};
  EXPECT_EQ(s.names, expected);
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
  const auto all = fe.events->events();
  EXPECT_EQ(std::count_if(all.begin(), all.end(),
                          [](const auto& e) { return e.name.starts_with("vcs://state/"); }),
            4);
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
  EXPECT_EQ(seen(fe).names, (std::vector<std::string>{"op:started", "vcs://state/history",
                                                      "vcs://state/changes", "vcs://state/tree",
                                                      "vcs://state/pull_state", "op:finished"}));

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
    EXPECT_EQ(seen(fe).names, (std::vector<std::string>{"op:started", "vcs://state/history",
                                                        "vcs://state/changes", "vcs://state/tree",
                                                        "vcs://state/pull_state", "op:finished"}));
  }
}

INSTANTIATE_TEST_SUITE_P(InProcessAndDelegated, VornSubmitCommand, ::testing::Bool(),
                         qm2::vorn_backend::test::path_name);

}  // namespace
}  // namespace desktop::test
