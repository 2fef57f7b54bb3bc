// The loaders on real working copies made with the library, in this process and through the
// real vorn-service process.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "facilities/runtime/clock.hpp"

#include "qm2-git/binary_detector.hpp"
#include "qm2-vcs/file_stats.hpp"
#include "qm2-vorn-service/actions/branches.hpp"
#include "qm2-vorn-service/lanes.hpp"
#include "qm2-vorn-service/service.hpp"
#include "qm2-vorn/ops/sync.hpp"
#include "service_test_support.hpp"
#include "testing/binary_head_cases.hpp"
#include "testing/log_capture.hpp"
#include "vorn-grpc-server/loopback_remote.hpp"
#include "vorn/branch_calls.hpp"
#include "vorn_repo.hpp"
#include "vorn_service_process.hpp"

namespace qm2::vorn_service {
namespace {

namespace fs = std::filesystem;
using test::count;
using test::read_file;
using test::runs_started;
using vorn::testing::Reply;
using vorn_backend::test::VornRepo;

void create_branch(const VornRepo& repo, const std::string& name) {
  vorn::VornBranchCreateArgs args;
  args.branch = name;
  const auto status =
      vorn_backend::test::in_call(repo.root(), [&] { return vorn::branch::create(args); });
  ASSERT_EQ(status.code, 0u) << status.message.value_or("");
}

class Loaders : public vorn_backend::test::BothPaths {
 protected:
  void SetUp() override {
    testing_support::install_log_capture();
    vorn_backend::test::BothPaths::SetUp();
    clear_revision_details_for_tests();
  }
};

TEST_P(Loaders, TheTreeIsTheWorkingCopysStateAndAnEqualTreeSignalsNothing) {
  VornRepo repo;
  repo.write("art/hero.png", "png");
  repo.write("readme.txt", "hello");
  repo.stage({"art", "readme.txt"});
  repo.commit("first");
  auto service = open_vorn_service(repo.root());
  service->state()->snapshot_loaded.store(true);
  EXPECT_FALSE(service->tree_loaded());
  ASSERT_TRUE(service->load_tree());
  EXPECT_TRUE(service->tree_loaded());
  EXPECT_FALSE(service->state()->snapshot_loaded.load());
  const auto tree = *service->state()->tree.get();
  const vcs::TreeNode* hero = vcs::node_at(tree, "art/hero.png");
  ASSERT_NE(hero, nullptr);
  EXPECT_EQ(hero->size, 3u);
  EXPECT_TRUE(hero->thumbnail_key && hero->thumbnail_key->starts_with("ver:"));
  ASSERT_NE(vcs::node_at(tree, "readme.txt"), nullptr);

  const auto generation = service->state()->tree.generation();
  ASSERT_TRUE(service->load_tree());
  EXPECT_EQ(service->state()->tree.generation(), generation);

  // A viewed revision that does not resolve fails the load; the cached tree and the flag stay.
  service->state()->snapshot_loaded.store(true);
  service->set_viewed_branch(ViewedBranch{"main", std::string(64, 'e')});
  EXPECT_FALSE(service->load_tree());
  EXPECT_TRUE(service->tree_loaded());
  EXPECT_TRUE(service->state()->snapshot_loaded.load());
  EXPECT_EQ(*service->state()->tree.get(), tree);

  // "HEAD" is the newest local revision: the committed files, not the new one on disk.
  repo.write("new.txt", "not committed");
  service->set_viewed_branch(ViewedBranch{"main", std::string("HEAD")});
  ASSERT_TRUE(service->load_tree());
  EXPECT_EQ(vcs::node_at(*service->state()->tree.get(), "new.txt"), nullptr);
  EXPECT_NE(vcs::node_at(*service->state()->tree.get(), "art/hero.png"), nullptr);
}

// A state that has not moved is not listed again: its top level tells its address. A staged
// change, or a tree stored by anything but the working-copy load, is listed again in full.
TEST_P(Loaders, AnUnmovedStateKeepsItsTreeAndAMovedOneIsListedAgain) {
  VornRepo repo;
  repo.write("art/hero.png", "png");
  repo.stage({"art"});
  repo.commit("first");
  auto service = open_vorn_service(repo.root());
  const auto tree_after = [&](std::size_t full, std::size_t top) {
    (void)runs_started();
    EXPECT_TRUE(service->load_tree());
    const auto runs = runs_started();
    EXPECT_EQ(count(runs, "dump"), full);
    EXPECT_EQ(count(runs, "dump-top"), top);
    return *service->state()->tree.get();
  };
  const auto first = tree_after(1, 0);
  ASSERT_NE(vcs::node_at(first, "art/hero.png"), nullptr);
  const auto generation = service->state()->tree.generation();
  EXPECT_EQ(tree_after(0, 1), first);
  EXPECT_EQ(service->state()->tree.generation(), generation);

  repo.write("art/new.png", "new");
  repo.stage({"art/new.png"});
  const auto staged = tree_after(1, 1);
  EXPECT_NE(vcs::node_at(staged, "art/new.png"), nullptr);
  EXPECT_EQ(tree_after(0, 1), staged);

  service->state()->tree.replace(vcs::ArenaTree{});
  EXPECT_EQ(tree_after(1, 0), staged);
  service->state()->snapshot_loaded.store(true);
  EXPECT_EQ(tree_after(0, 1), staged);
  EXPECT_FALSE(service->state()->snapshot_loaded.load());
}

// A changed file is flagged binary as its content says where the extension list is silent (a
// game's sounds, models, fonts and resources hold a zero byte in their head), modified and new
// alike; what the list names stays binary.
TEST_P(Loaders, AChangedFileIsBinaryAsItsHeadSays) {
  VornRepo repo;
  const auto cases = testing_support::binary_head_cases();
  std::vector<std::string> paths;
  for (const auto& c : cases) {
    repo.write("kept/" + c.name, "first");
    paths.push_back("kept/" + c.name);
  }
  repo.stage({"kept"});
  repo.commit("first");
  for (const auto& c : cases) {
    repo.write("kept/" + c.name, c.bytes);
    repo.write("new/" + c.name, c.bytes);
  }
  auto service = open_vorn_service(repo.root());
  ASSERT_TRUE(service->load_changes(true));
  const auto changes = *service->state()->changes.get();
  for (const auto& c : cases) {
    for (const std::string folder : {"kept/", "new/"}) {
      SCOPED_TRACE(folder + c.name);
      const vcs::TreeNode* node = vcs::node_at(changes.tree, folder + c.name);
      ASSERT_NE(node, nullptr);
      EXPECT_EQ(node->is_binary, c.binary);
    }
  }
}

// A committed file is flagged in the project tree as the change list flags it, by the head of
// its working file. A link is flagged and sized by its own text, which is what a revision holds
// of it: in the change list, in the tree once committed, and after the tree's statistics pass.
TEST_P(Loaders, TheTreeAndTheChangeListFlagOneFileAlikeLinksIncluded) {
  VornRepo repo;
  const auto cases = testing_support::binary_head_cases();
  for (const auto& c : cases) repo.write("kept/" + c.name, c.bytes);
  repo.stage({"kept"});
  repo.commit("assets");
  fs::create_directories(repo.root() / "links");
  for (const auto& c : cases)
    fs::create_symlink("../kept/" + c.name, repo.root() / "links" / c.name);
  auto service = open_vorn_service(repo.root());
  ASSERT_TRUE(service->load_tree());
  ASSERT_TRUE(service->load_changes(true));
  const auto tree = *service->state()->tree.get();
  const auto changes = *service->state()->changes.get();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const vcs::TreeNode* committed = vcs::node_at(tree, "kept/" + c.name);
    ASSERT_NE(committed, nullptr);
    EXPECT_EQ(committed->is_binary, c.binary);
    const vcs::TreeNode* link = vcs::node_at(changes.tree, "links/" + c.name);
    ASSERT_NE(link, nullptr);
    const std::string text = "../kept/" + c.name;
    EXPECT_EQ(link->is_binary, git::is_binary_file(c.name, text));
    EXPECT_EQ(link->size, text.size());
  }
  repo.stage({"links"});
  repo.commit("links");
  ASSERT_TRUE(service->load_tree());
  ASSERT_TRUE(service->load_changes(true));
  for (int pass = 0; pass < 2; ++pass) {
    const auto after = *service->state()->tree.get();
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + (pass ? " after the statistics pass" : ""));
      const vcs::TreeNode* link = vcs::node_at(after, "links/" + c.name);
      ASSERT_NE(link, nullptr);
      const std::string text = "../kept/" + c.name;
      EXPECT_EQ(link->is_binary, git::is_binary_file(c.name, text));
      EXPECT_EQ(link->size, text.size());
    }
    vcs::refresh_tree_file_stats(service->state()->tree, repo.root());
  }
}

TEST_P(Loaders, ChangesCarrySizesTimesAndKeysAndTheSummary) {
  VornRepo repo;
  repo.write("a.txt", "one");
  repo.write("gone.txt", "bye");
  repo.write("dir/b.psd", "layers");
  repo.stage({"a.txt", "gone.txt", "dir"});
  repo.commit("first");
  repo.write("a.txt", "changed!");
  repo.remove("gone.txt");
  repo.write("dir/new.png", "pixels");
  auto service = open_vorn_service(repo.root());
  service->state()->snapshot_loaded.store(true);
  ASSERT_TRUE(service->load_changes(true));
  EXPECT_FALSE(service->state()->snapshot_loaded.load());
  const auto changes = *service->state()->changes.get();
  const vcs::TreeNode* a = vcs::node_at(changes.tree, "a.txt");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->status, vcs::TreeFileStatus::modified);
  EXPECT_EQ(a->size, 8u);
  struct stat st {};
  ASSERT_EQ(::stat((repo.root() / "a.txt").c_str(), &st), 0);
  const std::int64_t ms = st.st_mtim.tv_sec * 1000LL + st.st_mtim.tv_nsec / 1000000;
  EXPECT_EQ(a->mtime, ms);
  EXPECT_EQ(a->thumbnail_key, "wc:8_" + std::to_string(ms) + ":a.txt");
  const vcs::TreeNode* gone = vcs::node_at(changes.tree, "gone.txt");
  ASSERT_NE(gone, nullptr);
  EXPECT_EQ(gone->status, vcs::TreeFileStatus::deleted);
  EXPECT_FALSE(gone->size);
  EXPECT_FALSE(gone->thumbnail_key);
  const vcs::TreeNode* added = vcs::node_at(changes.tree, "dir/new.png");
  ASSERT_NE(added, nullptr);
  EXPECT_TRUE(added->is_binary);
  EXPECT_TRUE(changes.changed_folders.contains(""));
  EXPECT_TRUE(changes.changed_folders.contains("dir"));
  EXPECT_EQ(changes.branch, "main");
  EXPECT_FALSE(changes.is_merging);

  const auto summary = *service->state()->summary.get();
  EXPECT_EQ(summary.branch_name, "main");
  EXPECT_EQ(summary.branch_id.size(), 32u);
  EXPECT_EQ(summary.remote_number, 0u);
  // No timeline yet: the provisional pull state from the numbers.
  EXPECT_TRUE(service->state()->pull_state.is_loaded());

  const auto generations =
      std::array{service->state()->changes.generation(), service->state()->summary.generation(),
                 service->state()->pull_state.generation()};
  ASSERT_TRUE(service->load_changes(true));
  EXPECT_EQ(
      (std::array{service->state()->changes.generation(), service->state()->summary.generation(),
                  service->state()->pull_state.generation()}),
      generations);
}

TEST_P(Loaders, HistoryOfOneBranchHasNoLanesAndCountsLocalRevisions) {
  VornRepo repo;
  repo.write("a.txt", "one");
  repo.stage({"a.txt"});
  repo.commit("first");
  repo.write("a.txt", "two");
  repo.stage({"a.txt"});
  repo.commit("second");
  auto service = open_vorn_service(repo.root());
  std::vector<std::vector<VcsStateSection>> announced;
  service->state()->set_section_listener(
      [&](const std::vector<VcsStateSection>& s) { announced.push_back(s); });
  EXPECT_FALSE(service->state()->lanes.is_loaded());
  EXPECT_FALSE(service->lane_sets());
  ASSERT_TRUE(service->load_history());
  // Viewing the default branch itself: loaded, without lanes.
  EXPECT_TRUE(service->state()->lanes.is_loaded());
  EXPECT_FALSE(service->lane_sets());
  const auto timeline = *service->state()->history.get();
  ASSERT_EQ(timeline.size(), 2u);
  EXPECT_EQ(timeline[0].commit.message, "second");
  EXPECT_EQ(timeline[0].commit.parents, std::vector<std::string>{timeline[1].commit.id});
  EXPECT_TRUE(timeline[1].commit.parents.empty());
  EXPECT_TRUE(timeline[0].is_local_only);
  EXPECT_EQ(service->state()->pull_state.get()->commits_to_push, 2u);
  EXPECT_EQ(service->state()->pull_state.get()->commits_to_pull, 0u);
  ASSERT_EQ(announced.size(), 1u);
  EXPECT_EQ(announced[0],
            (std::vector<VcsStateSection>{VcsStateSection::history, VcsStateSection::pull_state}));
  // With a timeline cached, the changes load leaves the pull state alone.
  const auto pull = service->state()->pull_state.generation();
  repo.write("a.txt", "three");
  ASSERT_TRUE(service->load_changes(true));
  EXPECT_EQ(service->state()->pull_state.generation(), pull);
}

TEST_P(Loaders, ABranchOfMainGetsItsLaneAndTheParentsRevisionsAreCachedByKey) {
  VornRepo repo;
  repo.write("a.txt", "one");
  repo.stage({"a.txt"});
  repo.commit("on main");
  create_branch(repo, "feature");  // made current
  repo.write("b.txt", "two");
  repo.stage({"b.txt"});
  repo.commit("on feature");
  auto service = open_vorn_service(repo.root());
  ASSERT_TRUE(service->load_branches());
  (void)runs_started();
  ASSERT_TRUE(service->load_history());
  // The viewed branch's window and the parent's, once each.
  EXPECT_EQ(count(runs_started(), "history"), 2u);
  auto lanes = service->lane_sets();
  ASSERT_TRUE(lanes);
  EXPECT_EQ(lanes->parent_ref, "main");
  EXPECT_FALSE(lanes->truncated);
  EXPECT_FALSE(lanes->behind_only);
  EXPECT_EQ(lanes->pending_count, 0u);
  EXPECT_EQ(lanes->branch_names.size(), 2u);
  const auto timeline = *service->state()->history.get();
  ASSERT_EQ(timeline.size(), 2u);
  EXPECT_EQ(timeline[0].commit.message, "on feature");
  EXPECT_EQ(timeline[0].commit.branch, lanes->branch_id);
  EXPECT_EQ(timeline[1].commit.branch, lanes->parent_id);
  // Nothing moved: the parent's revisions come from the cache.
  ASSERT_TRUE(service->load_history());
  EXPECT_EQ(count(runs_started(), "history"), 1u);
  // Viewing the parent itself: loaded, no lanes.
  service->set_viewed_branch(ViewedBranch{"main", std::nullopt});
  ASSERT_TRUE(service->load_history());
  EXPECT_TRUE(service->state()->lanes.is_loaded());
  EXPECT_FALSE(service->lane_sets());
  EXPECT_EQ(service->state()->history.get()->size(), 1u);
  // A default branch named in project.ini that does not exist: no lanes, "main" not tried.
  service->set_viewed_branch(std::nullopt);
  fs::create_directories(repo.root() / ".qm");
  std::ofstream(repo.root() / ".qm" / "project.ini") << "[vorn]\ndefault_branch = trunk\n";
  ASSERT_TRUE(service->load_history());
  EXPECT_FALSE(service->lane_sets());
}

TEST_P(Loaders, ARememberedParentHeadChangesTheKeyAndTheIniNamesTheParent) {
  VornRepo repo;
  repo.write("a.txt", "one");
  repo.stage({"a.txt"});
  repo.commit("on main");
  create_branch(repo, "feature");
  repo.write("b.txt", "two");
  repo.stage({"b.txt"});
  repo.commit("on feature");
  auto service = open_vorn_service(repo.root());
  ASSERT_TRUE(service->load_branches());
  ASSERT_TRUE(service->load_history());
  const auto lanes = service->lane_sets();
  ASSERT_TRUE(lanes);
  const std::string main_id = *lanes->parent_id, feature_id = *lanes->branch_id;
  const std::string main_head = service->state()->history.get()->back().commit.id;
  (void)runs_started();
  // The server is known to hold main's head: the key changes and the parent is fetched again.
  service->state()->set_remote_head(main_id, main_head);
  ASSERT_TRUE(service->load_history());
  EXPECT_EQ(count(runs_started(), "history"), 2u);
  ASSERT_TRUE(service->load_history());
  EXPECT_EQ(count(runs_started(), "history"), 1u);
  // The feature's own server head is what marks its revisions as pushed: none yet.
  EXPECT_EQ(service->state()->pull_state.get()->commits_to_push, 2u);
  const std::string feature_head = service->state()->history.get()->front().commit.id;
  service->state()->set_remote_head(feature_id, feature_head);
  ASSERT_TRUE(service->load_history());
  EXPECT_EQ(service->state()->pull_state.get()->commits_to_push, 0u);
  EXPECT_EQ(service->state()->pull_state.get()->commits_to_pull, 0u);
  EXPECT_FALSE(service->state()->history.get()->front().is_local_only);
  EXPECT_EQ(service->state()->remote_head(feature_id), feature_head);
  EXPECT_EQ(service->state()->remote_head(main_id), main_head);

  // The ini names the feature as the default branch: viewing main pairs it with the feature.
  fs::create_directories(repo.root() / ".qm");
  std::ofstream(repo.root() / ".qm" / "project.ini") << "[vorn]\ndefault_branch = feature\n";
  service->set_viewed_branch(ViewedBranch{"main", std::nullopt});
  ASSERT_TRUE(service->load_history());
  const auto viewed = service->lane_sets();
  ASSERT_TRUE(viewed);
  EXPECT_EQ(viewed->parent_ref, "feature");
  EXPECT_EQ(viewed->parent_id, feature_id);
  EXPECT_EQ(viewed->branch_id, main_id);
  // main's one revision was made on main, not on its parent: the window has none of it.
  EXPECT_TRUE(viewed->truncated);
}

TEST_P(Loaders, BranchesWithoutAServerAreTheLocalOnesCurrentFirstWithTheirMetadata) {
  VornRepo repo;
  repo.write("a.txt", "one");
  repo.stage({"a.txt"});
  repo.commit("first");
  create_branch(repo, "Zeta");
  create_branch(repo, "alpha");
  auto service = open_vorn_service(repo.root());
  (void)runs_started();
  ASSERT_TRUE(service->load_branches());
  const auto branches = *service->state()->branches.get();
  std::vector<std::string> names;
  for (const auto& b : branches) names.push_back(b.name);
  ASSERT_EQ(names.size(), 3u) << ::testing::PrintToString(names);
  // A created branch becomes the current one; the others follow byte by byte.
  EXPECT_EQ(names, (std::vector<std::string>{"alpha", "Zeta", "main"}));
  EXPECT_TRUE(branches[0].is_current);
  EXPECT_FALSE(branches[1].is_current);
  for (const auto& b : branches) {
    EXPECT_FALSE(b.upstream);
    EXPECT_FALSE(b.out_of_sync);
    EXPECT_TRUE(b.last_commit_date);
    EXPECT_TRUE(b.id);
  }
  // All three start at the same revision: its metadata is asked once, then cached for every
  // project.
  EXPECT_EQ(count(runs_started(), "revision-info"), 1u);
  const auto generation = service->state()->branches.generation();
  ASSERT_TRUE(service->load_branches());
  EXPECT_EQ(service->state()->branches.generation(), generation);
  auto other = open_vorn_service(repo.root());
  ASSERT_TRUE(other->load_branches());
  EXPECT_EQ(count(runs_started(), "revision-info"), 0u);

  // The remembered server heads stand in for a server that does not answer.
  service->state()->set_remote_head(*branches[0].id, *branches[0].head);
  service->state()->set_remote_head(*branches[1].id, std::string(64, 'c'));
  ASSERT_TRUE(service->load_branches());
  const auto again = *service->state()->branches.get();
  EXPECT_EQ(again[0].upstream, "alpha");
  EXPECT_EQ(again[0].out_of_sync, false);
  EXPECT_EQ(again[1].out_of_sync, true);
  EXPECT_FALSE(again[2].upstream);
}

// The server's branch list from the loopback remote: in time, held past its 3 s, empty and
// failing.
TEST_P(Loaders, TheServersBranchListInTimeLateEmptyOrFailing) {
  vorn::testing::LoopbackRemote remote;
  const std::string url = remote.address() + "/team/project";
  const std::string id = "4b4b4b4b4b4b4b4b4b4b4b4b4b4b4b4b";
  VornRepo theirs(url, id), mine(url, id);
  theirs.write("a.txt", "one");
  theirs.stage({"a.txt"});
  theirs.commit("first");
  theirs.push();
  create_branch(theirs, "theirs-only");
  theirs.write("b.txt", "two");
  theirs.stage({"b.txt"});
  theirs.commit("on theirs-only");
  theirs.push();
  auto env = vorn_backend::new_vorn_environment();
  ASSERT_TRUE(vorn_backend::sync(vorn_backend::fresh_op_context(), mine.root(), *env, std::nullopt,
                                 false, false));
  auto names = [](const std::vector<vcs::BranchInfo>& list) {
    std::vector<std::string> out;
    for (const auto& b : list) out.push_back(b.name);
    return out;
  };

  auto service = open_vorn_service(mine.root());
  ASSERT_TRUE(service->load_branches());
  auto listed = *service->state()->branches.get();
  ASSERT_EQ(names(listed), (std::vector<std::string>{"main", "theirs-only"}));
  EXPECT_EQ(listed[0].upstream, "main");
  EXPECT_EQ(listed[0].out_of_sync, false);
  EXPECT_FALSE(listed[0].is_remote);
  EXPECT_TRUE(listed[1].is_remote);
  EXPECT_EQ(listed[1].upstream, "theirs-only");
  EXPECT_EQ(listed[1].out_of_sync, false);
  EXPECT_TRUE(listed[1].head);
  const std::string main_id = *listed[0].id, server_head = *listed[0].head;
  mine.write("a.txt", "mine");
  mine.stage({"a.txt"});
  mine.commit("mine");
  ASSERT_TRUE(service->load_branches());
  EXPECT_EQ(service->state()->branches.get()->front().out_of_sync, true);
  service->state()->set_remote_head(main_id, server_head);

  // An empty list in time: nothing has an upstream, the remembered heads are not used.
  const std::string list_method = vorn::testing::LoopbackRemote::kRevision + "BranchList";
  remote.server().script(list_method, Reply::messages({}));
  ASSERT_TRUE(service->load_branches());
  listed = *service->state()->branches.get();
  EXPECT_EQ(names(listed), std::vector<std::string>{"main"});
  EXPECT_FALSE(listed[0].upstream);
  EXPECT_FALSE(listed[0].out_of_sync);

  // A failing list: the remembered heads again.
  remote.fail_next("BranchList", grpc::StatusCode::INTERNAL, "broken");
  ASSERT_TRUE(service->load_branches());
  listed = *service->state()->branches.get();
  EXPECT_EQ(names(listed), std::vector<std::string>{"main"});
  EXPECT_EQ(listed[0].upstream, "main");
  EXPECT_EQ(listed[0].out_of_sync, true);

  // Held past its 3 s (on a clock whose waits pass at once): the remembered heads stand in.
  // Last: the abandoned call may still be answered after the release.
  facilities::runtime::ManualClock clock;
  ServiceSeams seams;
  seams.clock = &clock;
  auto waiting = open_vorn_service(mine.root(), nullptr, std::move(seams));
  waiting->state()->set_remote_head(main_id, server_head);
  Reply held = Reply::messages({});
  held.hold = true;
  remote.server().script(list_method, held);
  ASSERT_TRUE(waiting->load_branches());
  remote.server().release_held();
  listed = *waiting->state()->branches.get();
  EXPECT_EQ(names(listed), std::vector<std::string>{"main"});
  EXPECT_EQ(listed[0].upstream, "main");
  EXPECT_EQ(listed[0].out_of_sync, true);
}

INSTANTIATE_TEST_SUITE_P(InProcessAndDelegated, Loaders, ::testing::Bool(),
                         vorn_backend::test::path_name);

}  // namespace
}  // namespace qm2::vorn_service
